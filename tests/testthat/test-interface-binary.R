# Binary outcomes through tarvel(): the family argument and outcome encodings, recovery of
# known probit-scale coefficient functions, and every method on the probit scale.

# P(y = 1) = Phi(b0(z) + x * b1(z)) with x far from zero, so that the covariate's
# standardisation and the rescaling of the coefficients are exercised.
sim_probit <- function(n, seed, subjects = n) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n, 3, 2), z = runif(n), s = rep(seq_len(subjects), length.out = n))
  d$b0 <- -1.5 + 1 * (d$z > 0.5)
  d$b1 <- 0.6 * (d$z <= 0.5)
  d$eta <- d$b0 + d$x * d$b1
  d$y <- as.numeric(d$eta + rnorm(n) > 0)
  d
}

fit_probit <- function(d, ..., seed = 4) {
  set.seed(seed)
  tarvel(..., modifiers = ~ z, data = d, trees = 20, draws = 200, burn = 200, chains = 1,
         verbose = FALSE)
}

test_that("probit coefficient functions and probabilities are recovered", {
  d <- sim_probit(800, seed = 1)
  fit <- fit_probit(d, y ~ x, family = binomial(link = "probit"))
  expect_lt(sqrt(mean((coef(fit)[, "x"] - d$b1)^2)), 0.12)
  expect_lt(sqrt(mean((coef(fit)[, "(Intercept)"] - d$b0)^2)), 0.4)
  p <- predict(fit, d, interval = "credible")
  expect_lt(sqrt(mean((p[, "fit"] - pnorm(d$eta))^2)), 0.06)
  expect_gt(mean(p[, "lwr"] <= pnorm(d$eta) & pnorm(d$eta) <= p[, "upr"]), 0.8)
})

test_that("the methods of a binomial fit work on the probit and probability scales", {
  d <- sim_probit(200, seed = 2)
  d$o <- rep(c(0, 0.5), 100)
  fit <- fit_probit(d, y ~ x + offset(o), family = "probit")
  link <- predict(fit, type = "link", summary = FALSE)
  prob <- predict(fit, type = "response", summary = FALSE)
  # The link draws include the offset; probabilities are Phi of them, draw by draw.
  beta <- predict(fit, type = "coefficients", summary = FALSE)
  expect_equal(unclass(link), beta[, , 1] + beta[, , 2] * rep(d$x, each = 200) +
                 rep(d$o, each = 200), ignore_attr = TRUE)
  expect_equal(unclass(prob), pnorm(unclass(link)), ignore_attr = TRUE)
  expect_equal(unname(fitted(fit)), colMeans(prob))
  expect_equal(unname(residuals(fit)), d$y - colMeans(prob))
  expect_equal(log_lik(fit), pnorm(ifelse(rep(d$y, each = 200) == 1, 1, -1) * unclass(link),
                                    log.p = TRUE), ignore_attr = TRUE)
  expect_output(print(fit), "binary outcome (probit link), independent latent errors",
                fixed = TRUE)
  s <- summary(fit)
  expect_null(s$error)
  expect_output(print(s), "Coefficient functions (probit scale)", fixed = TRUE)
  expect_false("sigma" %in% posterior::variables(posterior::as_draws(fit)))
})

test_that("the rstantools generics and tidy/glance give probabilities and 0/1 draws", {
  d <- sim_probit(150, seed = 12)
  fit <- fit_probit(d, y ~ x, family = "probit")
  nd <- d[1:20, ]
  link <- predict(fit, nd, type = "link", summary = FALSE)
  expect_equal(posterior_linpred(fit, newdata = nd), link)
  expect_equal(posterior_epred(fit, newdata = nd), predict(fit, nd, summary = FALSE))
  expect_equal(posterior_linpred(fit, transform = TRUE), posterior_epred(fit))
  set.seed(13)
  yrep <- posterior_predict(fit, newdata = nd)
  expect_true(all(yrep %in% c(0, 1)))
  # Each column is Bernoulli with the draws' probabilities: its mean is their mean within
  # 4.5 binomial standard errors.
  p <- colMeans(pnorm(unclass(link)))
  expect_true(all(abs(colMeans(yrep) - p) <= 4.5 * sqrt(p * (1 - p) / nrow(yrep)) + 1e-9))
  expect_identical(dim(predictive_interval(fit, newdata = nd)), c(20L, 2L))
  expect_false("error" %in% tidy(fit, component = c("coefficient", "error"))$component)
  gl <- glance(fit)
  expect_identical(gl$family, "binomial")
  expect_true(is.na(gl$sigma))
})

test_that("outcome encodings and family spellings give the same fit", {
  d <- sim_probit(120, seed = 3)
  d$yl <- d$y == 1
  d$yf <- factor(ifelse(d$y == 1, "yes", "no"), levels = c("no", "yes"))
  ref <- coef(fit_probit(d, y ~ x, family = binomial(link = "probit")))
  for (f in list(list(y ~ x, "probit"), list(yl ~ x, binomial("probit")),
                 list(yf ~ x, "probit"))) {
    expect_identical(coef(fit_probit(d, f[[1]], family = f[[2]])), ref,
                     label = deparse(f[[1]]))
  }
})

test_that("the Gaussian family is the default, bit for bit, and suggests binomial for 0/1", {
  d <- sim_probit(100, seed = 5)
  expect_message(plain <- fit_probit(d, y ~ x), "family = binomial(link = \"probit\")",
                 fixed = TRUE)
  explicit <- suppressMessages(fit_probit(d, y ~ x, family = gaussian()))
  plain$call <- explicit$call <- NULL
  # The calls differ, and so do their checksums; the rest of the checksum is the same.
  plain$fit_checksum[["call"]] <- explicit$fit_checksum[["call"]] <- NA
  for (k in seq_along(plain$chains)) plain$chains[[k]]$seconds <- explicit$chains[[k]]$seconds
  expect_identical(plain, explicit)
})

test_that("unsupported families, outcomes and options are errors naming them", {
  d <- sim_probit(60, seed = 6)
  d$y3 <- factor(sample(c("a", "b", "c"), 60, TRUE))
  d$w <- 1
  cases <- list(
    list(quote(fit_probit(d, y ~ x, family = binomial())),
         "the binomial family is supported with the probit link only, not \"logit\"; use binomial(link = \"probit\")"),
    list(quote(fit_probit(d, y ~ x, family = binomial)),
         "the binomial family is supported with the probit link only, not \"logit\"; use binomial(link = \"probit\")"),
    list(quote(fit_probit(d, y ~ x, family = poisson())),
         "family poisson() is not supported; use gaussian() or binomial(link = \"probit\")"),
    list(quote(fit_probit(d, y ~ x, family = "logit")),
         "family must be gaussian(), binomial(link = \"probit\") or \"probit\", not \"logit\""),
    list(quote(fit_probit(d, y ~ x, family = 1)),
         "family must be a family object such as gaussian() or binomial(link = \"probit\")"),
    list(quote(fit_probit(d, y3 ~ x, family = "probit")),
         "the outcome 'y3' of a binomial fit must take two levels in the rows used; it takes 3: 'a', 'b', 'c'"),
    list(quote(fit_probit(d, x ~ z, family = "probit")),
         "the outcome 'x' of a binomial fit must be 0 or 1; it has"),
    list(quote(fit_probit(d, y ~ x, family = "probit", weights = w)),
         "weights are not supported with the binomial family"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  fit <- fit_probit(d, y ~ x, family = "probit")
  expect_error(predict(fit, d, interval = "prediction"),
               "interval = \"prediction\" is for Gaussian fits", fixed = TRUE)
})

test_that("compound symmetry on the latent scale: log-likelihood per subject by quadrature", {
  d <- sim_probit(150, seed = 7, subjects = 50)
  set.seed(8)
  fit <- tarvel(y ~ x, ~ z, data = d, subject = "s", errors = "compound",
                family = "probit", trees = 10, draws = 50, burn = 50, chains = 1,
                verbose = FALSE)
  ll <- log_lik(fit)
  expect_identical(dim(ll), c(50L, 50L))
  expect_output(print(summary(fit)), "Within-subject correlation of the latent errors",
                fixed = TRUE)
  yrep <- posterior_predict(fit)
  expect_identical(dim(yrep), c(50L, 150L))
  expect_true(all(yrep %in% c(0, 1)))
  expect_identical(tidy(fit, component = "error")$term, "rho")
  # Brute force for subject 1 at two draws: the share of correlated latent errors that
  # reproduce its outcomes (3e5 of them; standard error below 0.1% of the probability).
  link <- predict(fit, type = "link", summary = FALSE)
  rho <- Quorvane:::trace_draws(fit, "rho")
  rows <- which(as.integer(fit$subject) == 1L)
  set.seed(9)
  for (s in c(1L, 50L)) {
    n <- 3e5
    e <- sqrt(rho[s]) * rnorm(n) + sqrt(1 - rho[s]) * matrix(rnorm(n * length(rows)), n)
    w <- sweep(e, 2L, link[s, rows], "+")
    hit <- rowSums((w > 0) == matrix(d$y[rows] == 1, n, length(rows), byrow = TRUE)) ==
      length(rows)
    expect_equal(unname(ll[s, 1L]), log(mean(hit)), tolerance = 0.01)
  }
})

# tarvel(variance = ~ w): an error sd that changes with the modifiers, its predictions,
# and the held-out log density of every Gaussian and binary fit.

variance_data <- function(N, seed) {
  set.seed(seed)
  d <- data.frame(x = rnorm(N), z = runif(N), g = factor(sample(c("a", "b"), N, TRUE)))
  d$sd <- ifelse(d$z > 0.5, 1.2, 0.3)
  d$y <- 1 + d$x * (d$z > 0.5) + rnorm(N, sd = d$sd)
  d
}

quiet_fit <- function(...) suppressWarnings(suppressMessages(tarvel(..., verbose = FALSE)))

step_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) {
      set.seed(3)
      fit <<- quiet_fit(y ~ x, ~ z + g, data = variance_data(400, 1), trees = 20,
                        draws = 200, burn = 200, chains = 2, variance = ~ z)
    }
    fit
  }
})

test_that("a step in the error sd is recovered, with intervals that cover it", {
  fit <- step_fit()
  at <- data.frame(x = 0, z = c(0.1, 0.3, 0.7, 0.9), g = "a")
  sd <- predict(fit, at, type = "sd", interval = "credible")
  truth <- c(0.3, 0.3, 1.2, 1.2)
  expect_equal(colnames(sd), c("fit", "lwr", "upr"))
  expect_true(all(abs(sd[, "fit"] / truth - 1) < 0.25), info = paste(sd[, "fit"], collapse = " "))
  expect_true(all(sd[, "lwr"] <= truth & truth <= sd[, "upr"]))
  # The variance trees split on z only: g is not a variance modifier.
  shares <- summary(fit)$variance
  expect_equal(shares[["g"]], 0)
  expect_equal(sum(shares), 1)
})

test_that("prediction intervals use each row's error sd", {
  fit <- step_fit()
  at <- data.frame(x = 0, z = c(0.25, 0.75), g = "a")
  set.seed(1)
  pi <- predict(fit, at, interval = "prediction")
  width <- pi[, "upr"] - pi[, "lwr"]
  # 95% intervals of normals: about 2 x 1.96 x sd, widened by the mean's uncertainty.
  expect_equal(unname(width / (2 * 1.96 * c(0.3, 1.2))), c(1, 1), tolerance = 0.3)
  set.seed(2)
  yrep <- posterior_predict(fit, newdata = at)
  sds <- apply(yrep, 2L, stats::sd)
  expect_gt(sds[2] / sds[1], 2.5)
})

test_that("predict(type = \"sd\") of a fit with one error variance is sigma at every row", {
  set.seed(4)
  fit <- quiet_fit(y ~ x, ~ z, data = variance_data(80, 2), trees = 5, draws = 20, burn = 20,
                   chains = 1)
  draws <- predict(fit, data.frame(x = 0, z = c(0.2, 0.8)), type = "sd", summary = FALSE)
  expect_equal(unclass(draws)[, 1], unclass(draws)[, 2])
  expect_equal(mean(unclass(draws)[, 1]), sigma(fit))
})

test_that("log_lik(newdata = ) is the density of held-out outcomes under every draw", {
  d <- variance_data(120, 5)
  held <- d[1:10, ]
  train <- d[-(1:10), ]
  set.seed(5)
  plain <- quiet_fit(y ~ x, ~ z, data = train, trees = 5, draws = 20, burn = 20, chains = 1)
  set.seed(5)
  hetero <- quiet_fit(y ~ x, ~ z, data = train, trees = 5, draws = 20, burn = 20, chains = 1,
                      variance = ~ z)
  for (fit in list(plain, hetero)) {
    mu <- unclass(predict(fit, held, summary = FALSE))
    sd <- unclass(predict(fit, held, type = "sd", summary = FALSE))
    expected <- stats::dnorm(matrix(held$y, nrow(mu), 10, byrow = TRUE), mu, sd, log = TRUE)
    expect_equal(unclass(log_lik(fit, newdata = held)), expected)
  }
  # The training rows' log-likelihood takes each row's error sd too.
  sd_train <- unclass(predict(hetero, type = "sd", summary = FALSE))
  mu_train <- unclass(predict(hetero, summary = FALSE))
  expect_equal(unclass(log_lik(hetero)),
               stats::dnorm(matrix(train$y, nrow(mu_train), nrow(train), byrow = TRUE),
                            mu_train, sd_train, log = TRUE))
  held$b <- as.integer(held$y > 1)
  train$b <- as.integer(train$y > 1)
  set.seed(5)
  binary <- quiet_fit(b ~ x, ~ z, data = train, trees = 5, draws = 20, burn = 20, chains = 1,
                      family = stats::binomial(link = "probit"))
  p <- unclass(predict(binary, held, summary = FALSE))
  expect_equal(unclass(log_lik(binary, newdata = held)),
               log(ifelse(matrix(held$b, nrow(p), 10, byrow = TRUE) == 1, p, 1 - p)))
  # An argument log_lik() does not use is an error, not silently ignored.
  expect_equal(log_lik(plain, held), log_lik(plain, newdata = held))
  expect_error(log_lik(plain, ndraws = 5),
               "log_lik() of a tarvel fit does not use the argument 'ndraws'", fixed = TRUE)
  expect_error(log_lik(plain, NULL, 5),
               "log_lik() of a tarvel fit does not use 1 unnamed argument", fixed = TRUE)
})

test_that("log_lik(newdata = ) of a compound-symmetric fit is each new subject's block density", {
  d <- variance_data(90, 6)
  d$s <- rep(1:30, each = 3)
  train <- d[d$s <= 25, ]
  held <- d[d$s > 25, ]
  set.seed(6)
  fit <- quiet_fit(y ~ x, ~ z, data = train, subject = "s", errors = "compound", trees = 5,
                   draws = 10, burn = 10, chains = 1)
  ll <- log_lik(fit, newdata = held)
  expect_equal(dim(ll), c(10L, 5L))
  expect_equal(colnames(ll), as.character(26:30))
  mu <- unclass(predict(fit, held, summary = FALSE))
  sigma <- Quorvane:::error_sd_draws(fit)
  rho <- Quorvane:::trace_draws(fit, "rho")
  # Dense: the block's covariance sigma^2 ((1 - rho) I + rho J), by its Cholesky factor.
  for (s in c(1L, 10L)) {
    rows <- which(held$s == 28)
    V <- sigma[s]^2 * ((1 - rho[s]) * diag(3) + rho[s])
    r <- held$y[rows] - mu[s, rows]
    U <- chol(V)
    dense <- -1.5 * log(2 * pi) - sum(log(diag(U))) - 0.5 * sum(backsolve(U, r, transpose = TRUE)^2)
    expect_equal(unname(ll[s, "28"]), dense)
  }
})

test_that("variance is refused where it cannot be exact, naming the combination", {
  d <- variance_data(60, 7)
  d$s <- rep(1:20, each = 3)
  d$b <- as.integer(d$y > 1)
  expect_error(quiet_fit(y ~ x, ~ z, data = d, subject = "s", errors = "compound",
                         variance = ~ z),
               "variance = ~z with errors = \"compound\" is not available", fixed = TRUE)
  expect_error(quiet_fit(b ~ x, ~ z, data = d, family = stats::binomial(link = "probit"),
                         variance = ~ z),
               "variance = ~z is for Gaussian outcomes", fixed = TRUE)
  expect_error(quiet_fit(y ~ x, ~ z, data = d, variance = ~ g),
               "variance: 'g' must name modifiers of the fit ('z')", fixed = TRUE)
  expect_error(quiet_fit(y ~ x, ~ z, data = d, variance = "z"),
               "variance must be NULL or a one-sided formula", fixed = TRUE)
  expect_error(quiet_fit(y ~ x, ~ z, data = d, variance = ~ z, variance_spread = 1),
               "variance_spread must be a single number > 1, not 1", fixed = TRUE)
  expect_error(quiet_fit(y ~ x, ~ z, data = d, variance = ~ z, sampler = "specified"),
               "variance needs sampler = \"extended\"", fixed = TRUE)
})

test_that("fits with variance are reproducible and ~ . takes every modifier", {
  d <- variance_data(60, 8)
  fit_once <- function() {
    set.seed(9)
    quiet_fit(y ~ x, ~ z + g, data = d, trees = 5, draws = 10, burn = 10, chains = 1,
              variance = ~ .)
  }
  a <- fit_once()
  b <- fit_once()
  expect_identical(a$chains[[1]][names(a$chains[[1]]) != "seconds"],
                   b$chains[[1]][names(b$chains[[1]]) != "seconds"])
  expect_equal(a$settings$variance$vars, c("z", "g"))
  sd_curve <- plot(a, "sd", "z", grid = 5, ndraws = 5, nobs = 5)
  expect_equal(names(sd_curve), c("value", "fit", "lwr", "upr"))
  expect_true(all(sd_curve$lwr <= sd_curve$fit & sd_curve$fit <= sd_curve$upr))
})

test_that("the variance prior gives the sd ratio the 95% interval its spread names", {
  # log s is a sum of H independent log f, f ~ IG(a, b); 200000 draws of s. Its mean is 0
  # (Monte Carlo sd below 0.003), and the 2.5% and 97.5% quantiles of log sqrt(s) are at
  # -log k and log k up to Monte Carlo error (sd below 0.006) and the skew of a sum of few
  # log-gammas, which the normal interval the prior is set by leaves out: within 0.02 for
  # spread 3 and 20 trees, within 0.05 for spread 2 and 5 trees.
  for (case in list(c(3, 20, 0.02), c(2, 5, 0.05))) {
    prior <- Quorvane:::variance_prior(case[1], case[2])
    set.seed(10)
    log_s <- rowSums(matrix(log(prior$b) - log(stats::rgamma(2e5 * case[2], prior$a)),
                            ncol = case[2]))
    expect_lt(abs(mean(log_s)), 0.01)
    q <- stats::quantile(0.5 * log_s, c(0.025, 0.975), names = FALSE)
    expect_lt(max(abs(q - c(-1, 1) * log(case[1]))), case[3])
  }
})

test_that("Pearson residuals divide by each observation's error sd", {
  fit <- step_fit()
  sd <- colMeans(unclass(predict(fit, type = "sd", summary = FALSE)))
  expect_equal(residuals(fit, type = "pearson"), residuals(fit) / sd)
  # Standardised, the calm and the noisy observations spread alike.
  r <- residuals(fit, type = "pearson")
  calm <- fit$modifier_frame$z <= 0.5
  expect_equal(stats::sd(r[calm]) / stats::sd(r[!calm]), 1, tolerance = 0.25)
  expect_error(residuals(fit, kind = "pearson"),
               "residuals() of a tarvel fit does not use the argument 'kind'", fixed = TRUE)
  expect_output(print(fit), "where s\\(w\\) = 1; over the observations from")
})

test_that("a fit whose variance trees were altered is refused", {
  fit <- step_fit()
  tree <- fit$chains[[1]]$variance_trees[[3]][1]
  fit$chains[[1]]$variance_trees[[3]][1] <- sub("1 r", "1 r ", tree, fixed = TRUE)
  expect_error(predict(fit, type = "sd"), "'chains[[1]]$variance_trees' no longer matches",
               fixed = TRUE)
})

test_that("fits with variance give the same draws on one thread and on two", {
  d <- variance_data(300, 11)
  fit_with <- function(threads) {
    set.seed(12)
    quiet_fit(y ~ x, ~ z + g, data = d, trees = 10, draws = 20, burn = 20, chains = 1,
              threads = threads, variance = ~ z + g)
  }
  one <- fit_with(1)
  two <- fit_with(2)
  expect_identical(one$chains[[1]]$variance_trees, two$chains[[1]]$variance_trees)
  expect_identical(one$chains[[1]]$sigma, two$chains[[1]]$sigma)
  expect_identical(one$coefficients, two$coefficients)
})

test_that("chains combined with weights take the error sd of the draws they repeat", {
  fit <- Quorvane:::set_chain_weights(step_fit(), c(1, 0))
  at <- data.frame(x = 0, z = c(0.25, 0.75), g = "a")
  sd <- unclass(predict(fit, at, type = "sd", summary = FALSE))
  keep <- Quorvane:::weighted_draw_index(fit)
  expect_equal(nrow(sd), length(keep))
  expect_true(anyDuplicated(keep) > 0)
  first <- unclass(predict(step_fit(), at, type = "sd", summary = FALSE))[1:200, ]
  expect_equal(sd, first[keep, ], ignore_attr = TRUE)
})

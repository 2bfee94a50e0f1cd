# Prediction intervals and draws of new outcomes, and the error sd.

truth_vc <- function(d) 1 + 2 * (d$z > 0.5) + d$x * (1 + (d$z > 0.3))
sim_new <- function(n, sd = 0.7) {
  d <- data.frame(x = rnorm(n), z = runif(n))
  d$y <- truth_vc(d) + rnorm(n, sd = sd)
  d
}

# Quantiles of the mixture over draws of N(m, s^2), by inverting its distribution function
# on a grid of 1e5 + 1 points from the smallest m - 10 s to the largest m + 10 s (linear
# interpolation between grid points).
mixture_quantiles_on_grid <- function(m, s, probs) {
  grid <- seq(min(m - 10 * s), max(m + 10 * s), length.out = 1e5 + 1)
  cdf <- 0
  for (d in seq_along(m)) cdf <- cdf + pnorm(grid, m[d], s[d])
  cdf <- cdf / length(m)
  stats::approx(cdf, grid, probs, ties = "ordered")$y
}

test_that("95% prediction intervals cover about 95% of new outcomes", {
  set.seed(10)
  d <- sim_new(300)
  new <- sim_new(2000)
  set.seed(11)
  fit <- tarvel(y ~ x, ~ z, data = d, trees = 20, draws = 250, burn = 250, chains = 2,
                verbose = FALSE)
  pi <- predict(fit, new, interval = "prediction")
  expect_identical(colnames(pi), c("fit", "lwr", "upr"))
  # 2000 new outcomes: the Monte Carlo sd of the coverage is 0.005, so 0.93-0.97 is 4 sd
  cover <- mean(pi[, "lwr"] <= new$y & new$y <= pi[, "upr"])
  expect_gt(cover, 0.93)
  expect_lt(cover, 0.97)
  # credible intervals of the mean are far narrower and miss most outcomes
  ci <- predict(fit, new, interval = "credible")
  expect_lt(mean(ci[, "lwr"] <= new$y & new$y <= ci[, "upr"]), 0.6)
  expect_equal(pi[, "fit"], ci[, "fit"])
  # the same interval on every call, without touching the random-number stream
  seed <- .Random.seed
  expect_identical(predict(fit, new, interval = "prediction"), pi)
  expect_identical(.Random.seed, seed)
  # the ends are the quantiles of the posterior predictive distribution, the mixture over
  # the draws of N(mu_d, sigma_d^2): against the inverse of its distribution function on a
  # fine grid (spacing 1e-5 of the range, so agreement to that)
  mu <- predict(fit, new[1:3, ], summary = FALSE)
  sigma <- Quorvane:::error_sd_draws(fit)
  for (i in 1:3) {
    expect_equal(unname(pi[i, c("lwr", "upr")]),
                 mixture_quantiles_on_grid(mu[, i], sigma, c(0.025, 0.975)),
                 tolerance = 1e-5)
  }
  # the error sd: the posterior mean of its draws, near the truth
  expect_equal(sigma(fit), mean(Quorvane:::error_sd_draws(fit)))
  expect_lt(abs(sigma(fit) - 0.7), 0.1)
  # outcome draws: the regression function plus the error of every draw
  set.seed(1)
  yrep <- predict(fit, new[1:4, ], interval = "prediction", summary = FALSE)
  mu <- predict(fit, new[1:4, ], summary = FALSE)
  expect_identical(dim(yrep), c(500L, 4L))
  expect_identical(attr(yrep, "chain"), rep(1:2, each = 250))
  z <- (yrep - mu) / Quorvane:::error_sd_draws(fit)
  expect_lt(abs(mean(z)), 4 / sqrt(2000))
  expect_lt(abs(var(as.vector(z)) - 1), 4 * sqrt(2 / 2000))
  expect_error(predict(fit, new, type = "coefficients", interval = "prediction"),
               "interval = \"prediction\" is for new outcomes: use it with type = \"response\"",
               fixed = TRUE)
})

test_that("with compound symmetry a known subject's outcomes are conditioned on its residuals", {
  set.seed(12)
  ns <- 40
  d <- data.frame(id = rep(seq_len(ns), each = 4), x = rnorm(4 * ns), z = runif(4 * ns))
  u <- rnorm(ns, sd = 0.7 * sqrt(0.6))
  d$y <- truth_vc(d) + u[d$id] + rnorm(4 * ns, sd = 0.7 * sqrt(0.4))
  set.seed(13)
  fit <- tarvel(y ~ x, ~ z, data = d, subject = "id", errors = "compound", trees = 10,
                draws = 100, burn = 100, chains = 2, verbose = FALSE)
  # two new rows of subject 3 and one of a new subject
  new <- data.frame(id = c(3, 3, 99), x = c(0.5, -1, 0.5), z = c(0.2, 0.7, 0.2))
  mu <- predict(fit, new, summary = FALSE)
  groups <- Quorvane:::outcome_groups(fit, new, NULL, 3)
  expect_identical(groups$group, c(1L, 1L, 2L))
  set.seed(2)
  out <- Quorvane:::outcome_draws(fit, unclass(mu), groups)
  # brute force: the conditional normal of the new errors given the subject's residuals,
  # from the dense compound-symmetric covariance, draw by draw
  sigma <- Quorvane:::error_sd_draws(fit)
  rho <- Quorvane:::trace_draws(fit, "rho")
  train <- predict(fit, d[d$id == 3, ], summary = FALSE)
  resid <- -sweep(train, 2, d$y[d$id == 3])
  cond <- t(vapply(seq_along(sigma), function(s) {
    k <- 4 + 2
    S <- sigma[s]^2 * ((1 - rho[s]) * diag(k) + rho[s])
    o <- 1:4
    n <- 5:6
    m <- S[n, o] %*% solve(S[o, o], resid[s, ])
    V <- S[n, n] - S[n, o] %*% solve(S[o, o], S[o, n])
    c(m, V[1, 1], V[1, 2])
  }, numeric(4)))
  centre <- attr(out, "centre")
  expect_equal(unname(centre[, 1:2] - mu[, 1:2]), unname(cond[, 1:2]), tolerance = 1e-8)
  expect_equal(unname(centre[, 3]), unname(mu[, 3]))
  # the errors around the conditional means have the conditional variances (standardised
  # errors: mean 0, variance 1, with 200 draws; tolerances 4 sampling sd)
  z <- (out[, 1:2] - centre[, 1:2]) / sqrt(cond[, 3])
  expect_lt(abs(mean(z)), 4 / sqrt(400))
  expect_lt(abs(var(as.vector(z)) - 1), 4 * sqrt(2 / 400))
  z_new <- (out[, 3] - mu[, 3]) / sigma
  expect_lt(abs(var(z_new) - 1), 4 * sqrt(2 / 200))
  # the subject's column is found in newdata; a known subject's interval is narrower
  pi <- predict(fit, new, interval = "prediction")
  expect_identical(predict(fit, new, interval = "prediction"), pi)
  # its ends are the quantiles of the mixture over the draws of the conditional normals
  # given the subject's residuals (brute force above), and of N(mu_d, sigma_d^2) for the
  # new subject
  for (i in 1:2) {
    expect_equal(unname(pi[i, c("lwr", "upr")]),
                 mixture_quantiles_on_grid(mu[, i] + cond[, i], sqrt(cond[, 3]),
                                           c(0.025, 0.975)), tolerance = 1e-5)
  }
  expect_equal(unname(pi[3, c("lwr", "upr")]),
               mixture_quantiles_on_grid(mu[, 3], sigma, c(0.025, 0.975)), tolerance = 1e-5)
  expect_equal(unname(pi[, "fit"]), unname(colMeans(centre)))
  expect_lt(pi[1, "upr"] - pi[1, "lwr"], pi[3, "upr"] - pi[3, "lwr"])
  expect_error(predict(fit, new, interval = "prediction", subject = 1:2),
               "subject must have one entry per row of newdata (got 2 for 3 rows)", fixed = TRUE)
})

test_that("summaries over many rows are made in blocks and agree with the draws", {
  d <- sim_vc(120, seed = 61)
  set.seed(3)
  fit <- tarvel(y ~ x, ~ z + g, data = d, trees = 5, draws = 20, burn = 10, chains = 2,
                keep_draws = FALSE, verbose = FALSE)
  whole <- predict(fit, d, type = "coefficients", interval = "credible")
  # Prediction intervals are computed row by row: the blocked result is the unblocked one,
  # also for a subset of the draws.
  whole_pi <- predict(fit, d, interval = "prediction")
  whole_pi_sub <- predict(fit, d, interval = "prediction", ndraws = 9)
  old <- options(quorvane.block_bytes = 8 * 40 * 2 * 7)  # blocks of 7 rows
  on.exit(options(old))
  expect_identical(Quorvane:::block_rows(40, 2), 7L)
  expect_equal(predict(fit, d, type = "coefficients", interval = "credible"), whole)
  expect_identical(predict(fit, d, interval = "prediction"), whole_pi)
  expect_identical(predict(fit, d, interval = "prediction", ndraws = 9), whole_pi_sub)
  expect_equal(predict(fit, d, interval = "credible"),
               predict(fit, d, interval = "credible", summary = FALSE) |>
                 (\(r) cbind(fit = colMeans(r), lwr = apply(r, 2, quantile, 0.025, names = FALSE),
                             upr = apply(r, 2, quantile, 0.975, names = FALSE)))())
})

test_that("training draws are kept up to 100 MB and the rule switches at that size", {
  settings <- list(draws = 1000L, chains = 4L)
  keep <- function(n, p) Quorvane:::keep_training_draws(NULL, n, p, settings)
  # 8 bytes x 1000 draws x 4 chains x n x p <= 1e8 exactly when n x p <= 3125
  expect_true(keep(3125, 1))
  expect_false(keep(3126, 1))
  expect_true(keep(1041, 3))
  expect_false(keep(1042, 3))
  expect_false(keep(5000, 3))
  expect_true(Quorvane:::keep_training_draws(TRUE, 1e6, 3, settings))
  d <- sim_vc(50, seed = 62)
  size <- 8 * 20 * 2 * 50 * 2  # draws x chains x observations x coefficients
  fit_at <- function(limit) {
    old <- options(quorvane.keep_draws_bytes = limit)
    on.exit(options(old))
    set.seed(1)
    tarvel(y ~ x, ~ z, data = d, trees = 4, draws = 20, burn = 5, chains = 2, verbose = FALSE)
  }
  at <- fit_at(size)
  below <- fit_at(size - 1)
  expect_false(is.null(at$chains[[1]]$coef_draws))
  expect_null(below$chains[[1]]$coef_draws)
  expect_equal(predict(below, type = "coefficients", interval = "credible"),
               predict(at, type = "coefficients", interval = "credible"), tolerance = 1e-10)
})

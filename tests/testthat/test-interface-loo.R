# Pointwise log-likelihood, loo and WAIC.

test_that("the log-likelihood is the normal density of every draw, per subject with rho", {
  d <- sim_vc(60, seed = 91)
  set.seed(4)
  fit <- tarvel(y ~ x, ~ z + g, data = d, trees = 5, draws = 30, burn = 20, chains = 2,
                verbose = FALSE)
  ll <- log_lik(fit)
  mu <- predict(fit, summary = FALSE)
  sigma <- Quorvane:::error_sd_draws(fit)
  expect_equal(ll[17, 5], dnorm(d$y[5], mu[17, 5], sigma[17], log = TRUE))
  expect_identical(dim(ll), c(60L, 60L))
  # compound symmetry: brute force with the dense covariance of one subject's block
  d$id <- rep(1:15, each = 4)
  set.seed(5)
  cs <- tarvel(y ~ x, ~ z + g, data = d, subject = "id", errors = "compound", trees = 5,
               draws = 30, burn = 20, chains = 2, keep_draws = FALSE, verbose = FALSE)
  ll <- log_lik(cs)
  expect_identical(dim(ll), c(60L, 15L))
  mu <- predict(cs, summary = FALSE)
  sigma <- Quorvane:::error_sd_draws(cs)
  rho <- Quorvane:::trace_draws(cs, "rho")
  for (s in c(3, 44)) {
    rows <- which(d$id == 7)
    V <- sigma[s]^2 * ((1 - rho[s]) * diag(4) + rho[s])
    r <- d$y[rows] - mu[s, rows]
    dense <- -0.5 * (4 * log(2 * pi) + determinant(V)$modulus + sum(r * solve(V, r)))
    expect_equal(unname(ll[s, "7"]), as.numeric(dense), tolerance = 1e-10)
  }
})

test_that("loo and waic rank a model with the varying slope above one without", {
  skip_if_not_installed("loo")
  d <- sim_vc(150, seed = 92, noise = 10)
  set.seed(6)
  full <- tarvel(y ~ x, ~ z + g, data = d, trees = 10, draws = 100, burn = 100, chains = 2,
                 verbose = FALSE)
  set.seed(6)
  flat <- tarvel(y ~ 1, ~ z + g, data = d, trees = 10, draws = 100, burn = 100, chains = 2,
                 verbose = FALSE)
  a <- suppressWarnings(loo::loo(full))
  b <- suppressWarnings(loo::loo(flat))
  expect_s3_class(a, "psis_loo")
  expect_identical(dim(a$pointwise)[1], 150L)
  expect_gt(a$estimates["elpd_loo", "Estimate"], b$estimates["elpd_loo", "Estimate"])
  w <- suppressWarnings(loo::waic(full))
  expect_s3_class(w, "waic")
  expect_true(is.finite(w$estimates["waic", "Estimate"]))
})

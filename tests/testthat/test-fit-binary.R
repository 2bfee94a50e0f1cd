# Binary outcomes in the extended routine: latent outcomes drawn from their truncated
# normals each iteration, the error sd fixed. Known answers where the posterior can be
# computed exactly, and the routine's refusals.

test_that("compound symmetry on the latent scale samples rho's exact posterior", {
  # Covariates zero: the fit is 0, so only rho is learnt from the outcomes. For a pair of
  # latent N(0, 1) errors with correlation rho, P(both 1) = P(both 0) = 1/4 +
  # asin(rho) / (2 pi) (Sheppard); with rho's uniform prior its posterior is known on a grid.
  y <- c(rep(c(1, 1), 40), rep(c(0, 0), 30), rep(c(1, 0), 15), rep(c(0, 1), 15))
  grid <- seq(0.0005, 0.9995, by = 0.001)
  same <- 0.25 + asin(grid) / (2 * pi)
  w <- exp(70 * log(same) + 30 * log(0.5 - same))
  w <- w / sum(w)
  exact_mean <- sum(w * grid)
  exact_sd <- sqrt(sum(w * grid^2) - exact_mean^2)
  burn <- 500L
  for (slice in c(FALSE, TRUE)) {
    set.seed(5)
    res <- fit_ext(Y = y, X = matrix(0, 1, 200), Z_cont = matrix(runif(200), 1),
                   subj_id = rep(0:99, each = 2), ni = rep(2L, 100), M = 1L, nd = 20000L,
                   burn = burn, save_samples = FALSE, errors = "compound",
                   settings = list(probit = TRUE, slice_rho = slice))
    rho <- res$rho[-seq_len(burn)]
    batch_se <- sd(colMeans(matrix(rho, ncol = 50))) / sqrt(50)
    expect_lt(abs(mean(rho) - exact_mean), 4 * batch_se, label = paste("slice", slice))
    expect_lt(abs(sd(rho) / exact_sd - 1), 0.15, label = paste("slice", slice))
    expect_true(all(res$sigma == 1))
  }
})

test_that("probit fits recover a coefficient function and keep the error sd fixed", {
  set.seed(11)
  N <- 400
  z <- runif(N)
  x <- rnorm(N)
  slope <- 2 * (z > 0.5) - 1
  y <- as.numeric(-0.3 + x * slope + rnorm(N) > 0)
  set.seed(12)
  res <- fit_ext(Y = y, X = rbind(1, x), Z_cont = matrix(z, 1), M = 20L, nd = 200L,
                 burn = 200L, settings = list(probit = TRUE, latent_sd = 0.5,
                                              scale_moves = TRUE, tree_moves = TRUE))
  expect_true(all(res$sigma == 0.5))
  # P(y = 1) = Phi(fit / latent_sd): the probit scale is the sampler's divided by 0.5.
  b <- res$beta_train_mean / 0.5
  expect_lt(sqrt(mean((b[, 2] - slope)^2)), 0.45)
  expect_lt(sqrt(mean((b[, 1] + 0.3)^2)), 0.25)
})

test_that("latent thresholds act as offsets on the probit scale", {
  # P(y = 1) = Phi(o + eta) with eta = 0: with thresholds -o the intercept stays near 0
  # (its posterior sd is about 0.05 here) instead of absorbing the offset, about 1.
  set.seed(21)
  N <- 1000
  o <- rep(c(0.5, 1.5), each = N / 2)
  y <- as.numeric(o + rnorm(N) > 0)
  fit <- function(settings) {
    set.seed(22)
    res <- fit_ext(Y = y, X = matrix(1, 1, N), Z_cont = matrix(runif(N), 1), M = 5L,
                   nd = 200L, burn = 100L, save_samples = FALSE, settings = settings)
    mean(res$beta_train_mean)
  }
  expect_lt(abs(fit(list(probit = TRUE, latent_threshold = -o))), 0.15)
  expect_gt(fit(list(probit = TRUE)), 0.7)
})

test_that("probit settings and outcomes are checked", {
  d <- small_data(N = 30, p = 2, R_cont = 1, seed = 3)
  y01 <- as.numeric(d$Y > 0)
  cases <- list(
    list(d$Y, list(probit = TRUE),
         "with probit = TRUE, Y_train must hold 0 or 1 only; element 1 is not"),
    list(y01, list(probit = TRUE, latent_threshold = c(0, 1)),
         "setting 'latent_threshold' must have one value per observation (30), not 2"),
    list(y01, list(latent_threshold = rep(0, 30)),
         "setting 'latent_threshold' needs probit = TRUE"),
    list(y01, list(probit = TRUE, latent_threshold = c(rep(0, 29), NA)),
         "setting 'latent_threshold' must hold finite numbers only"),
    list(y01, list(probit = TRUE, latent_sd = 0),
         "setting 'latent_sd' must be a positive finite number"),
    list(y01, list(probit = NA), "setting 'probit' must be TRUE or FALSE"))
  for (case in cases) {
    expect_error(fit_ext(Y = case[[1]], X = d$X, Z_cont = d$Z_cont, M = 2L, nd = 2L,
                         burn = 1L, settings = case[[2]]), case[[3]], fixed = TRUE)
  }
})

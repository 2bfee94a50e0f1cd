# Linear trends of the coefficient functions (linear = TRUE): the draws the chain records at
# the training data and those predict() rebuilds from the trees and trends agree, on the
# data's scale and with a covariate far from zero; the trends recover a linear truth.

test_that("coefficients with linear trends agree between the chain and predict()", {
  d <- sim_vc(150, seed = 3)
  d$z2 <- runif(150)
  for (family in c("gaussian", "binomial")) {
    if (family == "binomial") d$y <- as.numeric(d$x * (d$z - 0.5) + rnorm(150, sd = 5) > 0)
    set.seed(5)
    fit <- tarvel(y ~ x, ~ z + z2 + g, data = d, trees = 10, draws = 40, burn = 20,
                  chains = 2, verbose = FALSE, linear = TRUE,
                  family = if (family == "binomial") binomial(link = "probit") else gaussian())
    expect_true(fit$settings$linear)
    expect_equal(dim(fit$chains[[1]]$linear), c(40L, 4L))
    at_data <- predict(fit, d, type = "coefficients", summary = FALSE)
    expect_equal(unclass(at_data), unclass(predict(fit, type = "coefficients", summary = FALSE)),
                 ignore_attr = TRUE, tolerance = 1e-10)
    expect_equal(unname(apply(at_data, c(2, 3), mean)), unname(coef(fit)), tolerance = 1e-10)
    # Draws kept or not, the monitored quantities are the same.
    set.seed(5)
    lean <- tarvel(y ~ x, ~ z + z2 + g, data = d, trees = 10, draws = 40, burn = 20,
                   chains = 2, verbose = FALSE, linear = TRUE, keep_draws = FALSE,
                   family = if (family == "binomial") binomial(link = "probit") else gaussian())
    expect_equal(lean$chains[[2]]$monitor, fit$chains[[2]]$monitor, tolerance = 1e-10)
  }
})

test_that("linear trends recover a linear truth that trees would only approximate", {
  set.seed(8)
  n <- 400
  d <- data.frame(x = rnorm(n, 10, 2), z1 = runif(n, 0, 50), z2 = runif(n))
  d$b1 <- 2 + 0.04 * d$z1
  d$y <- 5 - 3 * d$z2 + d$x * d$b1 + rnorm(n, sd = 0.5)
  fits <- lapply(c(FALSE, TRUE), function(lin) {
    set.seed(2)
    tarvel(y ~ x, ~ z1 + z2, data = d, trees = 20, draws = 300, burn = 300,
           chains = 1, verbose = FALSE, linear = lin)
  })
  rmse <- sapply(fits, function(fit) sqrt(mean((coef(fit)[, "x"] - d$b1)^2)))
  expect_lt(rmse[2], 0.07)
  expect_lt(rmse[2], rmse[1])
  # The trends on the data's scale, per unit of each modifier: the same as the change of
  # the trends' part of the coefficients between two rows one unit of z1 apart.
  fit <- fits[[2]]
  trends <- Quorvane:::linear_trend_draws(fit)
  rows <- data.frame(x = 1, z1 = c(20, 21), z2 = 0.5)
  zc <- Quorvane:::encode_modifiers(rows, fit$modifier_encoding)$z_cont
  part <- Quorvane:::add_linear_part(array(0, c(300, 2, 2)),
                                      Quorvane:::linear_basis(zc, fit$scaling$linear),
                                      Quorvane:::linear_draws(fit))
  part <- Quorvane:::rescale_draws(part, fit$scaling)
  expect_equal(trends[, "x:z1"], part[, 2, 2] - part[, 1, 2], tolerance = 1e-10)
  expect_equal(trends[, "(Intercept):z1"], part[, 2, 1] - part[, 1, 1], tolerance = 1e-10)
  s <- summary(fit)
  expect_equal(rownames(s$trends), c("(Intercept):z1", "(Intercept):z2", "x:z1", "x:z2"))
  # Most of b1's slope of 0.04 per unit of z1 is in its trend.
  expect_gt(s$trends["x:z1", "Mean"], 0.02)
  expect_lt(s$trends["x:z1", "Mean"], 0.06)
  expect_output(print(s), "Linear trends (change of each coefficient function per unit",
                fixed = TRUE)
  expect_output(print(s), "extended sampler with linear trends", fixed = TRUE)
  expect_output(print(fit), "sampler:   extended, with linear trends in the continuous modifiers",
                fixed = TRUE)
  expect_null(summary(fits[[1]])$trends)
})

test_that("linear trends need the extended sampler and a continuous modifier", {
  d <- sim_vc(60, seed = 1)
  expect_error(tarvel(y ~ x, ~ z, data = d, sampler = "specified", linear = TRUE,
                      verbose = FALSE),
               "linear = TRUE needs sampler = \"extended\"", fixed = TRUE)
  expect_error(tarvel(y ~ x, ~ z, data = d, linear = NA, verbose = FALSE), "linear")
  set.seed(1)
  fit <- tarvel(y ~ x, ~ g, data = d, trees = 5, draws = 10, burn = 5, chains = 1,
                verbose = FALSE, linear = TRUE)
  expect_false(fit$settings$linear)
  expect_null(fit$chains[[1]]$linear)
})

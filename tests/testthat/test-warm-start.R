# The warm start regrows every tree from its root before the chain: its rules must be rules
# the stored-tree reader and prediction accept, a seed must reproduce it, and the
# regrown trees must already fit the data when the chain starts.
warm_data <- function() {
  set.seed(3)
  n <- 150
  d <- data.frame(z1 = runif(n, -1, 1), z2 = runif(n, -1, 1),
                  g = factor(sample(c("a", "b", "c"), n, TRUE)), x = rnorm(n))
  d$y <- 2 * (d$z1 > 0) + d$x * c(a = 1, b = 0, c = -1)[as.character(d$g)] + 0.3 * rnorm(n)
  d
}

warm_fit <- function(d, seed, warm_start, cutpoints = NULL) {
  set.seed(seed)
  suppressWarnings(tarvel(y ~ x, ~ z1 + z2 + g, data = d, trees = 10, draws = 20, burn = 0,
                          chains = 1, sampler = "extended",
                          control = tarvel_control(warm_start = warm_start),
                          cutpoints = cutpoints, verbose = FALSE))
}

test_that("warm-started trees are stored and predicted like any others", {
  d <- warm_data()
  for (cuts in list(NULL, 20L)) {
    fit <- warm_fit(d, 1, 5, cutpoints = cuts)
    expect_equal(predict(fit, d, type = "coefficients"), coef(fit), tolerance = 1e-10)
  }
})

test_that("a seed reproduces the warm start and another seed starts elsewhere", {
  d <- warm_data()
  a <- warm_fit(d, 1, 3)
  expect_identical(a$chains[[1]]$sigma, warm_fit(d, 1, 3)$chains[[1]]$sigma)
  expect_false(identical(a$chains[[1]]$sigma, warm_fit(d, 2, 3)$chains[[1]]$sigma))
})

test_that("the chain starts near the noise level after the warm start, not before", {
  d <- warm_data()
  # Error sd at the first iteration, on the data's scale; the noise sd is 0.3.
  first_sigma <- function(ws) {
    fit <- warm_fit(d, 4, ws)
    fit$chains[[1]]$sigma[1] * fit$scaling$y_sd
  }
  expect_lt(first_sigma(10), 0.45)
  expect_gt(first_sigma(0), 0.6)
})

test_that("warm_start is checked and belongs to the extended sampler", {
  d <- warm_data()
  expect_error(tarvel(y ~ x, ~ z1, data = d, control = tarvel_control(warm_start = -1),
                      verbose = FALSE),
               "warm_start must be a single whole number >= 0", fixed = TRUE)
  expect_error(tarvel(y ~ x, ~ z1, data = d, control = tarvel_control(warm_start = 2),
                      sampler = "specified", verbose = FALSE),
               "warm_start needs sampler = \"extended\"", fixed = TRUE)
})

rescale_beta <- function(...) .Call("_Quorvane_rescale_beta", ..., PACKAGE = "Quorvane")
rescale_beta_mean <- function(...) .Call("_Quorvane_rescale_beta_mean", ..., PACKAGE = "Quorvane")

test_that("the worked example rescales intercept and slope", {
  out <- rescale_beta_mean(matrix(c(1, 4), 1), 10, 2, c(0, 3), c(1, 0.5))
  expect_identical(out, matrix(c(-36, 16), 1))
  cube <- rescale_beta(array(c(1, 4), c(1, 1, 2)), 10, 2, c(0, 3), c(1, 0.5))
  expect_identical(cube, array(c(-36, 16), c(1, 1, 2)))
})

test_that("rescaling matches the closed form on random input", {
  set.seed(1)
  nd <- 3; n <- 4; p <- 3
  b <- array(rnorm(nd * n * p), c(nd, n, p))
  ym <- 2.5; ys <- 1.7; xm <- c(99, -1, 4); xs <- c(99, 0.3, 2)
  out <- rescale_beta(b, ym, ys, xm, xs)
  expect_equal(dim(out), dim(b))
  expected0 <- ym + ys * b[, , 1] - (ys / xs[2]) * xm[2] * b[, , 2] - (ys / xs[3]) * xm[3] * b[, , 3]
  expect_equal(out[, , 1], expected0, tolerance = 1e-14)
  expect_equal(out[, , 2], b[, , 2] * ys / xs[2], tolerance = 1e-14)
  expect_equal(out[, , 3], b[, , 3] * ys / xs[3], tolerance = 1e-14)
  # a cube with one row equals the matrix version row by row, bit for bit
  one <- b[1, , , drop = FALSE]
  expect_identical(rescale_beta(one, ym, ys, xm, xs)[1, , ],
                   rescale_beta_mean(matrix(one, n, p), ym, ys, xm, xs))
})

test_that("identity scales give back the input and p = 1 only touches the intercept", {
  b <- matrix(c(0.5, -2, 3, 7, 1, 0), 3)
  expect_identical(rescale_beta_mean(b, 0, 1, c(0, 0), c(1, 1)), b)
  one <- matrix(c(0.5, -2), 2)
  expect_identical(rescale_beta_mean(one, 3, 2, 5, 9), 3 + 2 * one)
  # entry 0 of x_mean and x_sd is never read
  expect_identical(rescale_beta_mean(b, 1, 2, c(NA, 0), c(NA, 1)),
                   rescale_beta_mean(b, 1, 2, c(0, 0), c(1, 1)))
})

test_that("scale vectors shorter than the coefficients are refused", {
  b <- matrix(1, 2, 3)
  expect_error(rescale_beta_mean(b, 0, 1, c(0, 0), c(1, 1, 1)),
               "[rescale_beta_mean]: x_mean has 2 entries but beta has 3 coefficients; one entry per coefficient is needed",
               fixed = TRUE)
  expect_error(rescale_beta(array(1, c(1, 2, 3)), 0, 1, c(0, 0, 0), 1),
               "[rescale_beta]: x_sd has 1 entries but beta has 3 coefficients; one entry per coefficient is needed",
               fixed = TRUE)
})

test_that("inputs without coefficients or of the wrong shape fail cleanly", {
  expect_error(rescale_beta_mean(matrix(numeric(0), 2, 0), 0, 1, 1, 1), "index out of bounds")
  expect_error(rescale_beta(array(numeric(0), c(1, 2, 0)), 0, 1, 1, 1), "index out of bounds")
  expect_error(rescale_beta(matrix(1, 2, 2), 0, 1, c(0, 0), c(1, 1)), "3 dimensions")
  expect_error(rescale_beta_mean(matrix(1, 2, 2), c(0, 1), 1, c(0, 0), c(1, 1)))
})

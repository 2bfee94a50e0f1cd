# Prediction from the stored trees: agreement with the fit, shapes, new data checks,
# plotting.

# One small fit, made on first use and shared by the tests of this file.
small <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      d <- sim_vc(150, seed = 31)
      set.seed(7)
      fit <- tarvel(y ~ x, ~ z + g, data = d, trees = 10, draws = 60, burn = 300, chains = 1,
                    verbose = FALSE)
      cache <<- list(fit = fit, data = d)
    }
    cache
  }
})
fit_small <- function() small()$fit

test_that("predicting at the training data reproduces coef, the draws and the fit", {
  fit <- fit_small()
  d <- small()$data
  draws <- predict(fit, d, type = "coefficients", summary = FALSE)
  expect_identical(dim(draws), c(60L, 150L, 2L))
  expect_equal(draws, fit$chains[[1]]$coef_draws, tolerance = 1e-12, ignore_attr = TRUE)
  expect_identical(attr(draws, "chain"), rep(1L, 60))
  expect_equal(predict(fit, d, type = "coefficients"), coef(fit), tolerance = 1e-12)
  expect_equal(predict(fit, d), fitted(fit), tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(predict(fit), fitted(fit), tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("trees read once serve later predictions of the same fit and draws only", {
  fit <- fit_small()
  d <- small()$data
  first <- predict(fit, d[1:20, ], summary = FALSE)
  # a second fit of the same data (other trees), then the first again
  set.seed(8)
  other <- tarvel(y ~ x, ~ z + g, data = d, trees = 10, draws = 60, burn = 300, chains = 1,
                  verbose = FALSE)
  second <- predict(other, d[1:20, ], summary = FALSE)
  expect_false(isTRUE(all.equal(first, second)))
  b <- other$chains[[1]]$coef_draws[, 1:20, ]
  expect_equal(second, b[, , 1] + rep(d$x[1:20], each = 60) * b[, , 2], tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_identical(predict(fit, d[1:20, ], summary = FALSE), first)
  # a subset of the draws is read as such, after and before the full set
  some <- predict(fit, d[1:20, ], summary = FALSE, ndraws = 10)
  expect_identical(dim(some), c(10L, 20L))
  keep <- Quorvane:::draw_subset(fit, 10)
  expect_equal(unclass(some), unclass(first)[keep, ], ignore_attr = TRUE)
  expect_identical(predict(fit, d[1:20, ], summary = FALSE), first)
  # kept only while the option allows it
  old <- options(quorvane.keep_trees = FALSE)
  on.exit(options(old))
  expect_identical(predict(fit, d[1:20, ], summary = FALSE), first)
  expect_length(ls(Quorvane:::forest_cache), 0L)
  options(old)
  expect_identical(predict(fit, d[1:20, ], summary = FALSE), first)
  expect_setequal(ls(Quorvane:::forest_cache), c("key", "forest"))
})

test_that("intervals and draws have the documented shapes and agree", {
  fit <- fit_small()
  new <- data.frame(x = c(40, 60, 50), z = c(0.1, 0.9, 0.5), g = c("a", "c", "b"))
  resp <- predict(fit, new, summary = FALSE)
  expect_identical(dim(resp), c(60L, 3L))
  ci <- predict(fit, new, interval = "credible", level = 0.9)
  expect_identical(colnames(ci), c("fit", "lwr", "upr"))
  expect_equal(ci[, "fit"], colMeans(resp))
  expect_equal(ci[, "lwr"], apply(resp, 2, quantile, 0.05, names = FALSE))
  coefs <- predict(fit, new, type = "coefficients", interval = "credible")
  expect_identical(dimnames(coefs), list(NULL, c("(Intercept)", "x"), c("fit", "lwr", "upr")))
  expect_equal(ci[, "fit"], rowSums(cbind(1, new$x) * coefs[, , "fit"]))
  expect_true(all(coefs[, , "lwr"] <= coefs[, , "fit"] & coefs[, , "fit"] <= coefs[, , "upr"]))
})

test_that("new data may be a single row, hold a one-level factor or missing values", {
  fit <- fit_small()
  new <- data.frame(x = c(40, 60, 50), z = c(0.1, 0.9, 0.5), g = c("a", "c", "b"))
  all_rows <- predict(fit, new, type = "coefficients")
  one <- predict(fit, new[2, ], type = "coefficients")
  expect_equal(one, all_rows[2, , drop = FALSE])
  constant <- transform(new, g = factor("c"))
  expect_equal(predict(fit, constant, type = "coefficients")[1, ],
               predict(fit, transform(new, g = "c"), type = "coefficients")[1, ])
  gap <- new
  gap$z[2] <- NA
  out <- predict(fit, gap, interval = "credible")
  expect_true(all(is.na(out[2, ])))
  expect_equal(out[-2, ], predict(fit, new[-2, ], interval = "credible"), ignore_attr = TRUE)
})

test_that("new levels and missing columns are errors naming them", {
  fit <- fit_small()
  expect_error(predict(fit, data.frame(x = 1, z = 0.5, g = c("a", "zz"))),
               "modifier 'g' has level 'zz' not seen in the fit (its levels are 'a', 'b', 'c')",
               fixed = TRUE)
  expect_error(predict(fit, data.frame(x = 1, g = "a")),
               "newdata lacks the modifier column 'z'", fixed = TRUE)
  expect_error(predict(fit, data.frame(x = 1, z = 0.5, g = "a"), level = 2),
               "level must be a single number between 0 and 1, not 2", fixed = TRUE)
})

test_that("plot draws the partial dependence with its band", {
  fit <- fit_small()
  pdf(NULL)
  on.exit(dev.off())
  curve <- plot(fit, "x", "z", grid = 15, ndraws = 30)
  expect_identical(nrow(curve), 15L)
  expect_true(all(curve$lwr <= curve$fit & curve$fit <= curve$upr))
  # the slope steps from 10 to 20 at z = 0.3: the curve follows it
  expect_gt(cor(curve$fit, 10 + 10 * (curve$value > 0.3)), 0.9)
  levels_curve <- plot(fit, 1, "g")
  expect_identical(levels_curve$value, c("a", "b", "c"))
  # the intercept is 100 higher at level c
  expect_gt(levels_curve$fit[3] - levels_curve$fit[1], 50)
  expect_error(plot(fit, "w", "z"), "covariate must be one of '(Intercept)', 'x', not \"w\"",
               fixed = TRUE)
})

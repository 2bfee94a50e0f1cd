# ndraws: predictions from evenly spaced draws among the kept draws of all chains.

unclass_draws_of <- Quorvane:::unclass_draws

# Two chains of 15 draws, so that a subset spans both.
d_nd <- sim_vc(80, seed = 71)
set.seed(4)
fit_nd <- tarvel(y ~ x, ~ z + g, data = d_nd, trees = 4, draws = 15, burn = 5, chains = 2,
                 keep_draws = FALSE, verbose = FALSE)
ndraws_fit <- function() fit_nd

test_that("ndraws gives the evenly spaced rows of the full draws, across the chains", {
  fit <- ndraws_fit()
  new <- sim_vc(9, seed = 72)
  keep <- c(1L, 6L, 11L, 16L, 20L, 25L, 30L)  # 7 of 30: first and last included
  expect_identical(Quorvane:::draw_subset(fit, 7), keep)
  expect_identical(Quorvane:::draw_subset(fit, 30), 1:30)
  expect_identical(Quorvane:::draw_subset(fit, 1), 1L)
  full <- list(
    response = predict(fit, new, summary = FALSE),
    coefficients = predict(fit, new, type = "coefficients", summary = FALSE),
    epred = posterior_epred(fit, newdata = new),
    linpred = posterior_linpred(fit, newdata = new),
    training = posterior_epred(fit))
  sub <- list(
    response = predict(fit, new, summary = FALSE, ndraws = 7),
    coefficients = predict(fit, new, type = "coefficients", summary = FALSE, ndraws = 7),
    epred = posterior_epred(fit, newdata = new, ndraws = 7),
    linpred = posterior_linpred(fit, newdata = new, ndraws = 7),
    training = posterior_epred(fit, ndraws = 7))
  for (k in names(full)) {
    slice <- if (k == "coefficients") full[[k]][keep, , , drop = FALSE] else full[[k]][keep, ]
    expect_identical(unclass_draws_of(sub[[k]]), unclass_draws_of(slice), label = k)
    expect_identical(attr(sub[[k]], "chain"), rep(1:2, c(3L, 4L)), label = k)
  }
  # Summaries are those of the selected draws.
  s <- predict(fit, new, interval = "credible", ndraws = 7)
  r <- full$response[keep, ]
  expect_equal(s, cbind(fit = colMeans(r), lwr = apply(r, 2, quantile, 0.025, names = FALSE),
                        upr = apply(r, 2, quantile, 0.975, names = FALSE)))
  # New outcomes: the selected draws' means plus the selected draws' error sd.
  set.seed(9)
  yrep <- posterior_predict(fit, newdata = new, ndraws = 7)
  set.seed(9)
  z <- matrix(rnorm(7 * nrow(new)), 7, nrow(new))
  sigma <- Quorvane:::error_sd_draws(fit)[keep]
  expect_equal(unclass_draws_of(yrep), unclass_draws_of(sub$epred) + sigma * z)
  expect_identical(dim(predictive_interval(fit, newdata = new, ndraws = 7)), c(9L, 2L))
  expect_identical(dim(predict(fit, new[0, ], summary = FALSE, ndraws = 7)), c(7L, 0L))
})

test_that("a bad ndraws is an error naming it", {
  fit <- ndraws_fit()
  cases <- list(
    list(quote(predict(fit, ndraws = 0)), "ndraws must be a single whole number >= 1, not 0"),
    list(quote(predict(fit, ndraws = 2.5)), "ndraws must be a single whole number >= 1"),
    list(quote(posterior_epred(fit, ndraws = "a")), "ndraws must be a single whole number"),
    list(quote(predict(fit, ndraws = 31)), "ndraws = 31 is more than the 30 draws of the fit"),
    list(quote(posterior_predict(fit, draws = 3, ndraws = 3)),
         "give draws (a random subset) or ndraws (evenly spaced draws), not both"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("ndraws with compound errors conditions on the selected draws' residuals", {
  d <- sim_vc(60, seed = 73)
  d$id <- rep(1:15, each = 4)
  set.seed(5)
  fit <- tarvel(y ~ x, ~ z, data = d, subject = "id", errors = "compound", trees = 3,
                draws = 10, burn = 5, chains = 1, verbose = FALSE)
  keep <- Quorvane:::draw_subset(fit, 4)
  rs <- Quorvane:::residual_sums(fit, 1:3)
  expect_identical(Quorvane:::residual_sums(fit, 1:3, keep), rs[keep, ])
  yrep <- predict(fit, d[1:6, ], interval = "prediction", summary = FALSE, ndraws = 4)
  expect_identical(dim(yrep), c(4L, 6L))
  expect_true(all(is.finite(yrep)))
})

# Fitting through tarvel(): recovery of known coefficient functions on the data's scale,
# invariance under rescaling of the data, methods on the fitted object.

test_that("known coefficient functions are recovered on the data's scale", {
  d <- sim_vc(400, seed = 21)
  set.seed(1)
  fit <- tarvel(y ~ x, ~ z + g, data = d, trees = 20, draws = 500, burn = 500,
                verbose = FALSE)
  est <- coef(fit)
  expect_identical(dim(est), c(400L, 2L))
  expect_identical(colnames(est), c("(Intercept)", "x"))
  # The slope steps from 10 to 20 (sd 4.4); over seeds 21 to 26 its error was at most a
  # fifth of that. An error in the slope moves the intercept by mean(x) = 50 times as
  # much, so the intercept is judged where the data are, at the mean covariate; a wrong
  # intercept correction in the rescaling would be off by hundreds there.
  expect_lt(sqrt(mean((est[, "x"] - d$b1)^2)), 0.25 * sd(d$b1))
  m <- mean(d$x)
  expect_lt(sqrt(mean((est[, 1] + m * est[, 2] - d$b0 - m * d$b1)^2)), 0.15 * sd(d$b0))
  # the regression function is within half the noise sd (20) of the truth
  expect_lt(sqrt(mean((fitted(fit) - d$b0 - d$x * d$b1)^2)), 10)
  # pointwise 95% intervals of the slope cover the truth at most observations
  band <- predict(fit, d, type = "coefficients", interval = "credible")
  expect_gt(mean(band[, "x", "lwr"] <= d$b1 & d$b1 <= band[, "x", "upr"]), 0.8)
  # the error sd is reported on the outcome's scale
  expect_equal(mean(Quorvane:::error_sd_draws(fit)), 20, tolerance = 0.15)
  expect_equal(fitted(fit), rowSums(model.matrix(~ x, d) * est), tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_equal(residuals(fit), d$y - fitted(fit), ignore_attr = TRUE)
})

test_that("scaling outcome and covariate by powers of two scales the coefficients exactly", {
  d <- sim_vc(120, seed = 22)
  d2 <- transform(d, y = 4 * y, x = 0.5 * x)
  run <- function(data) {
    set.seed(9)
    tarvel(y ~ x, ~ z + g, data = data, trees = 10, draws = 30, burn = 30, verbose = FALSE)
  }
  a <- run(d)
  b <- run(d2)
  # the standardised data are bit for bit the same, so is the chain; the rescaling then
  # multiplies the intercept by 4 and the slope by 4 / 0.5
  expect_identical(coef(b)[, 1], 4 * coef(a)[, 1])
  expect_identical(coef(b)[, 2], 8 * coef(a)[, 2])
  expect_identical(a$chains[[1]]$trees, b$chains[[1]]$trees)
})

test_that("a fit on shifted and scaled data agrees in expectation", {
  d <- sim_vc(300, seed = 23)
  d2 <- transform(d, y = (y - 3000) / 7, x = 3 * x + 11)
  # x lies far from 0, so intercept and slope trade off along a ridge that either sampler
  # crosses slowly (bulk ESS about 10 per 12,000 draws); the comparison is made with the
  # specified sampler, on whose runs with these seeds the tolerances were set.
  set.seed(2)
  a <- tarvel(y ~ x, ~ z + g, data = d, trees = 20, draws = 300, burn = 300, verbose = FALSE,
              sampler = "specified")
  set.seed(3)
  b <- tarvel(y ~ x, ~ z + g, data = d2, trees = 20, draws = 300, burn = 300, verbose = FALSE,
              sampler = "specified")
  # y2 = (b0 - 3000) / 7 + ((x2 - 11) / 3) * b1 / 7: the slope on the new scale is
  # b1 / 21 and the intercept (b0 - 3000) / 7 - 11 * b1 / 21
  slope <- coef(b)[, 2] * 21
  intercept <- coef(b)[, 1] * 7 + 3000 + 11 * slope / 3
  sd_slope <- apply(predict(a, type = "coefficients", summary = FALSE)[, , 2], 2, sd)
  # the two chains differ; their posterior means agree within a few posterior sds
  expect_lt(mean(abs(slope - coef(a)[, 2]) / sd_slope), 1)
  expect_lt(sqrt(mean((intercept - coef(a)[, 1])^2)), 0.2 * sd(d$b0))
})

test_that("coefficients agree with a fit of the unstandardised data", {
  set.seed(28)
  n <- 300
  d <- data.frame(x = rnorm(n, 1, 0.5), z = runif(n))
  d$y <- 1 + 2 * (d$z > 0.5) + d$x * (1 + 2 * d$z) + rnorm(n, sd = 0.3)
  set.seed(8)
  fit <- tarvel(y ~ x, ~ z, data = d, trees = 20, draws = 300, burn = 300, verbose = FALSE)
  # the same chain settings, run by the native routine on the data as they are
  fr <- Quorvane:::build_frames(y ~ x, ~ z, d, NULL, "na.omit")
  enc <- Quorvane:::modifier_encoding(fr$zframe)
  input <- Quorvane:::chain_input(fr$y, fr$x, Quorvane:::encode_modifiers(fr$zframe, enc),
                                  NULL, enc, fit$settings, "independent")
  set.seed(9)
  raw <- Quorvane:::run_chain(input, 1L)
  post_sd <- apply(fit$chains[[1]]$coef_draws, c(2, 3), sd)
  expect_lt(mean(abs(raw$coef_mean - coef(fit)) / post_sd), 1)
})

test_that("centre = FALSE keeps the covariates' origin, with ridge moves, and recovers the truth", {
  d <- sim_vc(400, seed = 21)
  set.seed(1)
  fit <- tarvel(y ~ x, ~ z + g, data = d, trees = 20, draws = 500, burn = 500,
                verbose = FALSE, centre = FALSE)
  expect_identical(fit$scaling$x_mean, c(0, 0))
  expect_true(fit$settings$ridge_moves)
  est <- coef(fit)
  # the same bounds as the centred fit above
  expect_lt(sqrt(mean((est[, "x"] - d$b1)^2)), 0.25 * sd(d$b1))
  expect_lt(sqrt(mean((fitted(fit) - d$b0 - d$x * d$b1)^2)), 10)
  # predictions from the trees agree with the fitted values
  expect_equal(unname(predict(fit, d)), unname(fitted(fit)), tolerance = 1e-8)
  expect_error(tarvel(y ~ x, ~ z, data = d, centre = NA), "centre")
})

test_that("pair moves: a share of each slope's trees per iteration, with an intercept only", {
  d <- sim_vc(60, seed = 22)
  fit <- function(...) {
    set.seed(3)
    suppressWarnings(tarvel(y ~ x, ~ z, data = d, trees = 20, draws = 5, burn = 5,
                            chains = 1, verbose = FALSE, ...))
  }
  cases <- list(list(list(), 20L),
                list(list(control = tarvel_control(pair_moves = 0.3)), 6L),
                list(list(control = tarvel_control(pair_moves = FALSE)), 0L),
                list(list(formula = y ~ x - 1), 0L),
                list(list(sampler = "specified"), 0L))
  for (case in cases) {
    got <- if (is.null(case[[1]]$formula)) do.call(fit, case[[1]]) else {
      set.seed(3)
      suppressWarnings(tarvel(case[[1]]$formula, ~ z, data = d, trees = 20, draws = 5,
                              burn = 5, chains = 1, verbose = FALSE))
    }
    expect_identical(got$settings$pair_moves, case[[2]], label = deparse(case[[1]]))
  }
  # the moves change the chain, and the same seed repeats it
  expect_false(identical(fit()$chains[[1]]$sigma,
                         fit(control = tarvel_control(pair_moves = 0))$chains[[1]]$sigma))
  expect_identical(fit()$chains[[1]]$sigma, fit()$chains[[1]]$sigma)
})

test_that("a model without intercept keeps its covariates unshifted", {
  set.seed(24)
  n <- 200
  d <- data.frame(x = rnorm(n, 5), w = rnorm(n, 2), z = runif(n))
  d$y <- d$x * (3 + 4 * (d$z > 0.5)) - 2 * d$w + rnorm(n, sd = 0.5)
  set.seed(4)
  fit <- tarvel(y ~ x + w - 1, ~ z, data = d, trees = 20, draws = 300, burn = 300,
                verbose = FALSE)
  expect_identical(colnames(coef(fit)), c("x", "w"))
  expect_lt(sqrt(mean((coef(fit)[, "x"] - (3 + 4 * (d$z > 0.5)))^2)), 0.5)
  expect_lt(abs(mean(coef(fit)[, "w"]) + 2), 0.3)
})

test_that("print, summary and importance describe the fit", {
  d <- sim_vc(200, seed = 25)
  d$noise <- runif(200)
  set.seed(5)
  fit <- tarvel(y ~ x, ~ z + g + noise, data = d, trees = 20, draws = 300, burn = 300,
                verbose = FALSE)
  expect_output(print(fit), "Varying-coefficient model (tarvel), independent errors",
                fixed = TRUE)
  s <- summary(fit)
  expect_identical(rownames(s$coefficients), c("(Intercept)", "x"))
  expect_identical(colnames(s$coefficients),
                   c("Mean", "SD", "2.5%", "97.5%", "Spread", "Min", "Max", "Rhat", "ESS",
                     "Tail_ESS"))
  expect_identical(rownames(s$error), "sigma")
  expect_equal(s$coefficients[, "Mean"], colMeans(coef(fit)), tolerance = 1e-10)
  expect_identical(dim(s$importance), c(2L, 3L))
  expect_identical(colnames(s$importance), c("z", "g", "noise"))
  expect_equal(rowSums(s$importance), c("(Intercept)" = 1, x = 1))
  # the slope varies with z only: z gets more of its splits than the pure-noise modifier
  expect_gt(s$importance["x", "z"], s$importance["x", "noise"])
  expect_output(print(s), "Modifier importance (share of splits):", fixed = TRUE)
})

test_that("missing rows are reported, and na.exclude pads fitted values", {
  d <- sim_vc(60, seed = 26)
  d$y[c(3, 10)] <- NA
  expect_message(
    fit <- tarvel(y ~ x, ~ z, data = d, trees = 5, draws = 20, burn = 20, verbose = FALSE,
                  na.action = na.exclude),
    "tarvel: 2 rows with missing values dropped (na.action)", fixed = TRUE)
  expect_identical(nobs(fit), 58L)
  expect_length(fitted(fit), 60L)
  expect_true(all(is.na(residuals(fit)[c(3, 10)])))
  expect_identical(nrow(coef(fit)), 58L)
})

test_that("without kept draws, summaries are recomputed from the trees", {
  d <- sim_vc(80, seed = 27)
  run <- function(keep) {
    set.seed(6)
    tarvel(y ~ x, ~ z + g, data = d, trees = 8, draws = 40, burn = 20, keep_draws = keep,
           verbose = FALSE)
  }
  with <- run(TRUE)
  without <- run(FALSE)
  expect_null(without$chains[[1]]$coef_draws)
  expect_equal(coef(without), coef(with), tolerance = 1e-12)
  expect_equal(summary(without)$coefficients, summary(with)$coefficients, tolerance = 1e-10)
})

test_that("grid cutpoints are the only split points, and oblique splits are proposed", {
  d <- sim_vc(150, seed = 29)
  d$w <- runif(150)
  set.seed(10)
  fit <- tarvel(y ~ x, ~ z + w, data = d, cutpoints = list(z = 4, w = c(0.25, 0.5)),
                trees = 10, draws = 30, burn = 30, verbose = FALSE)
  enc <- fit$modifier_encoding
  expect_equal(enc$cont$cutpoints[[1]], c(-1, -0.6, -0.2, 0.2, 0.6, 1))
  lines <- unlist(strsplit(all_tree_strings(fit), "\n", fixed = TRUE))
  axis <- do.call(rbind, lapply(strsplit(grep("^[0-9]+ r 1 0 ", lines, value = TRUE), " "),
                                function(f) as.numeric(f[5:6])))
  expect_gt(nrow(axis), 10)
  # every cutpoint is an interior member of its modifier's set (column 0: z, 1: w)
  for (k in 0:1) {
    set <- enc$cont$cutpoints[[k + 1]]
    cuts <- axis[axis[, 2] == k, 1]
    expect_true(all(vapply(cuts, function(c) any(abs(c - set[-c(1, length(set))]) < 1e-12),
                           logical(1))))
  }
  set.seed(11)
  tilted <- tarvel(y ~ x, ~ z + w, data = d, oblique = TRUE, trees = 10, draws = 30,
                   burn = 30, verbose = FALSE)
  expect_true(any(grepl("^[0-9]+ r 0 0 ", unlist(strsplit(all_tree_strings(tilted), "\n")))))
})

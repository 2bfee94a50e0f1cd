# Convergence checks after a fit, summaries with R-hat and effective sample sizes, and the
# named draws of the scalar quantities.

# A line in x, the modifier z doing nothing. With 60 rows a few intercept trees kept a
# split on z for thousands of iterations in about one fit in five (3 trees, 2 chains of
# 500 + 500 x 20; a real slow mode of so small an ensemble, with or without the extended
# moves), so the long run below would warn by chance; with 200 rows about one in 25 did.
easy_data <- function(n = 200) {
  set.seed(3)
  d <- data.frame(x = rnorm(n), z = runif(n))
  d$y <- 1 + 2 * d$x + rnorm(n, sd = 0.5)
  d
}

collect_warnings <- function(expr) {
  seen <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = seen)
}

test_that("a short run warns once, naming the worst quantities and what to do", {
  old <- options(quorvane.check_convergence = TRUE)
  on.exit(options(old))
  d <- sim_vc(100, seed = 51)
  set.seed(1)
  res <- collect_warnings(tarvel(y ~ x, ~ z + g, data = d, trees = 5, draws = 30, burn = 5,
                                 chains = 2, verbose = FALSE))
  expect_length(res$warnings, 1L)
  msg <- res$warnings
  expect_match(msg, "^the chains have not converged: [0-9]+ of [0-9]+ monitored quantities")
  expect_match(msg, "sample size below 200 (100 per chain)", fixed = TRUE)
  worst <- regmatches(msg, regexpr("Worst: [^;]+", msg))
  expect_match(worst, "^Worst: (sigma|tau|c2|beta\\[|lambda\\[)")
  expect_match(msg, "longer warm-up (burn, now 5)", fixed = TRUE)
  # the quantities it names are the ones the convergence table ranks worst
  tab <- Quorvane:::convergence_table(res$value)
  first <- tab$variable[which.max(tab$badness)]
  expect_identical(sub(" \\(.*", "", sub("^Worst: ", "", worst)), first)
  # the pointwise values are told apart from the scalars
  expect_identical(tab$pointwise, grepl("^beta\\[[^]]*,[0-9]+\\]$", tab$variable))
  expect_identical(sum(tab$pointwise), 24L)
})

test_that("the warning says when only pointwise values are slow", {
  tab <- data.frame(variable = c("sigma", "beta[x,3]", "beta[x,9]"), rhat = c(1.01, 1.2, 1.1),
                    ess_bulk = c(900, 20, 60), ess_tail = c(800, 50, 90),
                    pointwise = c(FALSE, TRUE, TRUE), poor_rhat = c(FALSE, TRUE, TRUE),
                    poor_ess = c(FALSE, TRUE, TRUE), badness = c(0.2, 10, 3.3))
  settings <- list(burn = 500, draws = 1000, thin = 1)
  note <- "All of them are coefficient functions at single observations"
  msg <- Quorvane:::convergence_message(tab[2:3, ], 3, settings, 4)
  expect_match(msg, "2 of 3 monitored quantities", fixed = TRUE)
  expect_match(msg, paste0(note, "; the error sd, the shrinkage scales and the coefficient ",
                           "functions' averages passed. Worst: beta[x,3]"), fixed = TRUE)
  # a slow scalar among them: no such reassurance
  tab$poor_rhat[1] <- TRUE
  msg <- Quorvane:::convergence_message(tab, 3, settings, 4)
  expect_false(grepl(note, msg, fixed = TRUE))
  expect_match(msg, "Worst: beta[x,3]", fixed = TRUE)
  # and the summary's convergence lines likewise
  said <- function(tab) {
    any(grepl("All of them are coefficient functions at single observations",
              capture.output(Quorvane:::print_convergence(tab, 400)), fixed = TRUE))
  }
  expect_false(said(tab))
  tab$poor_rhat[1] <- FALSE
  expect_true(said(tab))
})

test_that("a long run of an easy model does not warn", {
  old <- options(quorvane.check_convergence = TRUE)
  on.exit(options(old))
  set.seed(1)
  res <- collect_warnings(tarvel(y ~ x, ~ z, data = easy_data(), trees = 3, burn = 500,
                                 draws = 500, thin = 20, chains = 2, verbose = FALSE))
  expect_identical(res$warnings, character(0))
  tab <- Quorvane:::convergence_table(res$value)
  expect_false(any(tab$poor_rhat | tab$poor_ess))
  # error sd, 2 averages, tau, c2, 2 local scales, 2 coefficients at 12 observations
  expect_identical(nrow(tab), 7L + 24L)
})

test_that("summary shows split R-hat and both ESS for a single chain and flags poor rows", {
  d <- sim_vc(100, seed = 52)
  set.seed(2)
  fit <- tarvel(y ~ x, ~ z + g, data = d, trees = 5, draws = 40, burn = 10, chains = 1,
                verbose = FALSE)
  s <- summary(fit)
  for (tab in list(s$coefficients, s$error, s$shrinkage)) {
    expect_true(all(c("Rhat", "ESS", "Tail_ESS") %in% colnames(tab)))
  }
  expect_identical(rownames(s$shrinkage),
                   c("tau", "c2", "lambda[(Intercept)]", "lambda[x]"))
  # one chain: the split R-hat compares its two halves
  sigma <- Quorvane:::error_sd_draws(fit)
  expect_equal(unname(s$error["sigma", "Rhat"]), posterior::rhat(sigma))
  expect_equal(unname(s$error["sigma", "Tail_ESS"]), posterior::ess_tail(sigma))
  out <- capture.output(print(s))
  expect_true(any(grepl(" \\*", out)))
  expect_true(any(grepl("^\\* Not converged \\(R-hat > 1.05 or ESS < 100\\)", out)))
})

test_that("named draws hold the per-draw averages and round-trip through posterior", {
  d <- sim_vc(80, seed = 53)
  run <- function(keep) {
    set.seed(3)
    tarvel(y ~ x, ~ z + g, data = d, trees = 5, draws = 25, burn = 10, chains = 2,
           keep_draws = keep, verbose = FALSE)
  }
  fit <- run(TRUE)
  arr <- posterior::as_draws_array(fit)
  expect_identical(posterior::variables(arr),
                   c("sigma", "beta[(Intercept)]", "beta[x]", "tau", "c2",
                     "lambda[(Intercept)]", "lambda[x]"))
  expect_identical(posterior::nchains(arr), 2L)
  # beta[x] is the coefficient function of x averaged over the observations, draw by draw
  by_draw <- apply(fit$chains[[2]]$coef_draws[, , "x"], 1, mean)
  expect_equal(as.numeric(arr[, 2, "beta[x]"]), by_draw, tolerance = 1e-12)
  # the same from the trees when the draws are not kept
  expect_equal(unclass(posterior::as_draws_array(run(FALSE))), unclass(arr), tolerance = 1e-10)
  back <- posterior::as_draws_array(posterior::as_draws_df(fit))
  expect_equal(unclass(back), unclass(arr), ignore_attr = TRUE)
  sums <- posterior::summarise_draws(fit)
  expect_identical(sums$variable, posterior::variables(arr))
  expect_equal(as.numeric(sums$mean[sums$variable == "beta[x]"]),
               summary(fit)$coefficients["x", "Mean"])
  expect_identical(dim(as.array(fit)), c(25L, 2L, 7L))
  skip_if_not_installed("bayesplot")
  pdf(NULL)
  on.exit(dev.off())
  plot <- bayesplot::mcmc_trace(fit, pars = c("sigma", "beta[x]", "lambda[x]"))
  expect_s3_class(plot, "ggplot")
  expect_silent(print(plot))
})

test_that("the monitored averages are R's means over the monitored rows, bit for bit", {
  set.seed(8)
  at <- array(rnorm(7 * 9 * 3, mean = 1e6, sd = c(1e-3, 1, 1e3)), c(7, 9, 3))
  at[2, 4, 1] <- Inf
  at[3, 4, 2] <- NaN
  for (rows in list(1:9, c(4L, 1L, 8L), 6L)) {
    expect_identical(.Call("_Quorvane_monitor_average", at, rows, PACKAGE = "Quorvane"),
                     apply(at[, rows, , drop = FALSE], c(1L, 3L), mean))
  }
  expect_error(.Call("_Quorvane_monitor_average", at, 10L, PACKAGE = "Quorvane"),
               "rows must be row numbers of at")
})

test_that("too few draws for an estimate count as not converged", {
  old <- options(quorvane.check_convergence = TRUE)
  on.exit(options(old))
  d <- sim_vc(40, seed = 54)
  set.seed(4)
  expect_warning(tarvel(y ~ x, ~ z, data = d, trees = 2, draws = 2, burn = 2, chains = 1,
                        verbose = FALSE),
                 "the chains have not converged", fixed = TRUE)
})

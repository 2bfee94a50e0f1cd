# Several chains through future.apply, draws in the posterior package's formats, and
# fitted objects that survive saveRDS() into a fresh R session.

test_that("two chains under a sequential plan have a chain dimension and R-hat", {
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  d <- sim_vc(150, seed = 41)
  run <- function() {
    set.seed(13)
    tarvel(y ~ x, ~ z + g, data = d, trees = 10, draws = 200, burn = 1500, chains = 2,
           verbose = FALSE)
  }
  fit <- run()
  expect_length(fit$chains, 2L)
  expect_identical(vapply(fit$chains, `[[`, 1L, "chain"), 1:2)
  # the chains run on different random streams
  expect_false(identical(fit$chains[[1]]$sigma, fit$chains[[2]]$sigma))
  # and the whole fit is reproducible from the seed
  expect_identical(coef(run()), coef(fit))
  arr <- posterior::as_draws_array(fit)
  expect_identical(dim(arr), c(200L, 2L, 7L))
  expect_identical(posterior::variables(arr),
                   c("sigma", "beta[(Intercept)]", "beta[x]", "tau", "c2",
                     "lambda[(Intercept)]", "lambda[x]"))
  sums <- posterior::summarise_draws(fit)
  expect_true(all(is.finite(sums$rhat)))
  # both chains target the same posterior: the error sd mixes well
  expect_lt(sums$rhat[sums$variable == "sigma"], 1.1)
  expect_identical(nrow(posterior::as_draws_df(fit)), 400L)
  err <- summary(fit)$error
  expect_true(all(c("Rhat", "ESS") %in% colnames(err)))
  expect_equal(unname(err["sigma", "Rhat"]), posterior::rhat(matrix(
    Quorvane:::error_sd_draws(fit), ncol = 2)))
  draws <- predict(fit, d[1:5, ], summary = FALSE)
  expect_identical(attr(draws, "chain"), rep(1:2, each = 200))
  expect_equal(predict(fit, d, type = "coefficients"), coef(fit), tolerance = 1e-12)
})

test_that("a fit read back in a fresh R session predicts identically", {
  d <- sim_vc(100, seed = 42)
  set.seed(13)
  fit <- tarvel(y ~ x, ~ z + g, data = d, trees = 8, draws = 30, burn = 30, verbose = FALSE)
  new <- data.frame(x = c(45, 55), z = c(0.3, 0.7), g = c("b", "c"))
  here <- predict(fit, new, interval = "credible")
  dir <- tempfile("tarvel")
  dir.create(dir)
  saveRDS(fit, file.path(dir, "fit.rds"))
  saveRDS(new, file.path(dir, "new.rds"))
  script <- sprintf(paste(
    "library(Quorvane); fit <- readRDS('%1$s/fit.rds'); new <- readRDS('%1$s/new.rds')",
    "saveRDS(predict(fit, new, interval = 'credible'), '%1$s/out.rds')", sep = "; "), dir)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(script)),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  expect_identical(readRDS(file.path(dir, "out.rds")), here)
})

test_that("four chains by default, a once-per-session hint when sequential, same draws in parallel", {
  skip_if_not_installed("future")
  d <- sim_vc(60, seed = 43)
  run <- function() {
    set.seed(14)
    tarvel(y ~ x, ~ z + g, data = d, trees = 4, draws = 10, burn = 5, verbose = FALSE)
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  state <- Quorvane:::session_state
  told <- state$told_plan
  on.exit(state$told_plan <- told, add = TRUE)
  state$told_plan <- NULL
  expect_message(seq_fit <- run(), "the 4 chains run one after the other", fixed = TRUE)
  expect_length(seq_fit$chains, 4L)
  expect_silent(run())
  future::plan(future::multicore, workers = 2)
  par_fit <- run()
  expect_identical(lapply(par_fit$chains, `[`, c("sigma", "trees", "monitor")),
                   lapply(seq_fit$chains, `[`, c("sigma", "trees", "monitor")))
})

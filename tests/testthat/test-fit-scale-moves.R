# The joint moves of the shrinkage scales with their leaves: tarvel(sampler = "specified")
# is the fit routines' chain draw for draw, and the moves leave the posterior unchanged.

test_that("sampler = \"specified\" reproduces the fit routines' draws, \"extended\" does not", {
  d <- sim_vc(80, seed = 5)
  d$s <- rep(1:20, each = 4)
  # The chain input tarvel() hands to its chain runner is recorded on the way.
  original <- Quorvane:::run_chains
  on.exit(utils::assignInNamespace("run_chains", original, "Quorvane"), add = TRUE)
  utils::assignInNamespace("run_chains", function(input, chains, verbose) {
    inputs[[length(inputs) + 1L]] <<- input
    original(input, chains, verbose)
  }, "Quorvane")
  for (errors in c("independent", "compound")) {
    inputs <- list()
    fits <- lapply(c("specified", "extended"), function(s) {
      set.seed(11)
      suppressWarnings(tarvel(y ~ x, ~ z + g, data = d, subject = "s", errors = errors,
                              trees = 5, draws = 30, burn = 20, chains = 1, sampler = s,
                              verbose = FALSE))
    })
    a <- inputs[[1]]$args
    set.seed(11)
    direct <- if (errors == "compound") {
      call_routine("_Quorvane_tarvel_cs_fit", c(a[1], list(inputs[[1]]$rho_init), a[-1]))
    } else {
      call_routine("_Quorvane_tarvel_ind_fit", a)
    }
    ch <- fits[[1]]$chains[[1]]
    expect_identical(ch$sigma, as.numeric(direct$sigma), label = errors)
    expect_identical(ch$tau, as.numeric(direct$tau), label = errors)
    expect_identical(ch$trees, direct$trees, label = errors)
    expect_identical(fits[[1]]$settings$sampler, "specified")
    expect_identical(fits[[2]]$settings$sampler, "extended")
    expect_false(identical(fits[[2]]$chains[[1]]$tau, ch$tau), label = errors)
  }
  expect_output(print(fits[[2]]), "sampler:   extended", fixed = TRUE)
  expect_output(print(summary(fits[[1]])), "specified sampler", fixed = TRUE)
  expect_error(tarvel(y ~ x, ~ z, data = d, sampler = "fast"), "should be one of")
})

# Mean of a chain and its standard error from the means of 25 batches.
batch_mean <- function(x) {
  b <- colMeans(matrix(x, ncol = 25))
  c(mean = mean(x), se = stats::sd(b) / 5)
}

test_that("the chain with the scale moves has the posterior of the chain without them", {
  # One long chain each on a small data set; posterior means of the error sd and of both
  # coefficients at three testing points must agree within 4.5 standard errors of their
  # difference (batch means; seven comparisons).
  d <- small_data(N = 60, p = 2, R_cont = 2, seed = 8)
  Z_test <- matrix(c(0.2, 0.5, 0.7, 0.3, 0.9, 0.8), 2)
  run <- function(moves) {
    set.seed(12)
    fit_ext(Y = d$Y, X = d$X, Z_cont = d$Z_cont, Z_cat = d$Z_cat,
            X_test = matrix(1, 2, 3), Z_cont_test = Z_test,
            Z_cat_test = matrix(c(0L, 1L, 2L), 1), M = 5L, nd = 20000L, burn = 1000L,
            settings = list(scale_moves = moves, keep_train_draws = FALSE))
  }
  plain <- run(FALSE)
  moved <- run(TRUE)
  quantities <- function(res) {
    beta <- res$beta_test
    cbind(sigma = tail(as.numeric(res$sigma), 20000),
          matrix(beta, nrow = 20000))
  }
  qp <- quantities(plain)
  qm <- quantities(moved)
  for (k in seq_len(ncol(qp))) {
    a <- batch_mean(qp[, k])
    b <- batch_mean(qm[, k])
    expect_lt(abs(a[["mean"]] - b[["mean"]]) / sqrt(a[["se"]]^2 + b[["se"]]^2), 4.5,
              label = paste("quantity", k))
  }
  # The moves shift the chain's scales: their trace is not the plain chain's.
  expect_false(identical(plain$tau, moved$tau))
})

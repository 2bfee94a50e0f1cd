# The extended fit routine: with default settings it is each of the two fit routines, bit for
# bit; its settings drop the per-draw fits, and report progress through an R function
# instead of console lines.

d <- small_data(N = 50, p = 2, R_cont = 2, seed = 21)
ext_case <- list(Y = d$Y, X = d$X, Z_cont = d$Z_cont, Z_cat = d$Z_cat,
                 X_test = d$X[, 1:6], Z_cont_test = d$Z_cont[, 1:6],
                 Z_cat_test = d$Z_cat[, 1:6, drop = FALSE], M = 4L, nd = 5L, burn = 6L,
                 thin = 2L, save_trees = TRUE, sparse = TRUE)

seeded <- function(f, ...) {
  set.seed(77)
  f(...)
}

test_that("default settings reproduce both fit routines bit for bit", {
  for (errors in c("independent", "compound")) {
    spec <- if (errors == "compound") fit_cs else fit_ind
    expect_identical(do.call(seeded, c(list(fit_ext), ext_case, errors = errors)),
                     do.call(seeded, c(list(spec), ext_case)), label = errors)
  }
})

test_that("keep_*_draws drop exactly the per-draw fits and leave the chain unchanged", {
  full <- do.call(seeded, c(list(fit_ext), ext_case, errors = "compound"))
  cases <- list(list(keep_train_draws = FALSE), list(keep_test_draws = FALSE),
                list(keep_train_draws = FALSE, keep_test_draws = FALSE))
  for (s in cases) {
    dropped <- c(if (isFALSE(s$keep_train_draws)) c("fit_train", "beta_train"),
                 if (isFALSE(s$keep_test_draws)) c("fit_test", "beta_test"))
    res <- do.call(seeded, c(list(fit_ext), ext_case, errors = "compound", settings = list(s)))
    expect_identical(res, full[setdiff(names(full), dropped)], label = toString(dropped))
  }
})

test_that("a progress function replaces the console lines and leaves the draws unchanged", {
  calls <- list()
  hook <- function(done, total) calls[[length(calls) + 1L]] <<- c(done, total)
  quiet <- modifyList(ext_case, list(verbose = TRUE, print_every = 1L))
  out <- capture.output(res <- do.call(seeded, c(list(fit_ext), quiet, settings = list(
    list(progress = hook, progress_every = 4L)))))
  expect_identical(out, character(0))
  total <- 6 + (5 - 1) * 2 + 1
  expect_equal(do.call(rbind, calls), unname(cbind(c(seq(4, total - 1, 4), total), total)))
  expect_identical(res, do.call(seeded, c(list(fit_ext), ext_case)))
})

test_that("an error or interrupt in the progress function ends the fit as R would", {
  stopper <- function(done, total) if (done == 3) stop("stopped at 3")
  expect_error(do.call(fit_ext, c(ext_case, settings = list(list(progress = stopper)))),
               "stopped at 3", fixed = TRUE)
  interrupter <- function(done, total) {
    if (done == 2) signalCondition(structure(class = c("interrupt", "condition"), list()))
  }
  cnd <- tryCatch(do.call(fit_ext, c(ext_case, settings = list(list(progress = interrupter)))),
                  interrupt = function(e) "interrupted")
  expect_identical(cnd, "interrupted")
})

test_that("bad settings and error structures are errors naming them", {
  cases <- list(
    list(list(thinning = 2, keep_train_draws = FALSE, moves = 1),
         "unknown settings 'thinning', 'moves'; known settings are 'keep_train_draws', 'keep_test_draws', 'progress', 'progress_every', 'scale_moves', 'slab_moves', 'slab_exchange', 'warm_start', 'tree_moves', 'slice_rho', 'temper', 'ridge_moves', 'pair_moves', 'cut_moves', 'threads', 'probit', 'latent_sd', 'latent_threshold', 'linear_basis', 'linear_tau0'"),
    list(list(keep_train_draws = NA), "setting 'keep_train_draws' must be TRUE or FALSE"),
    list(list(keep_test_draws = "no"), "setting 'keep_test_draws' must be TRUE or FALSE"),
    list(list(progress = "cat"), "setting 'progress' must be a function or NULL"),
    list(list(progress_every = 0), "setting 'progress_every' must be a whole number >= 1"),
    list(list(progress_every = 2.5), "setting 'progress_every' must be a whole number >= 1"),
    list(list(scale_moves = NA), "setting 'scale_moves' must be TRUE or FALSE"),
    list(list(scale_moves = 1), "setting 'scale_moves' must be TRUE or FALSE"),
    list(list(warm_start = -1), "setting 'warm_start' must be a whole number >= 0"),
    list(list(warm_start = 2.5), "setting 'warm_start' must be a whole number >= 0"),
    list(list(tree_moves = "yes"), "setting 'tree_moves' must be TRUE or FALSE"),
    list(list(cut_moves = 1.5), "setting 'cut_moves' must be a number between 0 and 1"),
    list(list(cut_moves = 1), "setting 'cut_moves' must be at most 0.9: grow and prune moves need the rest of the tree updates"),
    list(list(cut_moves = 0.95), "setting 'cut_moves' must be at most 0.9"),
    list(list(linear_basis = c(1, 2, NA)), "setting 'linear_basis' must hold finite numbers only"),
    list(list(linear_tau0 = 0), "setting 'linear_tau0' must be a positive finite number"),
    list(list(tree_base = 1), "setting 'tree_base' must lie strictly between 0 and 1"),
    list(list(tree_base = 0), "setting 'tree_base' must lie strictly between 0 and 1"),
    list(list(tree_base = 1.5), "setting 'tree_base' must be a number between 0 and 1"),
    list(list(tree_power = -1), "setting 'tree_power' must be a finite number >= 0"),
    list(list(tree_updates = 0), "setting 'tree_updates' must be a whole number >= 1"),
    list(list(tree_updates = 101), "setting 'tree_updates' must be at most 100"),
    list(list(exchange_moves = -1), "setting 'exchange_moves' must be a number between 0 and 1"),
    list(list(TRUE), "settings must be a named list; element 1 has no name"),
    list(c(keep_train_draws = TRUE), "settings must be a named list"))
  for (case in cases) {
    expect_error(do.call(fit_ext, c(ext_case, settings = list(case[[1]]))), case[[2]],
                 fixed = TRUE)
  }
  expect_error(do.call(fit_ext, c(ext_case, settings = list(list(linear_basis = runif(7))))),
               paste("setting 'linear_basis' must have the same number of values for every",
                     "training observation (50), not 7 values in all"), fixed = TRUE)
  expect_error(do.call(fit_ext, c(ext_case, settings = list(list(linear_basis = runif(100))))),
               "setting 'linear_basis' is for fits without testing data", fixed = TRUE)
  expect_error(do.call(fit_ext, c(ext_case, errors = "ar1")),
               "error_structure must be \"independent\" or \"compound\", not \"ar1\"",
               fixed = TRUE)
  expect_error(do.call(fit_ext, c(ext_case, errors = list(NA_character_))),
               "error_structure must be \"independent\" or \"compound\"", fixed = TRUE)
})

test_that("the tree prior's base and power reach the chain", {
  run <- function(s) do.call(seeded, c(list(fit_ext), ext_case, settings = list(s)))
  # The native routines' values, given, are the defaults: the same chain.
  expect_identical(run(list(tree_base = 0.95, tree_power = 2)), run(list()))
  splits <- function(s) {
    v <- run(s)$var_count
    sum(v) / dim(v)[1]
  }
  default <- splits(list())
  expect_lt(splits(list(tree_base = 0.05)), default / 3)
  expect_lt(splits(list(tree_power = 8)), default)
})

test_that("more updates per tree and iteration reach the chain under both error structures", {
  for (errors in c("independent", "compound")) {
    run <- function(s) {
      do.call(seeded, c(list(fit_ext), ext_case, errors = errors,
                        settings = list(c(list(tree_moves = TRUE, cut_moves = 0.25), s))))
    }
    once <- run(list())
    expect_identical(run(list(tree_updates = 1)), once)
    # Three updates per tree accept more proposals per saved draw than one.
    expect_gt(sum(run(list(tree_updates = 3))$total_accept), sum(once$total_accept))
  }
})

test_that("with the likelihood flat, trees follow the tree prior that base and power set", {
  # A zero covariate leaves every tree the same likelihood, so the chain samples the tree
  # prior (restricted to leaves of 3 or more observations, which 4000 observations spread
  # over (-1, 1) barely touch at these depths): the root splits with probability base, a
  # node at depth 1 with base / 2^power. Updating each tree twice per iteration must keep
  # the same prior.
  d <- small_data(N = 4000, p = 1, R_cont = 2, seed = 3)
  for (updates in 1:2) {
    set.seed(4)
    r <- fit_ext(Y = d$Y, X = d$X * 0, Z_cont = 2 * d$Z_cont - 1, Z_cat = d$Z_cat, M = 20L,
                 nd = 600L, burn = 100L, thin = 2L, save_trees = TRUE, sparse = FALSE,
                 settings = list(tree_moves = TRUE, cut_moves = 0.25, tree_base = 0.5,
                                 tree_power = 3, tree_updates = updates))
    trees <- sapply(r$trees, function(draw) draw[[1]])  # trees x draws
    root <- grepl("^1 r", trees)
    per_tree <- rowMeans(matrix(root, nrow(trees)))
    expect_lt(abs(mean(per_tree) - 0.5), 4 * sd(per_tree) / sqrt(length(per_tree)) + 0.005,
              label = paste("root split share,", updates, "update(s)"))
    depth1 <- (grepl("(^|\n)2 r", trees) + grepl("(^|\n)3 r", trees)) / 2
    expect_lt(abs(sum(depth1) / sum(root) - 0.5 / 2^3), 0.015,
              label = paste("depth-1 split share,", updates, "update(s)"))
  }
})

test_that("exchange moves keep the posterior of the split counts and the fit", {
  # Only z1 moves the outcome; z2 and z3 are noise, so the sparsity prior's split shares
  # and the fit are what exchanges of modifiers could get wrong. Long chains with and
  # without the move agree within their batch-means errors.
  d <- small_data(N = 150, p = 1, R_cont = 3, seed = 8)
  z <- 2 * d$Z_cont - 1
  y <- 1.5 * (z[1, ] > 0) + 0.4 * rnorm(150)
  run <- function(share) {
    set.seed(9)
    r <- fit_ext(Y = y, X = d$X, Z_cont = z, Z_cat = d$Z_cat, M = 6L, nd = 8000L,
                 burn = 1000L, thin = 1L, sparse = TRUE,
                 settings = list(tree_moves = TRUE, exchange_moves = share))
    counts <- r$var_count[-(1:1000), , 1]
    z1_share <- counts[, 1] / pmax(rowSums(counts), 1)
    cbind(z1_share = z1_share, z2_count = counts[, 2], sigma = r$sigma[-(1:1000)])
  }
  batch <- function(v) {
    b <- colMeans(matrix(v, 200))
    c(mean = mean(b), se = sd(b) / sqrt(length(b)))
  }
  with_moves <- run(1)
  without <- run(0)
  for (k in colnames(with_moves)) {
    a <- batch(with_moves[, k])
    b <- batch(without[, k])
    expect_lt(abs(a[["mean"]] - b[["mean"]]), 4 * sqrt(a[["se"]]^2 + b[["se"]]^2), label = k)
  }
  # The chain sees the signal: z1 above the 0.25 of four modifiers (six seeds: 0.33-0.49).
  expect_gt(mean(with_moves[, "z1_share"]), 0.3)
})

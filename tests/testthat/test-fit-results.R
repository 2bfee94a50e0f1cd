# The result list of both fit routines: names and order, shapes, progress lines,
# reproducibility and the consistency of the recorded draws with each other and with the
# returned trees.

d <- small_data(N = 60, p = 2, R_cont = 2, seed = 11)
test_idx <- 1:7
with_test <- list(Y = d$Y, X = d$X, Z_cont = d$Z_cont, Z_cat = d$Z_cat,
                  X_test = d$X[, test_idx], Z_cont_test = d$Z_cont[, test_idx],
                  Z_cat_test = d$Z_cat[, test_idx, drop = FALSE], M = 5L, nd = 6L, burn = 4L,
                  thin = 2L)
everything <- c(with_test, list(save_samples = TRUE, save_trees = TRUE, sparse = TRUE))
all16 <- c("fit_train_mean", "beta_train_mean", "fit_train", "beta_train", "fit_test_mean",
           "beta_test_mean", "fit_test", "beta_test", "sigma", "total_accept", "var_count",
           "trees", "theta", "tau", "c2", "lambda")

test_that("element names and order follow the options", {
  set.seed(1)
  expect_identical(names(do.call(fit_ind, everything)), all16)
  expect_identical(names(do.call(fit_cs, everything)), append(all16, "rho", after = 9))
  minimal <- modifyList(with_test, list(X_test = matrix(0), save_samples = FALSE))
  expect_identical(names(do.call(fit_ind, minimal)),
                   c("fit_train_mean", "beta_train_mean", "sigma", "total_accept", "var_count",
                     "tau", "c2", "lambda"))
  means_only <- modifyList(with_test, list(save_samples = FALSE, sparse = TRUE))
  expect_identical(names(do.call(fit_ind, means_only)),
                   c("fit_train_mean", "beta_train_mean", "fit_test_mean", "beta_test_mean",
                     "sigma", "total_accept", "var_count", "theta", "tau", "c2", "lambda"))
})

test_that("every element has its shape, as doubles without dimension names", {
  set.seed(2)
  res <- do.call(fit_cs, everything)
  N <- 60; Nt <- length(test_idx); p <- 2; R <- 3; nd <- 6; M <- 5
  T <- 4 + (nd - 1) * 2 + 1
  shapes <- list(fit_train_mean = c(N, 1), beta_train_mean = c(N, p), fit_train = c(nd, N),
                 beta_train = c(nd, N, p), fit_test_mean = c(Nt, 1), beta_test_mean = c(Nt, p),
                 fit_test = c(nd, Nt), beta_test = c(nd, Nt, p), sigma = c(T, 1),
                 rho = c(T, 1), total_accept = c(nd, p), var_count = c(T, R, p),
                 theta = c(T, R, p), tau = c(T, 1), c2 = c(T, 1), lambda = c(T, p))
  for (name in names(shapes)) {
    expect_identical(dim(res[[name]]), as.integer(shapes[[name]]), label = name)
    expect_true(is.double(res[[name]]), label = name)
    expect_null(dimnames(res[[name]]), label = name)
  }
  expect_length(res$trees, nd)
  for (draw in res$trees) {
    expect_length(draw, p)
    for (ens in draw) expect_true(is.character(ens) && length(ens) == M)
  }
  # Traces: positive scales, split counts that are whole numbers, probabilities summing to 1.
  expect_true(all(res$sigma > 0) && all(res$tau > 0) && all(res$c2 > 0) && all(res$lambda > 0))
  expect_true(all(res$rho > 0 & res$rho < 1))
  expect_true(all(res$var_count >= 0 & res$var_count == round(res$var_count)))
  expect_equal(apply(res$theta, c(1, 3), sum), matrix(1, T, p), tolerance = 1e-12)
  expect_true(all(res$total_accept >= 0 & res$total_accept <= M))
})

test_that("a single covariate still gives one-column matrices", {
  set.seed(3)
  res <- fit_ind(Y = d$Y, X = d$X[1, , drop = FALSE], Z_cont = d$Z_cont, M = 3L, nd = 4L,
                 burn = 2L)
  expect_identical(dim(res$beta_train_mean), c(60L, 1L))
  expect_identical(dim(res$total_accept), c(4L, 1L))
  expect_identical(dim(res$lambda), c(6L, 1L))
  expect_identical(dim(res$beta_train), c(4L, 60L, 1L))
})

test_that("dimension and progress lines follow the iteration count", {
  args <- modifyList(with_test, list(nd = 3L, burn = 2L, thin = 1L, print_every = 100L,
                                     verbose = TRUE))
  set.seed(4)
  out <- capture.output(res <- do.call(fit_ind, args))
  expect_identical(out, c(" p = 2 R_cont = 2 R_cat = 1", "N_train = 60 n_train = 60",
                          "N_test = 7", "  MCMC Iteration: 0 of 5; Warmup",
                          "  MCMC Iteration: 2 of 5; Sampling",
                          "  MCMC Iteration: 5 of 5; Sampling"))
  args <- modifyList(args, list(X_test = matrix(0), burn = 3L, nd = 4L, thin = 2L,
                                print_every = 2L))
  out <- capture.output(res <- do.call(fit_ind, args))
  expect_identical(out[-(1:3)], paste0("  MCMC Iteration: ", c(0, 2, 3, 4, 6, 8, 10),
                                       " of 10; ", rep(c("Warmup", "Sampling"), c(2, 5))))
  out <- capture.output(res <- do.call(fit_ind, modifyList(args, list(burn = 0L))))
  expect_identical(out[4], "  MCMC Iteration: 0 of 7; Sampling")
  quiet <- modifyList(args, list(verbose = FALSE, print_every = 0L))
  expect_identical(capture.output(res <- do.call(fit_ind, quiet)), character())
})

test_that("the same seed gives the same list, whatever is printed or kept", {
  run <- function(routine, ...) {
    set.seed(99)
    res <- do.call(routine, modifyList(everything, list(...)))
    list(res = res, seed = .Random.seed)
  }
  for (routine in list(fit_ind, fit_cs)) {
    a <- run(routine)
    expect_identical(run(routine)$res, a$res)
    verbose <- NULL
    capture.output(verbose <- run(routine, verbose = TRUE, print_every = 3L))
    expect_identical(verbose, a)
    lean <- run(routine, save_samples = FALSE, save_trees = FALSE)
    expect_identical(lean$seed, a$seed)
    expect_identical(lean$res, a$res[names(lean$res)])
    set.seed(99)
    expect_false(identical(.Random.seed, a$seed))  # the fit drew from R's generator
  }
})

test_that("draws agree with each other and with prediction from the returned trees", {
  set.seed(5)
  for (routine in list(fit_ind, fit_cs)) {
    res <- do.call(routine, everything)
    nd <- 6
    fit_from_beta <- res$beta_train[, , 1] * rep(d$X[1, ], each = nd) +
      res$beta_train[, , 2] * rep(d$X[2, ], each = nd)
    expect_equal(res$fit_train, fit_from_beta, tolerance = 1e-12)
    expect_equal(res$fit_train_mean, matrix(colMeans(res$fit_train)), tolerance = 1e-12)
    expect_equal(res$beta_train_mean, apply(res$beta_train, c(2, 3), mean), tolerance = 1e-12)
    expect_equal(res$beta_test_mean, apply(res$beta_test, c(2, 3), mean), tolerance = 1e-12)
    Xt <- everything$X_test
    expect_equal(res$fit_test, res$beta_test[, , 1] * rep(Xt[1, ], each = nd) +
                   res$beta_test[, , 2] * rep(Xt[2, ], each = nd), tolerance = 1e-12)
    pred <- predict_tarvel(res$trees, 2L, 5L, d$Z_cont, d$Z_cat)
    expect_equal(pred, res$beta_train, tolerance = 1e-10)
    pred_test <- predict_tarvel(res$trees, 2L, 5L, everything$Z_cont_test, everything$Z_cat_test)
    expect_equal(pred_test, res$beta_test, tolerance = 1e-10)
    # the testing observations are training observations, so both routes agree
    expect_equal(res$beta_test, res$beta_train[, test_idx, , drop = FALSE], tolerance = 1e-10)
  }
})

test_that("a large-magnitude outcome does not trip the residual bookkeeping checks", {
  set.seed(6)
  res <- fit_ind(Y = 1e9 + d$Y, X = d$X, Z_cont = d$Z_cont, M = 5L, nd = 5L, burn = 5L)
  expect_true(all(is.finite(res$fit_train_mean)))
})

test_that("the fit routines are registered after the others with 35 and 34 arguments", {
  info <- getDLLRegisteredRoutines(getLoadedDLLs()[["Quorvane"]])$.Call
  expect_identical(names(info), c("_Quorvane_predict_tarvel", "_Quorvane_rescale_beta_mean",
                                  "_Quorvane_rescale_beta", "_Quorvane_tarvel_cs_fit",
                                  "_Quorvane_tarvel_ind_fit", "_Quorvane_tarvel_fit_ext",
                                  "_Quorvane_read_forest", "_Quorvane_predict_forest",
                                  "_Quorvane_tree_checksum", "_Quorvane_monitor_average",
                                  "_Quorvane_object_checksum",
                                  "_Quorvane_mixture_quantiles", "_Quorvane_copy_loop"))
  expect_identical(info[["_Quorvane_read_forest"]]$numParameters, 3L)
  expect_identical(info[["_Quorvane_mixture_quantiles"]]$numParameters, 4L)
  expect_identical(info[["_Quorvane_tree_checksum"]]$numParameters, 1L)
  expect_identical(info[["_Quorvane_object_checksum"]]$numParameters, 1L)
  expect_identical(info[["_Quorvane_monitor_average"]]$numParameters, 2L)
  expect_identical(info[["_Quorvane_predict_forest"]]$numParameters, 4L)
  expect_identical(info[["_Quorvane_tarvel_cs_fit"]]$numParameters, 35L)
  expect_identical(info[["_Quorvane_tarvel_ind_fit"]]$numParameters, 34L)
  # The extended routine: the 35 compound-symmetry arguments, the error structure, settings.
  expect_identical(info[["_Quorvane_tarvel_fit_ext"]]$numParameters, 37L)
  a <- tarvel_args(Y = d$Y, X = d$X, Z_cont = d$Z_cont)
  expect_error(call_routine("_Quorvane_tarvel_cs_fit", a),
               "Incorrect number of arguments (34), expecting 35", fixed = TRUE)
  expect_error(call_routine("_Quorvane_tarvel_ind_fit", c(a, list(0))),
               "Incorrect number of arguments (35), expecting 34", fixed = TRUE)
})

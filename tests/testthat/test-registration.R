test_that("only registered routines can be called", {
  expect_error(.Call("R_init_Quorvane", PACKAGE = "Quorvane"), "not available for .Call()")
  expect_error(.Call("rescale_beta", 1, 1, 1, 1, 1, PACKAGE = "Quorvane"),
               "not available for .Call()")
  dll <- getLoadedDLLs()[["Quorvane"]]
  info <- getDLLRegisteredRoutines(dll)$.Call
  expect_false(dll[["dynamicLookup"]])
  expect_true(all(startsWith(names(info), "_Quorvane_")))
  expect_identical(info[["_Quorvane_rescale_beta"]]$numParameters, 5L)
  expect_identical(info[["_Quorvane_rescale_beta_mean"]]$numParameters, 5L)
})

test_that("a wrong argument count is refused by R", {
  expect_error(.Call("_Quorvane_rescale_beta_mean", matrix(1), 0, 1, 1, PACKAGE = "Quorvane"),
               "Incorrect number of arguments (4), expecting 5", fixed = TRUE)
})

test_that("a native error reaches R as an error condition with its exact message", {
  f <- function() .Call("_Quorvane_rescale_beta_mean", matrix(1, 1, 2), 0, 1, 1, 1,
                        PACKAGE = "Quorvane")
  cnd <- tryCatch(f(), error = identity)
  expect_identical(conditionMessage(cnd),
                   "[rescale_beta_mean]: x_mean has 1 entries but beta has 2 coefficients; one entry per coefficient is needed")
  expect_s3_class(cnd, "error")
})

test_that("the benchmarks' copy loop and pass clock report times, and refuse bad input", {
  s <- .Call("_Quorvane_copy_loop", 1000, 3L, 2L, PACKAGE = "Quorvane")
  expect_true(is.double(s) && length(s) == 1L && s >= 0)
  expect_error(.Call("_Quorvane_copy_loop", 0, 3L, 1L, PACKAGE = "Quorvane"),
               "N must be from 1 to 1e9")
  expect_error(.Call("_Quorvane_copy_loop", 10, 0L, 1L, PACKAGE = "Quorvane"),
               "reps must be at least 1")
  set.seed(3)
  d <- data.frame(x = rnorm(60), z = runif(60))
  d$y <- d$x * (d$z > 0.5) + rnorm(60, sd = 0.3)
  set.seed(4)
  old <- options(quorvane.time_passes = TRUE, quorvane.check_convergence = FALSE)
  on.exit(options(old))
  timed <- tarvel(y ~ x, ~ z, data = d, trees = 5, draws = 10, burn = 10, chains = 1,
                  verbose = FALSE)
  passes <- attr(timed$chains[[1]]$seconds, "passes")
  expect_identical(dimnames(passes), list(c("seconds", "count"),
                                          c("tree", "pair", "forming", "iteration")))
  # 20 iterations of 2 ensembles of 5 trees: a pass per tree and ensemble, one more per
  # ensemble to take the first tree out; pairs for every slope tree; one forming each.
  expect_equal(unname(passes["count", ]), c(20 * 2 * 6, 20 * 6, 20, 20))
  set.seed(4)
  options(quorvane.time_passes = NULL)
  plain <- tarvel(y ~ x, ~ z, data = d, trees = 5, draws = 10, burn = 10, chains = 1,
                  verbose = FALSE)
  expect_null(attr(plain$chains[[1]]$seconds, "passes"))
  expect_identical(coef(plain), coef(timed))
})

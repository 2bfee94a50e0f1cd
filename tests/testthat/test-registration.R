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

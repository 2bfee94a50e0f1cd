predict_tarvel <- function(...) .Call("_Quorvane_predict_tarvel", ..., PACKAGE = "Quorvane")

# Runs a prediction and returns what it printed and its value or error condition.
predict_captured <- function(...) {
  res <- NULL
  out <- capture.output(res <- tryCatch(predict_tarvel(...), error = identity))
  list(out = out, res = res)
}

# The root splits continuous column 1 at 0.5; node 3 splits categorical column 0 (K = 5),
# sending levels {0, 2, 4} left and {1, 3} right.
example_tree <- paste0("1 r 1 0 0.5 1\n", "2 m 0.25 \n", "3 r 0 1 0 5 a8 50 \n",
                       "6 m -1.5 \n", "7 m 3 \n")
leaf <- function(value) sprintf("1 m %s \n", value)

# Four observations: left of the cutpoint, on it (level 0), right (level 3), and right
# with level 9, which is in neither level set.
z_cont <- rbind(c(9, 9, 9, 9), c(0.2, 0.5, 0.8, 0.8))
z_cat <- matrix(c(1L, 0L, 3L, 9L), 1)

test_that("the worked example gives its leaf values and NaN for an unknown level", {
  run <- predict_captured(list(list(example_tree)), 1L, 1L, z_cont, z_cat, FALSE)
  expect_identical(dim(run$res), c(1L, 4L, 1L))
  expect_identical(run$res[1, 1:3, 1], c(0.25, -1.5, 3))
  expect_true(is.nan(run$res[1, 4, 1]))
  expect_identical(run$out, paste0("[get_bn]: could not find value of categorical predictor ",
                                   "in either left or right cutset!"))
})

test_that("trees of an ensemble add up per draw and ensemble", {
  draws <- list(list(c(example_tree, leaf(1)), c(leaf(0.5), leaf(-2))),
                list(c(leaf(3), leaf(4)), c(example_tree, example_tree)))
  res <- predict_tarvel(draws, 2L, 2L, z_cont[, 1:3], z_cat[, 1:3, drop = FALSE], FALSE)
  expect_identical(dim(res), c(2L, 3L, 2L))
  expect_identical(res[1, , 1], c(1.25, -0.5, 4))
  expect_identical(res[1, , 2], rep(-1.5, 3))
  expect_identical(res[2, , 1], rep(7, 3))
  expect_identical(res[2, , 2], c(0.5, -3, 6))
  # A draw that is not a list is taken as as.list would take it.
  res_vec <- predict_tarvel(list(c(leaf(1), leaf(2))), 2L, 1L, z_cont, z_cat, FALSE)
  expect_identical(res_vec[1, , ], matrix(rep(c(1, 2), each = 4), 4))
})

test_that("each kind of modifier can be absent", {
  cont_tree <- "1 r 0 0 0.25 0 1 1 -1 \n2 m -1 \n3 m 1 \n"  # z0 - z1 < 0.25 goes left
  res <- predict_tarvel(list(list(cont_tree)), 1L, 1L, z_cont, matrix(0L), FALSE)
  expect_identical(res[1, , 1], c(1, 1, 1, 1))
  cat_tree <- "1 r 0 1 0 5 a8 50 \n2 m -1 \n3 m 1 \n"
  res <- predict_tarvel(list(list(cat_tree)), 1L, 1L, matrix(0), z_cat[, 1:3, drop = FALSE],
                        FALSE)
  expect_identical(res[1, , 1], c(1, -1, 1))
  # A categorical rule with no categorical modifiers cannot route, and says so.
  run <- predict_captured(list(list(example_tree)), 1L, 1L, z_cont[, 3:4], matrix(0L), FALSE)
  expect_true(all(is.nan(run$res)))
  expect_identical(run$out, rep(paste0("[get_bn]: encountered categorical decision rule but ",
                                       "no categorical predictors were supplied!"), 2))
})

test_that("zero draws give an empty array without reading anything", {
  res <- predict_tarvel(list(), 3L, 50L, z_cont, z_cat, FALSE)
  expect_identical(dim(res), c(0L, 4L, 3L))
})

test_that("verbose prediction prints its dimensions and progress", {
  draws <- rep(list(list(leaf(1))), 3)
  run <- predict_captured(draws, 1L, 1L, z_cont, z_cat, TRUE)
  expect_identical(run$out, c("nd = 3M = 1", " Iteration: 0 of 3", " Iteration: 1 of 3",
                              " Iteration: 2 of 3"))
  run <- predict_captured(rep(list(list(leaf(1))), 20), 1L, 1L, z_cont, z_cat, TRUE)
  expect_identical(run$out, c("nd = 20M = 1", sprintf(" Iteration: %d of 20", seq(0, 18, 2))))
})

test_that("inconsistent input stops with its console lines", {
  cases <- list(
    list(args = list(list(), 1L, 1L, matrix(0), matrix(0L), FALSE),
         out = character(), msg = "No modifiers supplied. Nothing to predict!"),
    list(args = list(list(), 1L, 1L, matrix(numeric(0), 2, 0), z_cat, FALSE),
         out = character(), msg = "No modifiers supplied. Nothing to predict!"),
    list(args = list(list(), 1L, 1L, z_cont, matrix(1:6, 2), FALSE),
         out = c("Z_cont has 4 rows", "Z_cat has 3 rows"),
         msg = "[predict_tarvel]: Z_cont and Z_cat must have same number of rows!"),
    list(args = list(list(list(leaf(1), leaf(2))), 3L, 1L, z_cont, z_cat, FALSE),
         out = c(" iter = 0 found 2 ensembles.", " Expected 3 ensembles."),
         msg = "Unexpected number of tree ensembles detected."),
    list(args = list(list(list(leaf(1)), list(leaf(1), leaf(2))), 1L, 1L, z_cont, z_cat, FALSE),
         out = c(" iter = 1 found 2 ensembles.", " Expected 1 ensembles."),
         msg = "Unexpected number of tree ensembles detected."),
    list(args = list(list(list(leaf(1), leaf(2))), 2L, 2L, z_cont, z_cat, FALSE),
         out = " iter = 0 j = 0 # tree strings = 1",
         msg = "Unexpeted number of tree strings!"),
    list(args = list(list(list("")), 1L, 1L, z_cont, z_cat, FALSE),
         out = "[read_tree]: we didn't read a leaf node with nid1",
         msg = "mistake in reading in tree"),
    list(args = list(list(list("1 r 0 1 0 5 A8 50 \n2 m 1 \n3 m 2 \n")), 1L, 1L, z_cont, z_cat,
                     FALSE),
         out = "[hex_to_set]: character A", msg = "character not found in hex_to_str_lookup!"),
    list(args = list(list(list("1 m 0.5x \n")), 1L, 1L, z_cont, z_cat, FALSE),
         out = character(),
         msg = "[read tree]: malformed or missing leaf value in line \"1 m 0.5x \""),
    list(args = list(list(list(leaf(1)), list("7 r 1 0 0.5 0\n")), 1L, 1L, z_cont, z_cat, FALSE),
         out = "Trying birth at node w/ id 7 but pointer is invalid!",
         msg = "[birth]: invalid pointer to node!")
  )
  for (case in cases) {
    run <- do.call(predict_captured, case$args)
    expect_s3_class(run$res, "error")
    expect_identical(conditionMessage(run$res), case$msg)
    expect_identical(run$out, case$out)
  }
})

test_that("a rule on a modifier column the new data lack is refused", {
  wide_aa <- "1 r 1 0 0.5 2\n2 m 1 \n3 m 2 \n"
  wide_rc <- "1 r 0 0 0.5 0 1 5 1 \n2 m 1 \n3 m 2 \n"
  wide_cat <- "1 r 0 1 3 5 a8 50 \n2 m 1 \n3 m 2 \n"
  negative <- "1 r 1 0 0.5 -1\n2 m 1 \n3 m 2 \n"
  ok <- leaf(0)
  draws <- list(list(c(ok, ok)), list(c(ok, wide_aa)))
  expect_error(predict_tarvel(draws, 1L, 2L, z_cont, z_cat, FALSE),
               paste0("[predict_tarvel]: draw 1, ensemble 0, tree 1 splits on Z_cont[,3], ",
                      "but only 2 continuous modifiers were supplied"), fixed = TRUE)
  expect_error(predict_tarvel(list(list(ok, wide_rc)), 2L, 1L, z_cont, z_cat, FALSE),
               paste0("[predict_tarvel]: draw 0, ensemble 1, tree 0 splits on Z_cont[,6], ",
                      "but only 2 continuous modifiers were supplied"), fixed = TRUE)
  expect_error(predict_tarvel(list(list(wide_cat)), 1L, 1L, z_cont, z_cat, FALSE),
               paste0("[predict_tarvel]: draw 0, ensemble 0, tree 0 splits on Z_cat[,4], ",
                      "but only 1 categorical modifiers were supplied"), fixed = TRUE)
  expect_error(predict_tarvel(list(list(negative)), 1L, 1L, z_cont, z_cat, FALSE),
               paste0("[predict_tarvel]: draw 0, ensemble 0, tree 0 splits on Z_cont[,0], ",
                      "but only 2 continuous modifiers were supplied"), fixed = TRUE)
})

test_that("the routine is registered first with six arguments", {
  info <- getDLLRegisteredRoutines(getLoadedDLLs()[["Quorvane"]])$.Call
  expect_identical(names(info)[1:3], c("_Quorvane_predict_tarvel", "_Quorvane_rescale_beta_mean",
                                       "_Quorvane_rescale_beta"))
  expect_identical(info[["_Quorvane_predict_tarvel"]]$numParameters, 6L)
  expect_error(predict_tarvel(list(), 1L, 1L, z_cont, z_cat), "expecting 6", fixed = TRUE)
})

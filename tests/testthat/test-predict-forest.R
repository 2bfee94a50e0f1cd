# The prediction routine that reads the trees once and evaluates them on threads, against
# the native predict_tarvel on the same trees and rows, and predict()'s threads argument.

# A fit with its data, made once.
forest_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) {
      set.seed(31)
      n <- 150
      lv <- letters[1:6]
      d <- data.frame(x = rnorm(n), z1 = runif(n), z2 = runif(n),
                      r = factor(sample(lv, n, replace = TRUE), levels = lv),
                      k = sample(c("u", "v", "w"), n, replace = TRUE))
      d$y <- (d$z1 + d$z2 > 1) + d$x * (d$r %in% c("a", "b", "c")) + (d$k == "u") +
        rnorm(n, sd = 0.3)
      path <- matrix(0, 6, 6, dimnames = list(lv, lv))
      path[cbind(1:5, 2:6)] <- path[cbind(2:6, 1:5)] <- 1
      # Oblique rules, categorical rules that follow a graph and plain ones.
      fit <- tarvel(y ~ x, ~ z1 + z2 + r + k, data = d, graphs = list(r = path),
                    oblique = TRUE, trees = 12, draws = 15, burn = 30, chains = 2,
                    verbose = FALSE)
      fit <- list(fit = fit, data = d)
    }
    fit
  }
})

predict_forest <- function(trees, p, M, z_cont, z_cat, threads = 1L) {
  forest <- .Call("_Quorvane_read_forest", trees, p, M, PACKAGE = "Quorvane")
  .Call("_Quorvane_predict_forest", forest, z_cont, z_cat, threads, PACKAGE = "Quorvane")
}

predict_native <- function(trees, p, M, z_cont, z_cat) {
  out <- NULL
  capture.output(out <- .Call("_Quorvane_predict_tarvel", trees, p, M, z_cont, z_cat, FALSE,
                              PACKAGE = "Quorvane"))
  out
}

test_that("read trees give predict_tarvel's values bit for bit, for every thread count", {
  fit <- forest_fit()$fit
  trees <- c(fit$chains[[1]]$trees, fit$chains[[2]]$trees)
  strings <- unlist(trees)
  expect_true(any(grepl(" r 0 0 ", strings)))  # oblique rules
  expect_true(any(grepl(" r 0 1 0 ", strings)))  # rules on the graph's modifier
  # 700 rows (several blocks and a partial one) from the training modifiers, with missing
  # values, a continuous value at infinity and level codes no rule places.
  rows <- rep(seq_len(nrow(fit$modifier_frame)), length.out = 700)
  z <- Quorvane:::encode_modifiers(fit$modifier_frame[rows, ], fit$modifier_encoding)
  z$z_cont[1, 5] <- NaN
  z$z_cont[2, 9] <- NA
  z$z_cont[1, 11] <- Inf
  z$z_cat[1, 13] <- NA
  z$z_cat[2, 17] <- 7L
  z$z_cat[1, 19] <- -3L
  reference <- predict_native(trees, 2L, 12L, z$z_cont, z$z_cat)
  expect_true(anyNA(reference[, c(5, 9, 13, 17, 19), ]))
  expect_false(anyNA(reference[, -c(5, 9, 13, 17, 19), ]))
  for (threads in c(1L, 2L, 3L)) {
    expect_identical(predict_forest(trees, 2L, 12L, z$z_cont, z$z_cat, threads), reference)
  }
  # Several ensembles of handwritten trees, with a level set a rule leaves out.
  tree_a <- "1 r 1 0 0.5 1\n2 m 0.25 \n3 r 0 1 0 5 a8 50 \n6 m -1.5 \n7 m 3 \n"
  tree_b <- "1 r 0 0 0.1 0 0.5 1 -2 \n2 r 0 1 0 5 80 20 \n3 m 7 \n4 m 1 \n5 m 2 \n"
  hand <- list(list(c(tree_a, tree_b), c(tree_b, "1 m 2 \n"), c(tree_a, tree_a)),
               list(c("1 m 0 \n", tree_a), c(tree_b, tree_b), c(tree_b, tree_a)))
  z_cont <- matrix(c(0.1, 0.2, 0.9, 0.5, 0.3, 0.8, 0.7, NaN), 2)
  z_cat <- matrix(c(1L, 0L, 4L, 3L), 1)
  reference <- predict_native(hand, 3L, 2L, z_cont, z_cat)
  expect_identical(predict_forest(hand, 3L, 2L, z_cont, z_cat, 2L), reference)
  # Ensemble 0 of draw 0. Row 1: tree_a's leaf 0.25, then tree_b's combination
  # 0.5 * 0.1 - 2 * 0.2 < 0.1 leads to a categorical rule that places level 1 on neither
  # side. Row 2: 0.5 >= 0.5 and level 0 give tree_a's -1.5, 0.45 - 1 < 0.1 and level 0
  # tree_b's 1.
  expect_identical(reference[1, 1:2, 1], c(NaN, 0 - 1.5 + 1))
  expect_identical(reference[2, 1, 1], 0 + 0.25)
})

test_that("stored trees are read defensively, with clear errors", {
  call_forest <- function(trees, p = 1L, M = 1L, z_cont = matrix(0.5, 2, 3),
                          z_cat = matrix(0L, 1, 3), threads = 1L) {
    cnd <- tryCatch(predict_forest(trees, p, M, z_cont, z_cat, threads), error = identity)
    conditionMessage(cnd)
  }
  cases <- list(
    list(list(list("1 r 1 0 0.5 2\n2 m 1 \n3 m 2 \n")),
         "draw 0, ensemble 0, tree 0 splits on Z_cont[,3], but only 2 continuous modifiers were supplied"),
    list(list(list("1 m 1 \n"), list("1 r 0 1 1 3 8 4 \n2 m 1 \n3 m 2 \n")),
         "draw 1, ensemble 0, tree 0 splits on Z_cat[,2], but only 1 categorical modifiers were supplied"),
    list(list(list("1 r 1 0 zz 0\n2 m 1 \n3 m 2 \n")),
         "draw 0, ensemble 0, tree 0: [read tree]: malformed or missing cutpoint in line \"1 r 1 0 zz 0\""),
    list(list(list("1 r 1 0 0.5 0\n2 m 1 \n")),
         "draw 0, ensemble 0, tree 0: mistake in reading in tree"),
    list(list(list(c("1 m 1 \n", "1 m 2 \n"))), "draw 0, ensemble 0 holds 2 trees, not 1"),
    list(list(list("1 m 1 \n"), list()), "draw 1 holds 0 ensembles, not 1"),
    list(list(list(list("1 m 1 \n"))), "draw 0, ensemble 0 holds a list; stored trees of an ensemble are strings"))
  for (case in cases) {
    capture.output(msg <- call_forest(case[[1]]))
    expect_identical(msg, case[[2]])
  }
  ok <- list(list("1 m 1 \n"))
  # Counts far beyond the strings given are refused before any room is asked for them.
  elapsed <- system.time(msg <- call_forest(ok, p = 1L, M = .Machine$integer.max))
  expect_identical(msg, "draw 0, ensemble 0 holds 1 trees, not 2147483647")
  expect_identical(call_forest(ok, p = 1e9L, M = 1e9L), "draw 0 holds 1 ensembles, not 1000000000")
  expect_lt(elapsed[["elapsed"]], 1)
  expect_identical(call_forest(ok, threads = 0L), "threads must be a whole number from 1 to 1024")
  expect_identical(call_forest(ok, threads = 1.5), "threads must be a whole number from 1 to 1024")
  expect_identical(call_forest(ok, z_cat = matrix(0L, 1, 2)),
                   "Z_cont has 3 columns and Z_cat 2: both need one per row to predict")
  expect_identical(call_forest(ok, z_cat = matrix(0, 1, 3)),
                   "Z_cat must be an integer matrix with one column per row to predict")
  forest <- .Call("_Quorvane_read_forest", ok, 1L, 1L, PACKAGE = "Quorvane")
  restored <- unserialize(serialize(forest, NULL))
  expect_error(.Call("_Quorvane_predict_forest", restored, matrix(0.5, 1, 2),
                     matrix(0L, 0, 2), 1L, PACKAGE = "Quorvane"),
               "forest no longer holds its trees", fixed = TRUE)
  expect_error(.Call("_Quorvane_predict_forest", list(), matrix(0.5, 1, 2), matrix(0L, 0, 2),
                     1L, PACKAGE = "Quorvane"),
               "forest must be trees read by _Quorvane_read_forest", fixed = TRUE)
  # A leaf-only ensemble needs no modifier: zero-row matrices give its value at each row.
  expect_identical(.Call("_Quorvane_predict_forest", forest, matrix(0, 0, 2), matrix(0L, 0, 2),
                         2L, PACKAGE = "Quorvane"), array(1, c(1, 2, 1)))
})

test_that("predict() and the posterior generics give the same draws on any number of threads", {
  fit <- forest_fit()$fit
  new <- forest_fit()$data[rep(1:40, 10), ]
  new$z1[3] <- NA
  one <- predict(fit, new, summary = FALSE, threads = 1)
  expect_identical(predict(fit, new, summary = FALSE, threads = 3), one)
  expect_true(all(is.na(one[, 3])) && !anyNA(one[, -3]))
  expect_identical(posterior_epred(fit, newdata = new, threads = 2), one)
  expect_identical(predict(fit, new, type = "coefficients", interval = "credible", threads = 2),
                   predict(fit, new, type = "coefficients", interval = "credible"))
  # NULL takes the fit's setting (here as if the fit had been made with it), which is
  # checked like the argument; an edited setting is refused by the fit's checksum.
  for (f in list(function(...) predict(fit, new, ...),
                 function(...) posterior_predict(fit, newdata = new, ...))) {
    expect_error(f(threads = 0), "threads must be a single whole number >= 1, not 0", fixed = TRUE)
    expect_error(f(threads = "2"), "threads must be a single whole number >= 1", fixed = TRUE)
  }
  odd <- fit
  odd$threads <- 2.5
  expect_error(predict(odd, new), "the fit's 'threads' no longer match", fixed = TRUE)
  expect_error(predict(Quorvane:::seal_fit(odd), new),
               "threads must be a single whole number >= 1, not 2.5", fixed = TRUE)
  fit$threads <- 2L
  expect_identical(predict(Quorvane:::seal_fit(fit), new, summary = FALSE), one)
  # More threads than cores are lowered to the cores, as tarvel() lowers them.
  cores <- as.integer(parallelly::availableCores())
  expect_message(many <- predict(forest_fit()$fit, new, summary = FALSE, threads = 1e6),
                 paste0("predict: 1000000 threads asked for, but ", cores, " cores are ",
                        "available; using ", cores), fixed = TRUE)
  expect_identical(many, one)
})

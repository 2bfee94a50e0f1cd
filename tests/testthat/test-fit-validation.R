# The checks that run before any sampling: their console lines and exact messages.

d <- small_data(N = 10, p = 1, R_cont = 2)
base <- list(Y = d$Y, X = d$X, Z_cont = d$Z_cont)

expect_refusal <- function(changes, lines, message, routine = fit_ind, start = base) {
  res <- output_and_error(do.call(routine, modifyList(start, changes)))
  expect_identical(res$error, message)
  expect_identical(res$lines, lines)
}

test_that("training and outcome checks print their lines and stop", {
  cases <- list(
    list(list(Z_cont = d$Z_cont[, 1:9]),
         c("Z_cont_train has 9 rows", "X_train has 10 rows"),
         "Z_cont_train and X_train must have same number of rows!"),
    list(list(Z_cont = matrix(0), Z_cat = matrix(0:7, 1)),
         c("Z_cat_train has 8 rows", "X_train has 10 rows"),
         "Z_cat_train and X_train must have same number of rows!"),
    list(list(Z_cat = matrix(0:9, 1), Z_cont = d$Z_cont[, 1:9]),
         c("Z_cont_train has 9 rows", "Z_cat_train has 10 rows", "X_train has 10 rows"),
         "Z_cont_train, Z_cat_train, and X_train must have same number of rows!"),
    list(list(Z_cont = matrix(0)),
         c("Z_cont_train has 1 rows", "Z_cat_train has 1 rows"),
         "No continuous or categorical modifiers are available!"),
    list(list(Y = d$Y[-1]), character(),
         "Number of observations in Y_train does not match number of rows in matrix of training X's")
  )
  for (case in cases) expect_refusal(case[[1]], case[[2]], case[[3]])
})

test_that("testing data must agree with the training data", {
  Xt <- matrix(1, 1, 4)
  cases <- list(
    list(list(X_test = matrix(1, 2, 4)), "X_train has 1 columns  X_test has 2 columns",
         "must have same number of covariates in training and testing data!"),
    list(list(X_test = Xt, Z_cont_test = matrix(0.5, 3, 4)),
         "Z_cont_train has 2 columnsZ_cont_test has 3 columns",
         "must have same number of continuous modifiers in training and testing data!"),
    list(list(X_test = Xt, Z_cont_test = matrix(0.5, 2, 5)),
         c("Z_cont_test has 5 rows", "X_test has 4 rows"),
         "Z_cont_test and X_test must have same number of rows!"),
    list(list(X_test = Xt, Z_cont_test = matrix(0.5, 2, 4), Z_cat_test = matrix(0L, 2, 4)),
         "Z_cat_train has 0 columnsZ_cat_test has 2 columns",
         "must have same number of categorical modifiers in training and testing data!")
  )
  for (case in cases) expect_refusal(case[[1]], case[[2]], case[[3]])
  with_cat <- modifyList(base, list(Z_cat = matrix(rep(0:1, 5), 1), X_test = Xt,
                                    Z_cont_test = matrix(0.5, 2, 4)))
  expect_refusal(list(Z_cat_test = matrix(0L, 1, 3)),
                 c("Z_cat_test has 3 rows", "X_test has 4 rows"),
                 "Z_cat_test and X_test must have same number of rows!", start = with_cat)
})

test_that("testing data lacking a kind of modifier the training data has is refused", {
  expect_refusal(list(X_test = matrix(1, 1, 4)), character(),
                 paste("Z_cont_test must supply the continuous modifiers of the testing data:",
                       "the training data have 2 of them, so it needs 4 rows (one per testing",
                       "observation) and 2 columns, but has 1 rows and 1 columns"))
  with_cat <- modifyList(base, list(Z_cat = matrix(rep(0:1, 5), 1)))
  expect_refusal(list(X_test = matrix(1, 1, 4), Z_cont_test = matrix(0.5, 2, 4)), character(),
                 paste("Z_cat_test must supply the categorical modifiers of the testing data:",
                       "the training data have 1 of them, so it needs 4 rows (one per testing",
                       "observation) and 1 columns, but has 1 rows and 1 columns"),
                 start = with_cat)
})

test_that("cutpoint lists are checked after the dimension lines", {
  dims <- c(" p = 1 R_cont = 2 R_cat = 0", "N_train = 10 n_train = 10", "N_test = 0")
  expect_refusal(list(verbose = TRUE, cutpoints_list = list(c(0.2, 0.5))),
                 c(dims, "R_cont = 2  cutpoints_list.size() = 1", "  unif_cuts.size() = 2"),
                 "cutpoints_list & unif_cuts needs to have length R_cont!")
  three <- modifyList(base, list(Z_cont = rbind(d$Z_cont, d$Z_cont[1, ])))
  expect_refusal(list(unif_cuts = c(TRUE, FALSE, FALSE),
                      cutpoints_list = list(NULL, c(0.5, 0.5), 0.3)),
                 "Only 1 cutpoints supplied for variable Z_cont[,3]",
                 "[parse_cutpoints]: Not enough cutpoints supplied!", start = three)
  expect_refusal(list(unif_cuts = c(FALSE, TRUE), cutpoints_list = list(c(0.1, NaN), NULL)),
                 character(), "cutpoints_list[[1]] holds NA or NaN; cutpoints must be numbers")
})

test_that("without a cutpoint list every continuous modifier needs uniform cutpoints", {
  expect_refusal(list(unif_cuts = TRUE), character(),
                 "unif_cuts must have one entry per continuous modifier (R_cont = 2) but has 1")
  expect_refusal(list(unif_cuts = c(TRUE, FALSE)), character(),
                 paste("unif_cuts is FALSE for Z_cont[,2] but no cutpoints_list was given:",
                       "supply its cutpoints or set unif_cuts to TRUE"))
})

test_that("level lists and graphs are checked with their lines", {
  cat_only <- list(Y = d$Y, X = d$X, Z_cont = matrix(0), Z_cat = matrix(rep(0:4, 2), 1))
  cases <- list(
    list(list(cat_levels_list = NULL), character(), "Must provide list of categorical levels"),
    list(list(cat_levels_list = list(0:4, 0:1)), "R_cat = 1cat_levels_list.size() = 2",
         "cat_levels_list must have size equal to R_cat!"),
    list(list(edge_mat_list = list(NULL, NULL)),
         "[parse_graphs]: detected 1 categorical variables edge_mat_list has length 2",
         "edge_mat_list must have length equal to R_cat!"),
    list(list(edge_mat_list = list(matrix(0, 2, 4)), graph_split = TRUE), character(),
         paste("[parse_edge_mat]: The matrix edge_mat must have 2 columns (unweighted graph)",
               "or 3 columns (weighted graph)")),
    list(list(edge_mat_list = list(cbind(0:3, 1:4)), graph_split = logical(0)), character(),
         "Index out of bounds: [index=0; extent=0]."),
    list(list(edge_mat_list = list(cbind(c(0, NA), 1:2)), graph_split = TRUE), character(),
         "edge_mat_list holds an edge matrix whose row 2 has a missing vertex")
  )
  for (case in cases) {
    changes <- case[[1]]
    if (!"cat_levels_list" %in% names(changes)) changes$cat_levels_list <- list(0:4)
    res <- output_and_error(do.call(fit_ind, modifyList(cat_only, changes, keep.null = TRUE)))
    expect_identical(res$error, case[[3]])
    expect_identical(res$lines, case[[2]])
  }
})

test_that("level codes the stored trees cannot record are refused", {
  cat_only <- list(Y = d$Y, X = d$X, Z_cont = matrix(0), Z_cat = matrix(rep(0:4, 2), 1))
  cases <- list(
    list(c(0L, 1L, -1L), "-1", 3, 3),
    list(c(0L, 4L, 1L), "4", 3, 3),     # K = 3 stores codes 0..3
    list(c(0:3, 8L), "8", 5, 7),        # K = 5 stores codes 0..7
    list(c(0L, NA, 2L), "NA", 3, 3)
  )
  for (case in cases) {
    res <- output_and_error(do.call(fit_ind, c(cat_only, list(cat_levels_list = list(case[[1]])))))
    expect_identical(res$error, paste0(
      "cat_levels_list[[1]] holds the level code ", case[[2]], ", which stored trees cannot ",
      "record: with ", case[[3]], " levels listed, codes must lie in 0..", case[[4]]))
  }
})

test_that("subjects must match the observations", {
  cases <- list(
    list(list(subj_id = 0:8), "subj_id must have one entry per training observation (N = 10) but has 9"),
    list(list(subj_id = c(0:8, 10L)),
         "subj_id of observation 9 (0-based) is 10; subject indices must lie in 0..9 (n = 10 subjects, the length of ni)"),
    list(list(subj_id = c(-1L, 1:9)),
         "subj_id of observation 0 (0-based) is -1; subject indices must lie in 0..9 (n = 10 subjects, the length of ni)"),
    list(list(subj_id = rep(0:4, each = 2), ni = c(2L, 2L, 2L, 2L, 1L)),
         "ni disagrees with subj_id: ni gives subject 4 (0-based) 1 observations, subj_id gives it 2")
  )
  for (case in cases) expect_refusal(case[[1]], character(), case[[2]])
})

test_that("non-finite outcomes and covariates are refused naming the observation", {
  y <- d$Y; y[4] <- NA
  x <- rbind(1, seq_len(10)); x[2, 7] <- Inf
  xt <- matrix(1, 2, 3); xt[1, 2] <- NaN
  two <- list(Y = d$Y, X = x, Z_cont = d$Z_cont)
  expect_refusal(list(Y = y), character(),
                 "Y_train must hold finite values, but observation 3 (0-based) is NA")
  expect_refusal(list(), character(), paste("X_train must hold finite values, but observation 6",
                                            "(0-based), covariate column 2 is Inf"), start = two)
  two$X[2, 7] <- 0
  expect_refusal(list(X_test = xt, Z_cont_test = matrix(0.5, 2, 3)), character(),
                 paste("X_test must hold finite values, but observation 1 (0-based),",
                       "covariate column 1 is NaN"), start = two)
})

test_that("chain settings outside what the chain is defined for are refused", {
  cases <- list(
    list(list(M = 0L), "M must be at least 1 (got 0)"),
    list(list(nd = 0L), "nd must be at least 1 (got 0)"),
    list(list(burn = -1L), "burn must be at least 0 (got -1)"),
    list(list(thin = 0L), "thin must be at least 1 (got 0)"),
    list(list(print_every = 0L, verbose = TRUE),
         "print_every must be at least 1 when verbose is TRUE (got 0)"),
    list(list(nd = .Machine$integer.max, thin = 2L),
         "burn + (nd - 1) * thin + 1 = 4294967313 iterations is more than a fit can count"),
    list(list(Y = 1, X = matrix(1), Z_cont = matrix(0.5, 2, 1)),
         "at least 2 training observations are needed (N = 1)")
  )
  for (case in cases) {
    res <- output_and_error(do.call(fit_ind, modifyList(base, case[[1]])))
    expect_identical(res$error, case[[2]])
  }
  for (rho in list(0, 1, -0.2, NaN)) {
    res <- output_and_error(do.call(fit_cs, c(base, list(rho_init = rho))))
    expect_identical(res$error, paste0("rho_init must lie strictly between 0 and 1 (got ",
                                       format(rho), ")"))
  }
})

test_that("conversion errors come before any output and refusals draw nothing", {
  res <- output_and_error(do.call(fit_ind, modifyList(base, list(M = c(5L, 5L), verbose = TRUE))))
  expect_identical(res$error, "Expecting a single value: [extent=2].")
  expect_identical(res$lines, character())
  # unused arguments are converted all the same
  a <- tarvel_args(Y = d$Y, X = d$X, Z_cont = d$Z_cont)
  a[[15]] <- list(1L)  # reserved_int
  expect_error(call_routine("_Quorvane_tarvel_ind_fit", a),
               "Not compatible with requested type: [type=list; target=integer].", fixed = TRUE)
  set.seed(3)
  before <- .Random.seed
  output_and_error(do.call(fit_ind, modifyList(base, list(thin = 0L))))
  expect_identical(.Random.seed, before)
})

test_that("inputs the checks let through are fitted", {
  short <- list(M = 2L, nd = 2L, burn = 1L)
  cat_only <- list(Y = d$Y, X = d$X, Z_cont = matrix(0), Z_cat = matrix(rep(0:4, 2), 1),
                   cat_levels_list = list(0:4))
  passing <- list(
    # a one-element X_test means no testing data: its modifier matrices are not examined
    c(base, list(X_test = matrix(0), Z_cont_test = matrix(1, 5, 5))),
    # uniform cutpoints everywhere: list elements are never read, so NULL is fine
    c(base, list(cutpoints_list = list(NULL, NULL))),
    # two equal cutpoints pass the count check and make a one-element set
    c(base, list(unif_cuts = c(FALSE, TRUE), cutpoints_list = list(c(0.5, 0.5), NULL))),
    # graph_split FALSE: the edge matrix is not read, however malformed
    c(cat_only, list(edge_mat_list = list(matrix(0, 1, 7)), graph_split = FALSE)),
    # without graphs a short graph_split is never consulted
    c(cat_only, list(graph_split = logical(0))),
    # the largest code the hex encoding of 5 listed levels can hold
    modifyList(cat_only, list(cat_levels_list = list(c(0:3, 7L))))
  )
  for (args in passing) {
    res <- do.call(fit_ind, c(args, short))
    expect_identical(dim(res$sigma), c(3L, 1L))  # burn + (nd - 1) * thin + 1
  }
})

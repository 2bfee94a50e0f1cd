# Fixed-seed results of the independent-error fit and of prediction, pinned by digests of the
# whole result list together with R's generator state afterwards. Any change of a draw, of
# the order of draws, of a floating-point sum's order or of a tree string changes a digest:
# reworks of the sampler's and prediction's internals must leave every one of them as it is.
# The digests were recorded on this project's reference platform (Debian's R and BLAS).

skip_if_not_installed("digest")

d <- small_data(N = 60, p = 2, R_cont = 2, seed = 21)
test_idx <- 1:9
second_cat <- matrix(as.integer((seq_len(60) * 7) %% 5), 1)
base <- list(Y = d$Y, X = d$X, Z_cont = d$Z_cont, Z_cat = d$Z_cat, M = 6L, nd = 8L,
             burn = 8L, save_trees = TRUE)
testing <- list(X_test = d$X[, test_idx], Z_cont_test = d$Z_cont[, test_idx],
                Z_cat_test = d$Z_cat[, test_idx, drop = FALSE])
two_cats <- rbind(d$Z_cat, second_cat)

cases <- list(
  list(name = "training data only", args = list()),
  list(name = "testing data", args = testing),
  list(name = "sparse", args = list(sparse = TRUE, a_u = 0.7, b_u = 2)),
  list(name = "graph splits", args = list(edge_mat_list = list(cbind(0:2, 1:3)),
                                          graph_split = TRUE)),
  list(name = "random combinations", args = list(rc_split = TRUE, prob_rc = 0.4)),
  list(name = "cutpoint sets", args = list(unif_cuts = c(FALSE, TRUE),
                                           cutpoints_list = list(seq(0.1, 0.9, by = 0.1),
                                                                 c(0.25, 0.5, 0.75)))),
  list(name = "no categorical modifiers", args = list(Z_cat = matrix(0L))),
  list(name = "no continuous modifiers", args = list(Z_cont = matrix(0))),
  list(name = "everything, thinned, means only",
       args = c(list(X_test = d$X[, test_idx], Z_cont_test = d$Z_cont[, test_idx],
                     Z_cat_test = two_cats[, test_idx], Z_cat = two_cats,
                     edge_mat_list = list(cbind(c(0, 1, 2, 0), c(1, 2, 3, 3),
                                                c(1, 0.5, 2, 1)),
                                          cbind(0:3, 1:4)),
                     graph_split = c(TRUE, FALSE), rc_split = TRUE, prob_rc = 0.2,
                     sparse = TRUE, thin = 2L, save_samples = FALSE)))
)

expected <- c(
  "training data only" = "72f93f5e1a1494860db54e705acbd66a",
  "testing data" = "293d19d63f943b9b4d10a63ba64fc077",
  "sparse" = "c6aacf0634c43f4a61bbeb7cda634e03",
  "graph splits" = "a95b3fa59c524ef1e7c5b7f0dcf65e05",
  "random combinations" = "4b9f5f9daa1e0811054732da0ac8f39a",
  "cutpoint sets" = "602b2f3d090a6307e6f1e7449e127705",
  "no categorical modifiers" = "a4b3949fa10399e70432fe270005eec3",
  "no continuous modifiers" = "c0839c1faceb912dca2248241eb1349a",
  "everything, thinned, means only" = "8ebf89a73b756bac3416e5a55517be9d"
)
expected_predict <- "baaa23d31c6283437822d22ce177abe3"

fit_case <- function(case) {
  set.seed(2024)
  do.call(fit_ind, modifyList(base, case$args))
}

test_that("independent-error fits reproduce their recorded digests", {
  for (case in cases) {
    result <- fit_case(case)
    expect_identical(digest::digest(list(result, .Random.seed)), expected[[case$name]],
                     label = case$name)
  }
})

# Subjects of four observations: under compound symmetry the per-subject residual sums span
# several leaves, and under independent errors a subject's sum of squares does too.
subjects <- list(subj_id = rep(0:14, each = 4), ni = rep(4L, 15))
grouped_cases <- list(
  list(name = "compound symmetry", fit = fit_cs, args = list()),
  list(name = "compound symmetry, testing data, sparse", fit = fit_cs,
       args = c(testing, list(sparse = TRUE))),
  list(name = "independent errors, subjects of four", fit = fit_ind, args = list())
)
expected_grouped <- c(
  "compound symmetry" = "8e0a574c243242a944a7d3aed519a304",
  "compound symmetry, testing data, sparse" = "1f74ec330807637c4497b8f75b91a817",
  "independent errors, subjects of four" = "3de12e3585d1adfae5bdb858bb41adc3"
)

# Each case fitted from seed 2024 by fit with the arguments start, changed by the case's.
expect_digests <- function(cases, expected, start, fit = NULL) {
  for (case in cases) {
    set.seed(2024)
    result <- do.call(if (is.null(fit)) case$fit else fit, modifyList(start, case$args))
    expect_identical(digest::digest(list(result, .Random.seed)), expected[[case$name]],
                     label = case$name)
  }
}

test_that("fits with subjects of several observations reproduce their recorded digests", {
  expect_digests(grouped_cases, expected_grouped, c(base, subjects))
})

test_that("prediction from stored trees reproduces its recorded digest", {
  fit <- fit_case(cases[[9]])
  set.seed(5)
  N_new <- 25
  Z_cont_new <- matrix(runif(2 * N_new), 2)
  Z_cat_new <- rbind(sample(0:3, N_new, replace = TRUE), sample(0:4, N_new, replace = TRUE))
  both <- predict_tarvel(fit$trees, 2L, 6L, Z_cont_new, Z_cat_new)
  # A level no rule has seen cannot be routed: those coefficients are NaN, with diagnostics.
  Z_cat_new[1, 3] <- 9L
  unseen_lines <- capture.output(unseen <- predict_tarvel(fit$trees, 2L, 6L, Z_cont_new,
                                                          Z_cat_new))
  expect_true(anyNA(unseen[, 3, 1]) && !anyNA(unseen[, -3, ]) && !anyNA(both))
  cont_only <- predict_tarvel(fit_case(cases[[7]])$trees, 2L, 6L, Z_cont_new)
  # Enough observations to fill many blocks of any routing scheme.
  N_many <- 3000
  many <- predict_tarvel(fit$trees, 2L, 6L, matrix(runif(2 * N_many), 2),
                         rbind(sample(0:3, N_many, replace = TRUE),
                               sample(0:4, N_many, replace = TRUE)))
  expect_identical(digest::digest(list(both, unseen, unseen_lines, cont_only, many)),
                   expected_predict)
})

# The extended sampler (scale, exchange and change moves, warm start) over the same paths:
# single-observation subjects (with and without testing data, and a count of observations
# that is not a multiple of the widths the passes work in), subjects of four, and compound
# symmetry.
extended <- list(scale_moves = TRUE, tree_moves = TRUE, warm_start = 2L)
odd <- small_data(N = 59, p = 2, R_cont = 2, seed = 22)
extended_cases <- list(
  list(name = "single observations", args = list()),
  list(name = "single observations, testing data", args = testing),
  list(name = "59 observations",
       args = list(Y = odd$Y, X = odd$X, Z_cont = odd$Z_cont, Z_cat = odd$Z_cat)),
  list(name = "subjects of four", args = subjects),
  list(name = "compound symmetry", args = c(subjects, list(errors = "compound")))
)
expected_extended <- c(
  "single observations" = "852415e61e4c84c042b246602229b7a0",
  "single observations, testing data" = "46c481082eb6d1c82d721fcd935a785d",
  "59 observations" = "8421926d4a7eff18f5dc8679b00c9565",
  "subjects of four" = "ae4a5d8b09c078521767c780a8eb3190",
  "compound symmetry" = "886b3a28804d49875b19a7c5a5e11c6c"
)

test_that("extended-sampler fits reproduce their recorded digests", {
  expect_digests(extended_cases, expected_extended, c(base, list(settings = extended)), fit_ext)
})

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
  "training data only" = "a38c58f00e7bcfae61ef7f4414757e5f",
  "testing data" = "0fef2515e2a103bc097510c64261e6ea",
  "sparse" = "1f920959d093b096af856e302c77d3e2",
  "graph splits" = "df5fc0e4caab85d08ff365de2d43459f",
  "random combinations" = "c2554413ea27bcfc235dfc4d6e074b7e",
  "cutpoint sets" = "83f639714601326825f2bbb27a787fb6",
  "no categorical modifiers" = "84448b4c85c7a2f7d53039e0f2d91488",
  "no continuous modifiers" = "f421ada738d9ac54aaeb22a9a667562e",
  "everything, thinned, means only" = "bec65159d2e0e494615e51e176ca902c"
)
expected_predict <- "58e5b991e3eaa3ae61cadb8b6956c91f"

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

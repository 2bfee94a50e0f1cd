# Calls of the two fit routines with their positional argument lists built from named
# settings. Data matrices are given in the routines' layout: one column per observation.

tarvel_args <- function(Y, X, Z_cont = matrix(0), Z_cat = matrix(0L),
                        subj_id = seq_along(Y) - 1L, ni = rep(1L, length(Y)),
                        X_test = matrix(0), Z_cont_test = matrix(0), Z_cat_test = matrix(0L),
                        unif_cuts = rep(TRUE, max(n_rows(Z_cont), 1L)), cutpoints_list = NULL,
                        cat_levels_list = levels_of(Z_cat), edge_mat_list = NULL,
                        graph_split = rep(FALSE, max(n_rows(Z_cat), 1L)), rc_split = FALSE,
                        prob_rc = 0, sparse = FALSE, a_u = 0.5, b_u = 1,
                        sigma_lambda = 1, sigma_nu = 3, M = 10L, nd = 20L, burn = 20L,
                        thin = 1L, save_samples = TRUE, save_trees = FALSE,
                        verbose = FALSE, print_every = 100L) {
  list(Y, subj_id, ni, X, Z_cont, Z_cat, X_test, Z_cont_test, Z_cat_test, unif_cuts,
       cutpoints_list, cat_levels_list, edge_mat_list, graph_split, 0L, rc_split, prob_rc,
       0, 0, sparse, a_u, b_u, 0, 0, sigma_lambda, sigma_nu, M, nd, burn, thin,
       save_samples, save_trees, verbose, print_every)
}

# Rows of a modifier matrix; a one-element placeholder has none.
n_rows <- function(Z) if (length(Z) >= 2) nrow(Z) else 0L

# The observed levels of every categorical modifier, or NULL without any.
levels_of <- function(Z_cat) {
  if (n_rows(Z_cat) == 0) return(NULL)
  lapply(seq_len(nrow(Z_cat)), function(k) sort(unique(as.integer(Z_cat[k, ]))))
}

call_routine <- function(name, args) {
  do.call(.Call, c(list(name), args, list(PACKAGE = "Quorvane")))
}

fit_ind <- function(...) call_routine("_Quorvane_tarvel_ind_fit", tarvel_args(...))

fit_cs <- function(..., rho_init = 0.5) {
  a <- tarvel_args(...)
  call_routine("_Quorvane_tarvel_cs_fit", c(a[1], list(rho_init), a[-1]))
}

predict_tarvel <- function(trees, p, M, Z_cont = matrix(0), Z_cat = matrix(0L),
                           verbose = FALSE) {
  .Call("_Quorvane_predict_tarvel", trees, p, M, Z_cont, Z_cat, verbose, PACKAGE = "Quorvane")
}

# Runs expr, returning the console lines it printed and the error it raised (or NULL).
output_and_error <- function(expr) {
  err <- NULL
  lines <- utils::capture.output(err <- tryCatch({
    expr
    NULL
  }, error = identity))
  list(lines = lines, error = if (is.null(err)) NULL else conditionMessage(err))
}

# A small data set: p covariates (an intercept row first), R_cont continuous modifiers on
# (0, 1) and one categorical modifier with 4 levels.
small_data <- function(N = 40, p = 2, R_cont = 2, seed = 1) {
  set.seed(seed)
  X <- rbind(rep(1, N), matrix(rnorm((p - 1) * N), p - 1, N))
  Z_cont <- matrix(runif(R_cont * N), R_cont)
  Z_cat <- matrix(sample(0:3, N, replace = TRUE), 1)
  Y <- as.numeric(X[1, ] * (Z_cont[1, ] > 0.5) + 0.3 * rnorm(N))
  list(Y = Y, X = X, Z_cont = Z_cont, Z_cat = Z_cat)
}

# The extended fit routine: the compound-symmetry argument list, the error structure and
# the named list of further settings.
fit_ext <- function(..., errors = "independent", settings = list(), rho_init = 0.5) {
  a <- tarvel_args(...)
  call_routine("_Quorvane_tarvel_fit_ext", c(a[1], list(rho_init), a[-1],
                                             list(errors, settings)))
}

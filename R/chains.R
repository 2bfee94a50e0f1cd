# Running the chains: the argument list of the native fit routines, one chain per call,
# several chains through future.apply so that the user's future::plan() decides where
# they run.

# Everything a chain needs, as plain data that can travel to another R process.
chain_input <- function(y_std, x_std, zmat, subject, enc, settings, errors) {
  # Independent errors do not look at subjects: every observation is its own.
  if (is.null(subject) || errors != "compound") {
    subj_id <- seq_along(y_std) - 1L
    ni <- rep(1L, length(y_std))
  } else {
    subj_id <- as.integer(subject) - 1L
    ni <- tabulate(as.integer(subject), nlevels(subject))
  }
  R_cat <- length(enc$cat$names)
  has_graph <- !vapply(enc$cat$graphs, is.null, logical(1))
  edge_list <- NULL
  if (any(has_graph)) {
    edge_list <- lapply(enc$cat$graphs, function(g) if (is.null(g)) matrix(0, 0, 2) else g)
  }
  args <- list(
    y_std, subj_id, as.integer(ni), t(x_std), zmat$z_cont, zmat$z_cat,
    matrix(0, 1, 1), matrix(0, 1, 1), matrix(0L, 1, 1),
    as.logical(enc$cont$unif),
    if (length(enc$cont$names)) enc$cont$cutpoints,
    if (R_cat) lapply(enc$cat$levels, function(l) seq_along(l) - 1L),
    edge_list, as.logical(has_graph),
    0L, settings$oblique, settings$prob_rc, 0, 0,
    settings$sparse, settings$a_u, settings$b_u, numeric(0), numeric(0),
    settings$sigma_lambda, settings$sigma_nu,
    settings$trees, settings$draws, settings$burn, settings$thin,
    settings$keep_draws, TRUE, settings$verbose, settings$print_every)
  list(args = args, errors = errors, rho_init = settings$rho_init)
}

# One chain: the native fit, reduced to what the fitted object keeps (coefficients are
# rescaled later, once the draws of every chain are in).
run_chain <- function(input, chain, verbose) {
  if (verbose) message("Chain ", chain)
  start <- proc.time()[["elapsed"]]
  res <- if (input$errors == "compound") {
    do.call(.Call, c(list("_Quorvane_tarvel_cs_fit", input$args[[1L]], input$rho_init),
                     input$args[-1L], PACKAGE = "Quorvane"))
  } else {
    do.call(.Call, c(list("_Quorvane_tarvel_ind_fit"), input$args, PACKAGE = "Quorvane"))
  }
  # [[ ]] rather than $: "beta_train" must not match "beta_train_mean" when absent.
  list(chain = chain, seconds = proc.time()[["elapsed"]] - start,
       sigma = as.numeric(res[["sigma"]]), rho = as.numeric(res[["rho"]]),
       tau = as.numeric(res[["tau"]]), c2 = as.numeric(res[["c2"]]),
       lambda = res[["lambda"]], var_count = res[["var_count"]], theta = res[["theta"]],
       total_accept = res[["total_accept"]], trees = res[["trees"]],
       coef_mean = res[["beta_train_mean"]], coef_draws = res[["beta_train"]])
}

run_chains <- function(input, chains, verbose) {
  if (chains == 1L) return(list(run_chain(input, 1L, verbose)))
  future.apply::future_lapply(seq_len(chains), function(k) run_chain(input, k, verbose),
                              future.seed = TRUE, future.packages = "Quorvane")
}

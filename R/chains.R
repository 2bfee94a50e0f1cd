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
  total <- settings$burn + (settings$draws - 1L) * settings$thin + 1L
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
  list(args = args, errors = errors, rho_init = settings$rho_init,
       scale_moves = identical(settings$sampler, "extended"),
       slab_moves = identical(settings$sampler, "extended") && isTRUE(settings$slab_moves),
       slab_exchange = identical(settings$sampler, "extended") && isTRUE(settings$slab_exchange),
       warm_start = settings$warm_start %||% 0L,
       tree_moves = identical(settings$sampler, "extended"),
       lean = identical(settings$sampler, "extended"),
       slice_rho = identical(settings$sampler, "extended"),
       temper = settings$temper %||% 0L,
       ridge_moves = isTRUE(settings$ridge_moves),
       pair_moves = as.integer(settings$pair_moves %||% 0L),
       cut_moves = settings$cut_moves %||% 0,
       tree_updates = as.integer(settings$tree_updates %||% 1L),
       exchange_moves = as.numeric(settings$exchange_moves %||% 0),
       tree_base = settings$base %||% default_base,
       tree_power = settings$power %||% default_power,
       iterations = total, progress_every = max(1L, total %/% 100L), monitor = monitor_input(zmat, length(y_std), ncol(x_std), settings$trees))
}

# One chain: the native fit, reduced to what the fitted object keeps (coefficients are
# rescaled later, once the draws of every chain are in). Besides the traces and the trees,
# each chain keeps the draws of the monitored quantities: every coefficient function
# averaged over the monitored observations and evaluated at a few of them.
run_chain <- function(input, chain, progress = NULL) {
  start <- proc.time()[["elapsed"]]
  settings <- list(progress = if (!is.null(progress)) progress_hook(progress, chain, start),
                   progress_every = input$progress_every,
                   scale_moves = isTRUE(input$scale_moves),
                   slab_moves = isTRUE(input$slab_moves),
                   slab_exchange = isTRUE(input$slab_exchange),
                   warm_start = as.integer(input$warm_start %||% 0L),
                   tree_moves = isTRUE(input$tree_moves),
                   lean = isTRUE(input$lean),
                   slice_rho = isTRUE(input$slice_rho),
                   temper = as.integer(input$temper %||% 0L),
                   ridge_moves = isTRUE(input$ridge_moves),
                   pair_moves = as.integer(input$pair_moves %||% 0L),
                   cut_moves = as.numeric(input$cut_moves %||% 0),
                   tree_updates = as.integer(input$tree_updates %||% 1L),
                   exchange_moves = as.numeric(input$exchange_moves %||% 0),
                   tree_base = as.numeric(input$tree_base %||% default_base),
                   tree_power = as.numeric(input$tree_power %||% default_power),
                   threads = input$threads %||% 1L,
                   # Benchmarks (bench/scale.R) time the passes over the observations.
                   time_passes = isTRUE(getOption("quorvane.time_passes")))
  settings <- c(settings, input$latent, input$variance)
  if (!is.null(input$linear_basis)) settings$linear_basis <- as.numeric(input$linear_basis)
  res <- do.call(.Call, c(list("_Quorvane_tarvel_fit_ext", input$args[[1L]],
                               input$rho_init %||% 0.5),
                          input$args[-1L], list(input$errors, settings),
                          PACKAGE = "Quorvane"))
  # [[ ]] rather than $: "beta_train" must not match "beta_train_mean" when absent.
  beta <- res[["beta_train"]]
  seconds <- proc.time()[["elapsed"]] - start
  if (!is.null(res[["pass_seconds"]])) {
    attr(seconds, "passes") <- rbind(seconds = res[["pass_seconds"]], count = res[["pass_count"]])
  }
  out <- list(chain = chain, seconds = seconds,
       sigma = as.numeric(res[["sigma"]]), rho = as.numeric(res[["rho"]]),
       tau = as.numeric(res[["tau"]]), c2 = as.numeric(res[["c2"]]),
       lambda = res[["lambda"]], var_count = res[["var_count"]], theta = res[["theta"]],
       total_accept = res[["total_accept"]], trees = res[["trees"]],
       coef_mean = res[["beta_train_mean"]], coef_draws = beta, linear = res[["linear"]],
       monitor = monitor_draws(input$monitor, beta, res[["trees"]], res[["linear"]]))
  # Only a fit with a model of the error variance has its trees (NULL adds nothing).
  out$variance_trees <- res[["variance_trees"]]
  out$variance_count <- res[["variance_count"]]
  out
}

run_chains <- function(input, chains, verbose) {
  if (chains > 1L) suggest_parallel_plan(chains)
  with_chain_progress(verbose, chains, input, function(progress) {
    if (chains == 1L) return(list(run_chain(input, 1L, progress)))
    # An interrupt ends the chains still running on workers (interrupts.R).
    future_chains(chains, function(k) run_chain(input, k, progress))
  })
}

# Said once per session: chains run one after the other unless a parallel plan is set.
suggest_parallel_plan <- function(chains) {
  if (!inherits(future::plan(), "sequential") || isTRUE(session_state$told_plan)) return()
  session_state$told_plan <- TRUE
  message("tarvel: the ", chains, " chains run one after the other. To run them in ",
          "parallel, set a plan first, e.g. future::plan(future::multisession, workers = ",
          chains, "); results stay reproducible with set.seed(). (Said once per session.)")
}

session_state <- new.env(parent = emptyenv())

# Threads per chain: `threads`, unless the chains that run at once on this machine (the
# plan's workers, at most `chains`; one chain runs in this R process) times `threads` would
# exceed its cores. Then each chain gets the cores' fair share (at least one), with a message:
# the draws do not depend on the number of threads, so capping changes the time only. Plans
# whose workers may be other machines (cluster plans naming hosts, schedulers) are not
# checked against this machine's cores.
chain_threads <- function(threads, chains) {
  threads <- check_whole(threads, "threads", 1)
  if (threads == 1L) return(threads)
  plan <- future::plan()
  at_once <- 1L
  if (chains > 1L && !inherits(plan, "uniprocess")) {
    if (!workers_on_this_machine(plan)) return(threads)
    at_once <- as.integer(min(chains, future::nbrOfWorkers()))
  }
  cores <- max(1L, as.integer(parallelly::availableCores()))
  if (threads * at_once <= cores) return(threads)
  capped <- as.integer(max(1L, cores %/% at_once))
  message("tarvel: ", threads, " threads per chain with ", at_once, " chain",
          if (at_once > 1L) "s", " at once would need ", threads * at_once, " cores, but ",
          cores, " are available; using ", capped, " thread", if (capped > 1L) "s",
          " per chain (the results are the same for any number of threads)")
  capped
}

workers_on_this_machine <- function(plan) {
  if (inherits(plan, c("multicore", "multisession"))) return(TRUE)
  if (!inherits(plan, "cluster")) return(FALSE)
  workers <- tryCatch(eval(formals(plan)$workers), error = function(e) NULL)
  is.numeric(workers) ||
    (is.character(workers) && all(workers %in% c("localhost", "127.0.0.1",
                                                 Sys.info()[["nodename"]])))
}

# Stopping a fit whose chains run on future workers. An interrupt (Ctrl-C, Esc) stops the
# R session that waits for the chains, but a worker process keeps running its chain until
# the chain ends, and the next fit waits for it. So every chain records the process it
# runs in while it runs, and when the chains end abnormally (an interrupt or an error)
# the processes still running a chain of this fit are ended and the workers of the plan
# are started anew; a chain that a worker starts only after that (the worker was still
# starting up) finds the fit cancelled and returns at once.

# Runs chain(k) for k = 1..chains through future.apply, cancelling the chains still
# running on workers when the call does not return normally.
future_chains <- function(chains, chain) {
  dir <- tempfile("quorvane-chains-")
  dir.create(dir, showWarnings = FALSE)
  finished <- FALSE
  # A cancelled fit leaves its directory (in the session's temporary directory) for
  # chains that start late to find.
  on.exit(if (finished) unlink(dir, recursive = TRUE, force = TRUE) else
    cancel_chain_workers(dir), add = TRUE)
  out <- future.apply::future_lapply(seq_len(chains), function(k) {
    mark <- mark_chain_process(dir, k)
    on.exit(unmark_chain_process(mark), add = TRUE)
    if (file.exists(file.path(dir, "cancelled"))) {
      stop("the fit was interrupted before chain ", k, " started", call. = FALSE)
    }
    chain(k)
  }, future.seed = TRUE, future.packages = "Quorvane")
  finished <- TRUE
  out
}

# A file named by the process id and chain, in the fit's directory (when the worker can
# see it: workers on other machines cannot, and are left alone).
mark_chain_process <- function(dir, k) {
  if (!dir.exists(dir)) return(NULL)
  file <- file.path(dir, paste0(Sys.getpid(), "-", k))
  if (!isTRUE(suppressWarnings(file.create(file)))) return(NULL)
  file
}

unmark_chain_process <- function(file) {
  if (!is.null(file)) suppressWarnings(file.remove(file))
  invisible()
}

# Ends the processes (other than this session) that are still running a chain of the fit,
# then restarts the plan's workers so that the next fit finds them ready.
cancel_chain_workers <- function(dir) {
  suppressWarnings(file.create(file.path(dir, "cancelled")))
  files <- setdiff(list.files(dir), "cancelled")
  pids <- unique(suppressWarnings(as.integer(sub("-.*$", "", files))))
  pids <- pids[!is.na(pids) & pids != Sys.getpid()]
  if (!length(pids)) return(invisible(integer(0)))
  tools::pskill(pids, tools::SIGTERM)
  restart_workers()
  invisible(pids)
}

# Sets the current plan anew: the old workers (some of them ended) are shut down and the
# next future starts fresh ones.
restart_workers <- function() {
  strategy <- future::plan("list")
  tryCatch({
    suppressWarnings(future::plan(future::sequential))
    future::plan(strategy)
  }, error = function(e) NULL)
  invisible()
}

# An interrupt for the code that called: handlers see an ordinary "interrupt" condition;
# without one, evaluation returns to the top level as after Ctrl-C.
signal_interrupt <- function() {
  cnd <- structure(class = c("interrupt", "condition"),
                   list(message = "interrupted", call = NULL))
  signalCondition(cnd)
  invokeRestart("abort")
}

# Progress of the chains when verbose = TRUE: a progress bar through progressr (which also
# relays progress from future workers), else a message line per chain at every tenth of
# its iterations. Either way the sampler's own console lines are replaced.

# Runs `run(progress)` with a progress reporter for `chains` chains (NULL when quiet).
with_chain_progress <- function(verbose, chains, input, run) {
  if (!verbose) return(run(NULL))
  total <- input$iterations
  if (!requireNamespace("progressr", quietly = TRUE)) {
    return(run(function(amount, message, announce) if (announce) base::message(message)))
  }
  handlers <- getOption("progressr.handlers")
  if (is.null(handlers)) handlers <- default_progress_handler()
  progressr::with_progress(handlers = handlers, {
    bar <- progressr::progressor(steps = chains * total)
    run(function(amount, message, announce) bar(amount = amount, message = message))
  })
}

# A bar with the percentage done, the elapsed and the remaining time.
default_progress_handler <- function() {
  if (requireNamespace("cli", quietly = TRUE)) {
    return(progressr::handler_cli(
      format = paste("{cli::pb_bar} {cli::pb_percent} | {cli::pb_elapsed} elapsed,",
                     "ETA {cli::pb_eta} | {cli::pb_status}"), show_after = 0))
  }
  progressr::handler_txtprogressbar()
}

# The function the sampler calls with the iterations done and in total: it forwards the
# new iterations with a line naming the chain, its percentage and its times.
progress_hook <- function(progress, chain, start) {
  last <- 0L
  tenth <- 0L
  function(done, total) {
    elapsed <- proc.time()[["elapsed"]] - start
    left <- elapsed * (total - done) / max(done, 1L)
    now <- floor(10 * done / total)
    progress(amount = done - last,
             message = sprintf("chain %d: %3.0f%% (%s elapsed, %s left)", chain,
                               100 * done / total, format_seconds(elapsed),
                               format_seconds(left)),
             announce = now > tenth)
    last <<- done
    tenth <<- now
  }
}

format_seconds <- function(s) {
  if (s < 60) return(sprintf("%.0fs", s))
  if (s < 3600) return(sprintf("%dm%02ds", as.integer(s %/% 60), as.integer(round(s %% 60))))
  sprintf("%dh%02dm", as.integer(s %/% 3600), as.integer((s %% 3600) %/% 60))
}

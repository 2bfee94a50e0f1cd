# Progress of the chains when verbose = TRUE: a progress bar through progressr (which also
# relays progress from future workers), else a message line per chain at every tenth of
# its iterations. Either way the sampler's own console lines are replaced.

# Runs `run(progress)` with a progress reporter for `chains` chains (NULL when quiet).
with_chain_progress <- function(verbose, chains, input, run) {
  if (!verbose) return(run(NULL))
  total <- input$iterations
  if (!requireNamespace("progressr", quietly = TRUE)) {
    return(run(function(amount, message, announce) {
      if (announce) base::message(message)
      announce
    }))
  }
  # verbose = TRUE asks for progress also outside an interactive session, where progressr
  # is off by default; its handlers read the switch when they are made.
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  handlers <- getOption("progressr.handlers")
  if (is.null(handlers)) handlers <- default_progress_handler()
  # progressr's own interrupt handling can swallow a Ctrl-C that arrives while the chains
  # start, and the fit would then run to its end: interrupts are left to R and the sampler.
  # An interrupt that arrives while a handler draws can leave it half-updated, and its
  # clean-up then fails with an error of its own: the interrupt is what happened.
  interrupted <- FALSE
  withCallingHandlers(tryCatch(
    progressr::with_progress(handlers = handlers, enable = TRUE, interrupts = FALSE, {
    bar <- progressr::progressor(steps = chains * total)
    # A terminal that redraws its line gets every percent; a log file every tenth.
    every <- interactive() || (requireNamespace("cli", quietly = TRUE) && cli::is_dynamic_tty())
    run(function(amount, message, announce) {
      forward <- isTRUE(every) || isTRUE(announce)
      if (forward) bar(amount = amount, message = message)
      forward
    })
  }), error = function(e) if (interrupted) signal_interrupt() else stop(e)),
  interrupt = function(cnd) interrupted <<- TRUE)
}

# A bar with the percentage done and the elapsed time; the status line says what is left
# of the chain that reported last, estimated from its own iterations (progress_hook()).
# The bar's own estimate is left out: it divides by the progress of all chains together,
# which reaches it in tenths (in a log file) or in bursts (from workers), and at the
# first of them it promised hours for a fit of minutes.
default_progress_handler <- function() {
  if (requireNamespace("cli", quietly = TRUE)) {
    return(progressr::handler_cli(
      format = paste("{cli::pb_bar} {cli::pb_percent} | {cli::pb_elapsed} elapsed",
                     "| {cli::pb_status}"), show_after = 0,
      # Left as it is when the fit ends: an interrupted fit's bar must not jump to 100%.
      clear = FALSE))
  }
  progressr::handler_txtprogressbar()
}

# The function the sampler calls with the iterations done and in total: it passes the
# new iterations with a line naming the chain, its percentage and its times to
# `progress(amount, message, announce)` (announce: a new tenth of the chain is done),
# which returns whether it forwarded them. The time left is estimated from the iterations
# done since the first call, at the pace they took ("?" until there is one): the set-up
# before the first iteration says nothing about the pace.
progress_hook <- function(progress, chain, start) {
  last <- 0L
  tenth <- 0L
  first <- NULL
  function(done, total) {
    now <- floor(10 * done / total)
    announce <- now > tenth
    clock <- proc.time()[["elapsed"]]
    if (is.null(first)) first <<- c(clock, done)
    left <- if (done >= total) "0s" else if (done > first[2L]) {
      format_seconds((clock - first[1L]) * (total - done) / (done - first[2L]))
    } else {
      "?"
    }
    forwarded <- progress(amount = done - last,
             message = sprintf("chain %d: %3.0f%% (%s elapsed, %s left)", chain,
                               100 * done / total, format_seconds(clock - start), left),
             announce = announce)
    # Iterations not forwarded now go with the next forwarded step.
    if (forwarded) last <<- done
    tenth <<- now
  }
}

format_seconds <- function(s) {
  if (s < 60) return(sprintf("%.0fs", s))
  if (s < 3600) return(sprintf("%dm%02ds", as.integer(s %/% 60), as.integer(round(s %% 60))))
  sprintf("%dh%02dm", as.integer(s %/% 3600), as.integer((s %% 3600) %/% 60))
}

# Prediction at scale: a small fit (p = 3 coefficients, 5 continuous modifiers, 50 trees,
# one chain) predicts the posterior mean at 1,000,000 new rows, on 1 and on 2 threads,
# runs alternating. Prints for each run the elapsed and CPU time, the throughput in million
# tree evaluations per second (draws x coefficients x trees x rows / elapsed time, in total
# and per thread), the load average (other work on the machine stretches elapsed time), and the process's peak resident memory; predictions must
# be identical for both thread counts. predict() reads the trees once and then streams
# the rows in blocks (options(quorvane.block_bytes = )), so memory stays bounded.
#
# Environment: QUORVANE_BENCH_PREDICT_N (rows, default 1e6), QUORVANE_BENCH_DRAWS (kept
# draws, default 40), QUORVANE_BENCH_REPS (rounds, default 2).
# Run with R_LIBS=.lib Rscript bench/scale_predict.R (bench/scale.R sources it at its end).
# Linux only (reads /proc).
suppressPackageStartupMessages(library(Quorvane))
local({
  options(quorvane.check_convergence = FALSE)  # a short chain, for timing only
  env_number <- function(name, default) as.numeric(Sys.getenv(name, as.character(default)))
  n_new <- env_number("QUORVANE_BENCH_PREDICT_N", 1e6)
  draws <- env_number("QUORVANE_BENCH_DRAWS", 40)
  rounds <- env_number("QUORVANE_BENCH_REPS", 2)
  peak_mb <- function() {
    line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  load_now <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                               collapse = " ")
  future::plan(future::sequential)
  simulate <- function(n) {
    d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), z1 = runif(n), z2 = runif(n),
                    z3 = runif(n), z4 = runif(n), z5 = runif(n))
    d$y <- 1 + d$x1 * (d$z1 > 0.5) + d$x2 * sin(3 * d$z2) + 0.5 * d$z3 + rnorm(n)
    d
  }
  set.seed(1)
  train <- simulate(5000)
  fit <- tarvel(y ~ x1 + x2, ~ z1 + z2 + z3 + z4 + z5, data = train, trees = 50,
                draws = draws, burn = 100, chains = 1, verbose = FALSE)
  new <- simulate(n_new)
  evaluations <- draws * 3 * 50 * n_new
  cat(sprintf(paste("predict(): %d new rows, %d draws x 3 coefficients x 50 trees",
                    "(%.1f billion tree evaluations); peak %.0f MB before predicting\n"),
              as.integer(n_new), as.integer(draws), evaluations / 1e9, peak_mb()))
  reference <- NULL
  for (round in seq_len(rounds)) {
    for (threads in c(1L, 2L)) {
      load <- load_now()
      gc()
      times <- system.time(out <- predict(fit, new, threads = threads))
      t <- times[["elapsed"]]
      cpu <- times[["user.self"]] + times[["sys.self"]]
      if (is.null(reference)) reference <- out
      cat(sprintf(paste("[load %s] %d thread%s: %.1f s (%.1f s CPU), %.0f million tree",
                        "evaluations / s (%.0f per thread); peak %.0f MB; %s\n"),
                  load, threads, if (threads > 1) "s" else "", t, cpu, evaluations / t / 1e6,
                  evaluations / t / 1e6 / threads, peak_mb(),
                  if (identical(out, reference)) "identical to the first run" else "DIFFERENT"))
    }
  }
})

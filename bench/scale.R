# Threads inside one chain at scale: N = 100,000 and 1,000,000 observations, p = 3
# coefficients (an intercept and two normal covariates), 5 continuous modifiers, 50 trees
# per coefficient, one chain. For 1 and 2 threads (run alternately, each fit in a fresh R
# process so that its peak memory is its own) it prints the seconds per iteration (the
# chain's own clock over its iterations, set-up and warm start excluded), ns per tree-observation (seconds per
# iteration / (p * trees * N)), the peak resident memory (VmHWM) with what holds it, the
# digest of the draws, and the machine's load average at the start of every run (the
# machine is shared, so timings are noisy).
#
# Per run it also times each kind of pass over the observations (PASSES lines): the tree
# passes (one tree put back into the residual, the next taken out, its leaf sums formed),
# the joint leaf draws' passes (one pair's draw applied to the residual, the next pair's
# sums formed) and the forming of coefficients, fits and residuals from the trees once per
# iteration. For each: the bytes a pass reads and writes per observation, ns per
# observation, the GB/s that makes, and that as a share of a plain copy loop's GB/s in the
# same process on as many threads (16 bytes per element) over arrays larger than the
# processor's cache (the median of five runs, their range beside it), the memory bus the
# passes share with everything else a chain reads (the copy loop over just N elements,
# which at a million rows stays in the cache, is printed beside it).
#
#   Rscript bench/scale.R                      both sizes, 8 iterations, 2 rounds
#   QUORVANE_SCALE_N=100000 Rscript ...        one size
#   QUORVANE_SCALE_ITER=200 Rscript ...        iterations per chain (half warm-up)
#   QUORVANE_SCALE_ROUNDS=3 Rscript ...        rounds of 1, 2 threads
#   QUORVANE_SCALE_THREADS=2 Rscript ...       thread counts to run (default 1,2)
#   QUORVANE_SCALE_ESS=1 Rscript ...           also effective draws per second (ESS lines)
#   QUORVANE_SCALE_CONTROL="tree_updates=1,pair_moves=0.2" Rscript ...
#                                              sampler settings (tarvel_control())
#
# With QUORVANE_SCALE_ESS=1 each run also prints, from its one chain, the bulk and tail
# effective sample sizes of the error sd, the smallest over the monitored quantities and
# the smallest over those that are not a coefficient at a single observation (averages,
# scales), each divided by the chain's seconds (set-up and warm-up included): use ITER of
# a few hundred.
#
# Ends with bench/scale_predict.R (prediction at scale) when that file exists and no
# environment setting narrows the run.
#
# Measured at 1,000,000 rows, 2 threads, one update per tree (the default at that size),
# one chain of 1,000 + 1,000 iterations: 661 s of chain (0.328 s per iteration, 11.0
# minutes; 668 s with set-up), peak 1,628 MB; tree passes (which also sum the observations
# the tree's proposed rule sends left, reading 2 more bytes per row for the modifier's
# 16-bit value bins) 28-30 bytes/row at 0.746 ns/row, 37.5 GB/s, 0.70 of the copy loop's
# 53.3 GB/s; pair passes 32 bytes/row at 1.10 ns/row, 29.1 GB/s, 0.55; forming 388
# bytes/row at 30.3 ns/row, 12.8 GB/s, 0.24 (two trees per table lookup, 75 lookups per
# row: bound by the lookups, not the bus). Forming by stretches of 32,768 rows (a later
# commit, same draws): 23.7 ns/row, 0.31, and 0.313 s per iteration over 200 iterations;
# with trees of small leaf ids looked up in registers (later still): 19.2-23.5 ns/row,
# 0.37-0.46 of the copy loop's median of five runs.
# The copy loop itself measured 42.7-58.3 GB/s from run to run, so the shares move by
# 0.1 with it. Runs on this machine vary by 10-20% (its second core is not always a core
# of its own).
#
# The default number of tree updates above 100,000 observations was chosen with the ESS
# mode (2 threads, one chain each, seconds including set-up and warm start; ESS per second
# of the error sd / of the slowest average or scale / of the slowest coefficient at a
# single observation, that quantity's bulk ESS in brackets):
#   200,000 rows, 300 + 300 iterations:
#     defaults (2 updates, pair moves 1)  79 s  2.78 / 0.138 (11) / 0.041 (3)
#     tree_updates = 1                    57 s  4.79 / 0.548 (31) / 0.033 (2)
#     pair_moves = 0.2                    67 s  3.56 / 0.798 (54) / 0.034 (2)
#     both                                48 s  5.04 / 0.198 (10) / 0.030 (1)
#   1,000,000 rows, 200 + 200 iterations:
#     defaults                           296 s  0.542 / 0.173 (51) / 0.006 (2)
#     tree_updates = 1                   210 s  0.609 / 0.169 (35) / 0.007 (1)
#     pair_moves = 0.2                   300 s  0.605 / 0.160 (48) / 0.007 (2)
#     both                               205 s  0.999 / 0.075 (15) / 0.009 (2)
# One update per tree is as good or better per second on every measure but the single
# observations' coefficients, which move by an effective draw or two in a few hundred
# iterations whatever the settings; fewer pair moves halve the averages' and scales'
# rate at both sizes. So above 100,000 rows the default is one update, pair moves as
# they are.
args <- commandArgs(trailingOnly = TRUE)

status_mb <- function(field) {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep(paste0("^", field, ":"), status, value = TRUE))) / 1024
}

simulate <- function(N) {
  set.seed(1)
  d <- data.frame(x1 = rnorm(N), x2 = rnorm(N), z1 = runif(N), z2 = runif(N), z3 = runif(N),
                  z4 = runif(N), z5 = runif(N))
  d$y <- sin(2 * pi * d$z1) + d$x1 * (d$z2 > 0.5) + d$x2 * d$z3^2 + 0.5 * rnorm(N)
  d
}

# Bytes one pass of each kind reads and writes per observation (p coefficients of M trees):
# a tree pass reads the covariate, the residual and two trees' 16-bit leaf labels and
# writes the residual; a pair pass reads the slope's covariate, the residual and the leaf
# labels of two pairs of trees and writes the residual (the intercept's covariate is 1);
# forming reads every tree's labels, the observation's covariates, outcome and running
# residual and writes its coefficients, fit, residual and squared residual.
pass_bytes <- function(p, M) {
  c(tree = 8 + 8 + 2 * 2 + 8, pair = 8 + 8 + 4 * 2 + 8,
    forming = 2 * p * M + 8 * p + 8 + 8 + 8 * p + 8 + 8 + 8)
}

# One fit in this process; prints its result lines.
run_one <- function(N, threads, iterations, ess) {
  suppressMessages(library(Quorvane))
  d <- simulate(N)
  data_mb <- as.numeric(object.size(d)) / 2^20
  before_mb <- status_mb("VmRSS")
  options(quorvane.time_passes = TRUE)
  if (!ess) options(quorvane.check_convergence = FALSE)
  control <- Sys.getenv("QUORVANE_SCALE_CONTROL", "")
  settings <- list()
  for (item in strsplit(control, ",")[[1]]) {
    kv <- strsplit(item, "=")[[1]]
    settings[[kv[1]]] <- as.numeric(kv[2])
  }
  set.seed(2)
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(do.call(tarvel, c(list(
    y ~ x1 + x2, ~ z1 + z2 + z3 + z4 + z5, data = d, trees = 50, burn = iterations %/% 2,
    draws = iterations - iterations %/% 2, chains = 1, verbose = FALSE,
    control = do.call(tarvel_control, settings)),
    if (threads > 1L) list(threads = threads))))
  total <- proc.time()[["elapsed"]] - t0
  chain <- fit$chains[[1]]
  # The chain's own clock over its iterations (warm-up and sampling; set-up and the warm
  # start's sweeps excluded).
  passes <- attr(chain$seconds, "passes")
  per_iteration <- passes["seconds", "iteration"] / passes["count", "iteration"]
  draws <- digest::digest(list(chain$sigma, chain$trees, chain$coef_draws, chain$tau))
  if (nzchar(control)) cat("CONTROL", control, "\n")
  cat(sprintf(paste("RESULT N=%d threads=%d s/iteration=%.3f ns/tree-obs=%.2f peak_MB=%.0f",
                    "before_fit_MB=%.0f data_MB=%.0f fit_MB=%.0f chain_s=%.1f total_s=%.1f",
                    "digest=%s\n"),
              N, threads, per_iteration, 1e9 * per_iteration / (3 * 50 * N),
              status_mb("VmHWM"), before_mb, data_mb,
              as.numeric(object.size(fit)) / 2^20, chain$seconds, total, draws))
  if (!is.null(passes)) {
    # The copy loop on the run's threads: over N elements (at a million rows the two arrays
    # fit in the processor's cache) and over arrays of 256 MB each (the memory bus), the
    # yardstick the shares are taken of.
    copy_rate <- function(n) {
      reps <- max(5L, as.integer(2e8 / n))
      16 * n * reps / .Call("_Quorvane_copy_loop", n, reps, threads, PACKAGE = "Quorvane") / 1e9
    }
    cache_gbs <- copy_rate(N)
    # The bus's rate moves from one measurement to the next on a shared machine: the median
    # of five, with their range printed.
    copy_runs <- vapply(1:5, function(k) copy_rate(2^25), 0)
    copy_gbs <- stats::median(copy_runs)
    bytes <- pass_bytes(3, 50)
    for (kind in setdiff(colnames(passes), "iteration")) {
      count <- passes["count", kind]
      if (count == 0) next
      ns_row <- 1e9 * passes["seconds", kind] / (count * N)
      gbs <- bytes[[kind]] / ns_row
      cat(sprintf(paste("PASSES N=%d threads=%d kind=%s passes=%.0f bytes/row=%.0f",
                        "ns/row=%.3f GB/s=%.1f copy_GB/s=%.1f (%.1f-%.1f) share_of_copy=%.2f",
                        "copy_in_cache_GB/s=%.1f s/iteration=%.3f\n"),
                  N, threads, kind, count, bytes[[kind]], ns_row, gbs, copy_gbs,
                  min(copy_runs), max(copy_runs), gbs / copy_gbs, cache_gbs,
                  passes["seconds", kind] / iterations))
    }
  }
  if (ess) {
    sigma <- matrix(chain$sigma[-seq_len(iterations %/% 2)], ncol = 1)
    tab <- Quorvane:::convergence_table(fit)
    slowest <- tab[which.min(pmin(tab$ess_bulk, tab$ess_tail)), ]
    # Besides the coefficients at single observations: the averages and scales.
    overall <- tab[!grepl(",", tab$variable), ]
    slowest_overall <- overall[which.min(pmin(overall$ess_bulk, overall$ess_tail)), ]
    cat(sprintf(paste("ESS N=%d threads=%d draws=%d seconds=%.1f sigma_bulk=%.0f",
                      "sigma_tail=%.0f sigma_per_s=%.3f slowest=%s slowest_bulk=%.0f",
                      "slowest_tail=%.0f slowest_per_s=%.3f slowest_overall=%s",
                      "overall_bulk=%.0f overall_tail=%.0f overall_per_s=%.3f\n"),
                N, threads, nrow(sigma), chain$seconds, posterior::ess_bulk(sigma),
                posterior::ess_tail(sigma),
                min(posterior::ess_bulk(sigma), posterior::ess_tail(sigma)) / chain$seconds,
                slowest$variable, slowest$ess_bulk, slowest$ess_tail,
                min(slowest$ess_bulk, slowest$ess_tail) / chain$seconds,
                slowest_overall$variable, slowest_overall$ess_bulk, slowest_overall$ess_tail,
                min(slowest_overall$ess_bulk, slowest_overall$ess_tail) / chain$seconds))
  }
}

if (length(args) == 5 && args[1] == "child") {
  run_one(as.integer(args[2]), as.integer(args[3]), as.integer(args[4]), args[5] == "1")
} else {
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  sizes <- as.integer(strsplit(Sys.getenv("QUORVANE_SCALE_N", "100000,1000000"), ",")[[1]])
  iterations <- as.integer(Sys.getenv("QUORVANE_SCALE_ITER", "8"))
  rounds <- as.integer(Sys.getenv("QUORVANE_SCALE_ROUNDS", "2"))
  thread_counts <- as.integer(strsplit(Sys.getenv("QUORVANE_SCALE_THREADS", "1,2"), ",")[[1]])
  ess <- Sys.getenv("QUORVANE_SCALE_ESS", "0")
  cat(sprintf("%d cores; %d iterations per chain (half warm-up); p = 3, 5 modifiers, 50 trees\n",
              parallel::detectCores(), iterations))
  results <- list()
  for (N in sizes) {
    for (round in seq_len(rounds)) {
      for (threads in thread_counts) {
        load <- readLines("/proc/loadavg")
        out <- system2(rscript, c(script, "child", N, threads, iterations, ess), stdout = TRUE)
        line <- grep("^RESULT", out, value = TRUE)
        cat(sprintf("[load %s] %s\n", paste(strsplit(load, " ")[[1]][1:3], collapse = " "),
                    sub("^RESULT ", "", line)))
        for (extra in grep("^(PASSES|ESS|CONTROL) ", out, value = TRUE)) cat("   ", extra, "\n")
        value <- function(key) sub(paste0(".*", key, "=([^ ]+).*"), "\\1", line)
        results[[length(results) + 1L]] <- data.frame(
          N = N, threads = threads, s = as.numeric(value("s/iteration")),
          digest = value("digest"))
      }
    }
  }
  res <- do.call(rbind, results)
  for (N in sizes) {
    r <- res[res$N == N, ]
    one <- median(r$s[r$threads == 1L])
    two <- median(r$s[r$threads == 2L])
    cat(sprintf(paste("N = %7d: median s/iteration %.3f (1 thread), %.3f (2 threads):",
                      "2 threads give %.2fx the throughput of one; draws %s for the thread",
                      "counts run; 1000 + 1000 iterations take %.1f min on 2 threads\n"),
                N, one, two, one / two,
                if (length(unique(r$digest)) == 1L) "identical" else "DIFFERENT",
                2000 * two / 60))
  }
  narrowed <- any(nzchar(Sys.getenv(c("QUORVANE_SCALE_N", "QUORVANE_SCALE_ITER",
                                      "QUORVANE_SCALE_THREADS", "QUORVANE_SCALE_ESS"))))
  if (length(args) == 0 && !narrowed && file.exists("bench/scale_predict.R")) {
    source("bench/scale_predict.R")
  }
}

# Threads inside one chain at scale: N = 100,000 and 1,000,000 observations, p = 3
# coefficients (an intercept and two normal covariates), 5 continuous modifiers, 50 trees
# per coefficient, one chain, a few iterations. For 1 and 2 threads (run alternately, each
# fit in a fresh R process so that its peak memory is its own) it prints the seconds per
# sampling iteration (the chain's own progress clock, set-up excluded), ns per
# tree-observation (seconds per iteration / (p * trees * N)), the peak resident memory
# (VmHWM) with what holds it, the digest of the draws, and the machine's load average at
# the start of every run (the machine is shared, so timings are noisy).
#
#   Rscript bench/scale.R                      both sizes, 4 + 4 iterations, 2 rounds
#   QUORVANE_SCALE_N=100000 Rscript ...        one size
#   QUORVANE_SCALE_ITER=10 Rscript ...         iterations per chain (half warm-up)
#   QUORVANE_SCALE_ROUNDS=3 Rscript ...        rounds of 1, 2 threads
#
# Ends with bench/scale_predict.R (prediction at scale) when that file exists.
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

# One fit in this process; prints one line of results.
run_one <- function(N, threads, iterations) {
  suppressMessages(library(Quorvane))
  d <- simulate(N)
  data_mb <- as.numeric(object.size(d)) / 2^20
  before_mb <- status_mb("VmRSS")
  # Every iteration is a tenth of a chain of at most 10, so progress comes at every one.
  options(progressr.handlers = list(progressr::handler_void()))
  updates <- numeric(0)
  set.seed(2)
  t0 <- proc.time()[["elapsed"]]
  fit <- withCallingHandlers(
    # threads = 1 is the default and is left out, so that builds before threads time alike.
    suppressWarnings(do.call(tarvel, c(list(
      y ~ x1 + x2, ~ z1 + z2 + z3 + z4 + z5, data = d, trees = 50, burn = iterations %/% 2,
      draws = iterations - iterations %/% 2, chains = 1, verbose = TRUE),
      if (threads > 1L) list(threads = threads)))),
    progression = function(p) {
      if (identical(p$type, "update")) updates <<- c(updates, proc.time()[["elapsed"]])
    })
  total <- proc.time()[["elapsed"]] - t0
  # The first iteration carries the chain's set-up; the later ones are sampling alone.
  per_iteration <- mean(diff(updates))
  chain <- fit$chains[[1]]
  draws <- digest::digest(list(chain$sigma, chain$trees, chain$coef_draws, chain$tau))
  cat(sprintf(paste("RESULT N=%d threads=%d s/iteration=%.3f ns/tree-obs=%.2f peak_MB=%.0f",
                    "before_fit_MB=%.0f data_MB=%.0f fit_MB=%.0f chain_s=%.1f total_s=%.1f",
                    "digest=%s\n"),
              N, threads, per_iteration, 1e9 * per_iteration / (3 * 50 * N),
              status_mb("VmHWM"), before_mb, data_mb,
              as.numeric(object.size(fit)) / 2^20, chain$seconds, total, draws))
}

if (length(args) == 4 && args[1] == "child") {
  run_one(as.integer(args[2]), as.integer(args[3]), as.integer(args[4]))
} else {
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  sizes <- as.integer(strsplit(Sys.getenv("QUORVANE_SCALE_N", "100000,1000000"), ",")[[1]])
  iterations <- min(10L, as.integer(Sys.getenv("QUORVANE_SCALE_ITER", "8")))
  rounds <- as.integer(Sys.getenv("QUORVANE_SCALE_ROUNDS", "2"))
  cat(sprintf("%d cores; %d iterations per chain (half warm-up); p = 3, 5 modifiers, 50 trees\n",
              parallel::detectCores(), iterations))
  results <- list()
  for (N in sizes) {
    for (round in seq_len(rounds)) {
      for (threads in c(1L, 2L)) {
        load <- readLines("/proc/loadavg")
        line <- system2(rscript, c(script, "child", N, threads, iterations), stdout = TRUE)
        line <- grep("^RESULT", line, value = TRUE)
        cat(sprintf("[load %s] %s\n", paste(strsplit(load, " ")[[1]][1:3], collapse = " "),
                    sub("^RESULT ", "", line)))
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
                      "2 threads give %.2fx the throughput of one; draws %s for 1 and 2 threads\n"),
                N, one, two, one / two,
                if (length(unique(r$digest)) == 1L) "identical" else "DIFFERENT"))
  }
}

if (length(args) == 0 && file.exists("bench/scale_predict.R")) source("bench/scale_predict.R")

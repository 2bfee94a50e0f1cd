# Cost of the sampler next to dbarts on the same data in the same run: p = 4 covariates (an
# intercept and three normal ones), 5 continuous modifiers, M = 50 trees per coefficient,
# at N = 1000, 4000 and 16000. "quorvane" is the plain routine; "tarvel" is tarvel() with its
# defaults (the extended sampler, pair moves on) and "tarvel-nopair" the same without pair
# moves, one chain on one thread, R's set-up included. dbarts fits the outcome on the 3
# covariates and 5 modifiers with 200 trees, one chain on one thread. Each sampler and size runs in a fresh R process
# so that its peak memory (VmHWM) is its own. Prints ms per iteration, ns per
# tree-observation (time per iteration / (trees * N)) and peak resident memory. Times are
# the process's CPU time, which a busy machine disturbs less than the wall clock (printed
# alongside).
#
#   Rscript bench/fit.R                 the full run
#   QUORVANE_BENCH_SCALE=0.25 Rscript   a quarter of the iterations
#   QUORVANE_BENCH_N=4000 Rscript ...   one size
#
# dbarts comes from CRAN into bench/.lib when it is not installed; without network access
# (or when its build fails) only Quorvane is timed.
args <- commandArgs(trailingOnly = TRUE)

bench_lib <- function() {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(normalizePath(script)), ".lib")
}

simulate <- function(N) {
  set.seed(1)
  p <- 4; R_cont <- 5
  Z <- matrix(runif(R_cont * N), R_cont)
  X <- rbind(1, matrix(rnorm((p - 1) * N), p - 1))
  beta <- rbind(sin(2 * pi * Z[1, ]), Z[2, ] > 0.5, Z[3, ]^2, 0)
  y <- colSums(X * beta) + 0.5 * rnorm(N)
  list(y = (y - mean(y)) / sd(y), X = X, Z = Z)
}

rss_mb <- function(field) {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep(paste0("^", field), status, value = TRUE))) / 1024
}

cpu_and_wall <- function() c(sum(proc.time()[c("user.self", "sys.self")]),
                               proc.time()[["elapsed"]])

fit_quorvane <- function(d, M, iterations) {
  N <- length(d$y)
  burn <- iterations %/% 2L
  .Call("_Quorvane_tarvel_ind_fit", d$y, seq_len(N) - 1L, rep(1L, N), d$X, d$Z, matrix(0L),
        matrix(0), matrix(0), matrix(0L), rep(TRUE, nrow(d$Z)), NULL, NULL, NULL, FALSE, 0L,
        FALSE, 0, 0, 0, FALSE, 0.5, 1, 0, 0, 1, 3, M, iterations - burn, burn, 1L, TRUE, FALSE,
        FALSE, 100L, PACKAGE = "Quorvane")
}

# tarvel() with its defaults but 50 trees and one chain; control = tarvel_control(pair_moves = 0)
# turns pair moves off.
# Returns the CPU seconds of the chain itself (the set-up in R and the summaries after it
# excluded), measured around the package's chain runner.
fit_tarvel <- function(d, M, iterations, ...) {
  run_chain <- Quorvane:::run_chain
  chain_cpu <- 0
  utils::assignInNamespace("run_chain", function(...) {
    t0 <- cpu_and_wall()
    on.exit(chain_cpu <<- chain_cpu + (cpu_and_wall() - t0)[1])
    run_chain(...)
  }, "Quorvane")
  on.exit(utils::assignInNamespace("run_chain", run_chain, "Quorvane"))
  frame <- data.frame(y = d$y, t(d$X[-1, , drop = FALSE]), t(d$Z))
  names(frame) <- c("y", paste0("x", 1:3), paste0("z", 1:5))
  burn <- iterations %/% 2L
  suppressWarnings(tarvel(y ~ x1 + x2 + x3, ~ z1 + z2 + z3 + z4 + z5, data = frame, trees = M,
                          draws = iterations - burn, burn = burn, chains = 1, verbose = FALSE,
                          ...))
  chain_cpu
}

fit_dbarts <- function(d, M, iterations) {
  x <- t(rbind(d$X[-1, , drop = FALSE], d$Z))
  burn <- iterations %/% 2L
  dbarts::bart(x, d$y, ntree = M, ndpost = iterations - burn, nskip = burn, keeptrees = FALSE,
               verbose = FALSE, nthread = 1L, nchain = 1L)
}

# One sampler at one size, in this process.
run_one <- function(sampler, N, iterations) {
  # Packages load before the clock starts: only the fit is timed.
  if (sampler != "dbarts") {
    suppressMessages(library(Quorvane))
  } else {
    suppressMessages(library(dbarts, lib.loc = c(bench_lib(), .libPaths())))
  }
  d <- simulate(N)
  trees <- if (sampler == "dbarts") 200L else 4L * 50L
  fit <- switch(sampler, quorvane = fit_quorvane, dbarts = fit_dbarts, tarvel = fit_tarvel,
                "tarvel-nopair" = function(...) {
                  fit_tarvel(..., control = tarvel_control(pair_moves = 0))
                })
  before <- rss_mb("VmRSS")
  t0 <- cpu_and_wall()
  res <- fit(d, if (sampler == "dbarts") 200L else 50L, iterations)
  ms <- 1000 * (cpu_and_wall() - t0) / iterations
  chain_ms <- if (is.numeric(res) && length(res) == 1L) 1000 * res / iterations else NA
  cat(sprintf(paste("%-13s N = %5d  iterations = %4d  %8.2f ms/iteration  %6.1f ns/tree-observation",
                    " (CPU; wall clock %.2f ms/iteration)  peak %6.1f MB (%.1f MB before the fit)%s\n"),
              sampler, N, iterations, ms[1], 1e6 * ms[1] / (trees * N), ms[2], rss_mb("VmHWM"),
              before, if (is.na(chain_ms)) "" else
                sprintf("  chain alone %.2f ms/iteration (CPU)", chain_ms)))
}

have_dbarts <- function() {
  lib <- bench_lib()
  if (requireNamespace("dbarts", lib.loc = c(lib, .libPaths()), quietly = TRUE)) return(TRUE)
  dir.create(lib, showWarnings = FALSE)
  message("installing dbarts into ", lib)
  ok <- tryCatch({
    utils::install.packages("dbarts", lib = lib, repos = "https://cloud.r-project.org",
                            quiet = TRUE)
    requireNamespace("dbarts", lib.loc = c(lib, .libPaths()), quietly = TRUE)
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!ok) message("dbarts is not available: timing Quorvane only")
  ok
}

if (length(args) == 3) {
  run_one(args[1], as.integer(args[2]), as.integer(args[3]))
} else {
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  scale <- as.numeric(Sys.getenv("QUORVANE_BENCH_SCALE", "1"))
  samplers <- c("quorvane", "tarvel", "tarvel-nopair", if (have_dbarts()) "dbarts")
  sizes <- as.integer(strsplit(Sys.getenv("QUORVANE_BENCH_N", "1000,4000,16000"), ",")[[1]])
  for (N in sizes) {
    iterations <- max(20L, as.integer(scale * 800000L / N))
    for (sampler in samplers) system2(rscript, c(script, sampler, N, iterations))
  }
}

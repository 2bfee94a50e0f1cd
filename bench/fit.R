# Cost of the sampler next to dbarts on the same data in the same run: p = 4 covariates (an
# intercept and three normal ones), 5 continuous modifiers, M = 50 trees per coefficient,
# at N = 1000, 4000 and 16000. dbarts fits the outcome on the 3 covariates and 5 modifiers
# with 200 trees, one chain on one thread. Each sampler and size runs in a fresh R process
# so that its peak memory (VmHWM) is its own. Prints ms per iteration, ns per
# tree-observation (time per iteration / (trees * N)) and peak resident memory. Times are
# the process's CPU time, which a busy machine disturbs less than the wall clock (printed
# alongside).
#
#   Rscript bench/fit.R                 the full run
#   QUORVANE_BENCH_SCALE=0.25 Rscript   a quarter of the iterations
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

fit_dbarts <- function(d, M, iterations) {
  x <- t(rbind(d$X[-1, , drop = FALSE], d$Z))
  burn <- iterations %/% 2L
  dbarts::bart(x, d$y, ntree = M, ndpost = iterations - burn, nskip = burn, keeptrees = FALSE,
               verbose = FALSE, nthread = 1L, nchain = 1L)
}

# One sampler at one size, in this process.
run_one <- function(sampler, N, iterations) {
  # Packages load before the clock starts: only the fit is timed.
  if (sampler == "quorvane") {
    suppressMessages(library(Quorvane))
  } else {
    suppressMessages(library(dbarts, lib.loc = c(bench_lib(), .libPaths())))
  }
  d <- simulate(N)
  trees <- if (sampler == "quorvane") 4L * 50L else 200L
  fit <- if (sampler == "quorvane") fit_quorvane else fit_dbarts
  before <- rss_mb("VmRSS")
  t0 <- cpu_and_wall()
  invisible(fit(d, if (sampler == "quorvane") 50L else 200L, iterations))
  ms <- 1000 * (cpu_and_wall() - t0) / iterations
  cat(sprintf(paste("%-8s N = %5d  iterations = %4d  %8.2f ms/iteration  %6.1f ns/tree-observation",
                    " (CPU; wall clock %.2f ms/iteration)  peak %6.1f MB (%.1f MB before the fit)\n"),
              sampler, N, iterations, ms[1], 1e6 * ms[1] / (trees * N), ms[2], rss_mb("VmHWM"),
              before))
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
  samplers <- c("quorvane", if (have_dbarts()) "dbarts")
  for (N in c(1000L, 4000L, 16000L)) {
    iterations <- max(20L, as.integer(scale * 800000L / N))
    for (sampler in samplers) system2(rscript, c(script, sampler, N, iterations))
  }
}

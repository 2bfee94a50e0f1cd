# Cost of the sampler: p = 4 covariates, 5 continuous modifiers, M = 50 trees per
# coefficient, at N = 500, 2000 and 8000. Each size runs in a fresh R process so that its
# peak memory (VmHWM) is its own. Prints ms per iteration, ns per tree-observation
# (time per iteration / (p * M * N)) and peak resident memory. Times are the process's CPU
# time, which a busy machine disturbs less than the wall clock (printed alongside).
args <- commandArgs(trailingOnly = TRUE)

run_one <- function(N, iterations) {
  suppressMessages(library(Quorvane))
  set.seed(1)
  p <- 4; R_cont <- 5; M <- 50L
  Z <- matrix(runif(R_cont * N), R_cont)
  X <- rbind(1, matrix(rnorm((p - 1) * N), p - 1))
  beta <- rbind(sin(2 * pi * Z[1, ]), Z[2, ] > 0.5, Z[3, ]^2, 0)
  y <- colSums(X * beta) + 0.5 * rnorm(N)
  y <- (y - mean(y)) / sd(y)
  burn <- iterations %/% 2L
  nd <- iterations - burn
  rss_mb <- function(field) {
    status <- readLines("/proc/self/status")
    as.numeric(gsub("[^0-9]", "", grep(paste0("^", field), status, value = TRUE))) / 1024
  }
  before <- rss_mb("VmRSS")
  cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
  t0 <- c(cpu(), proc.time()[["elapsed"]])
  .Call("_Quorvane_tarvel_ind_fit", y, seq_len(N) - 1L, rep(1L, N), X, Z, matrix(0L),
        matrix(0), matrix(0), matrix(0L), rep(TRUE, R_cont), NULL, NULL, NULL, FALSE, 0L,
        FALSE, 0, 0, 0, FALSE, 0.5, 1, 0, 0, 1, 3, M, nd, burn, 1L, TRUE, FALSE, FALSE,
        100L, PACKAGE = "Quorvane")
  used <- c(cpu(), proc.time()[["elapsed"]]) - t0
  ms <- 1000 * used / iterations
  cat(sprintf(paste("N = %5d  iterations = %4d  %8.2f ms/iteration  %6.1f ns/tree-observation",
                    "(CPU time; wall clock %.2f ms/iteration)  peak %6.1f MB (%.1f MB before the fit)\n"),
              N, iterations, ms[1], 1e6 * ms[1] / (p * M * N), ms[2], rss_mb("VmHWM"), before))
}

if (length(args) == 2) {
  run_one(as.integer(args[1]), as.integer(args[2]))
} else {
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  for (N in c(500L, 2000L, 8000L)) {
    iterations <- max(50L, as.integer(200000L / N))
    system2(rscript, c(script, N, iterations))
  }
}

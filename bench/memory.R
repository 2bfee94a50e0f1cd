# Memory of a default fit at N = 100,000 observations and p = 3 coefficients (intercept
# and two covariates), three continuous modifiers: peak resident memory of the R process
# (chains run one after the other in it, under the sequential plan), size of the fitted
# object, and the memory of summaries and predictions at the training data afterwards.
# The coefficient draws at the training data (4 chains x 1,000 draws x N x 3 doubles,
# 9.6 GB) are not kept: keep_draws = NULL keeps them only up to 100 MB.
#
# Environment: QUORVANE_BENCH_N (observations), QUORVANE_BENCH_BURN (warm-up; the default
# fit has 1,000; what is kept does not depend on it, only the run time does).
# Run with `make bench` or R_LIBS=.lib Rscript bench/memory.R. Linux only (reads
# /proc/self/status).
#
# Measured (one chain of 1,000 draws with no warm-up, N = 100,000, on a shared 2-core
# machine): 620 s CPU, peak resident memory 417 MB (113 MB before the fit), fitted object
# 49 MB of which 18 MB are the trees. Chains run one after the other add their trees and
# traces only, so the default 4 chains need about 470 MB peak for an object of about
# 105 MB; the full default fit (4 x 2,000 iterations) takes about 80 CPU minutes.
library(Quorvane)
peak_mb <- function() {
  line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
env_number <- function(name, default) as.numeric(Sys.getenv(name, as.character(default)))
N <- env_number("QUORVANE_BENCH_N", 1e5)
burn <- env_number("QUORVANE_BENCH_BURN", 1000)
future::plan(future::sequential)

set.seed(1)
d <- data.frame(x1 = rnorm(N), x2 = rnorm(N), z1 = runif(N), z2 = runif(N), z3 = runif(N))
d$y <- 1 + d$x1 * (d$z1 > 0.5) + d$x2 * sin(3 * d$z2) + rnorm(N)
cat(sprintf("data: N = %d, p = 3, 3 continuous modifiers; before the fit %.0f MB peak\n", N,
            peak_mb()))

seconds <- system.time(
  fit <- tarvel(y ~ x1 + x2, ~ z1 + z2 + z3, data = d, burn = burn, verbose = FALSE)
)[["elapsed"]]
cat(sprintf("default fit (4 chains x 1000 draws, 50 trees, burn %d): %.0f s\n", burn, seconds))
cat(sprintf("  coefficient draws at the training data kept: %s\n", fit$settings$keep_draws))
cat(sprintf("  peak memory after the fit: %.0f MB\n", peak_mb()))
cat(sprintf("  fitted object: %.0f MB in memory, %.0f MB serialised\n",
            as.numeric(object.size(fit)) / 2^20, length(serialize(fit, NULL)) / 2^20))
trees_mb <- sum(vapply(fit$chains, function(ch) as.numeric(object.size(ch$trees)), 1)) / 2^20
cat(sprintf("  of which trees: %.0f MB\n", trees_mb))

s <- summary(fit)
cat(sprintf("summary(): peak %.0f MB\n", peak_mb()))
t_pred <- system.time(band <- predict(fit, type = "coefficients", interval = "credible"))
cat(sprintf("credible bands of the coefficients at all %d training rows (streamed in blocks):",
            N), sprintf("%.0f s, peak %.0f MB\n", t_pred[["elapsed"]], peak_mb()))
print(s$coefficients[, c("Mean", "Rhat", "ESS", "Tail_ESS")], digits = 3)

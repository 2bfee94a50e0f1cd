# Does the extended sampler target the same posterior as the specified one? Both fit the
# same small data set: the specified sampler run very long, the extended one at ordinary
# length. For the error sd, the average of each coefficient function and the coefficient
# functions at five modifier values, the posterior mean and the 5% and 95% quantiles of
# the two runs are compared on the scale of their Monte Carlo standard errors (posterior's
# mcse_mean and mcse_quantile, combined as independent). Prints one row per quantity and
# statistic with the z-score; |z| beyond 3 for more than a few of the rows points at a
# sampler that does not sample the posterior.
#
#   Rscript bench/agreement.R [long draws per chain [extended draws per chain]]
#       defaults: 20000 and 4000, 4 chains each, thin 1, warm-up 2000
suppressPackageStartupMessages(library(Quorvane))
args <- commandArgs(trailingOnly = TRUE)
long_draws <- if (length(args) >= 1) as.integer(args[1]) else 20000L
ext_draws <- if (length(args) >= 2) as.integer(args[2]) else 4000L
options(quorvane.check_convergence = FALSE)

set.seed(11)
N <- 200
d <- data.frame(x = rnorm(N), z1 = runif(N), z2 = runif(N),
                g = factor(sample(c("a", "b", "c"), N, replace = TRUE)))
d$y <- 0.5 + sin(2 * pi * d$z1) + d$x * (1 + (d$z2 > 0.5) + 0.5 * (d$g == "b")) +
  rnorm(N, sd = 0.5)
at <- data.frame(x = 1, z1 = c(0.1, 0.3, 0.5, 0.7, 0.9), z2 = c(0.2, 0.8, 0.4, 0.6, 0.9),
                 g = factor(c("a", "b", "c", "a", "b"), levels = c("a", "b", "c")))

run <- function(sampler, draws) {
  set.seed(if (sampler == "specified") 1 else 2)
  t0 <- proc.time()[["elapsed"]]
  fit <- tarvel(y ~ x, ~ z1 + z2 + g, data = d, trees = 50, chains = 4, draws = draws,
                burn = 2000, sampler = sampler, verbose = FALSE)
  coefs <- predict(fit, newdata = at, type = "coefficients", summary = FALSE)
  chain <- attr(coefs, "chain")
  scalars <- posterior::as_draws_df(fit)
  # Every quantity as an iterations x chains array, as posterior's summaries expect.
  by_chain <- function(v) {
    k <- max(chain)
    matrix(v, ncol = k)
  }
  q <- list(sigma = by_chain(scalars$sigma))
  for (nm in grep("^beta\\[", names(scalars), value = TRUE)) q[[nm]] <- by_chain(scalars[[nm]])
  for (j in seq_len(dim(coefs)[3])) {
    for (k in seq_len(nrow(at))) {
      q[[sprintf("%s at point %d", dimnames(coefs)[[3]][j], k)]] <- by_chain(coefs[, k, j])
    }
  }
  list(q = q, seconds = proc.time()[["elapsed"]] - t0)
}

compare <- function(a, b) {
  rows <- list()
  for (nm in names(a)) {
    x <- a[[nm]]; y <- b[[nm]]
    stats <- list(
      mean = c(mean(x), posterior::mcse_mean(x), mean(y), posterior::mcse_mean(y)),
      q05 = c(quantile(x, 0.05), posterior::mcse_quantile(x, 0.05), quantile(y, 0.05),
              posterior::mcse_quantile(y, 0.05)),
      q95 = c(quantile(x, 0.95), posterior::mcse_quantile(x, 0.95), quantile(y, 0.95),
              posterior::mcse_quantile(y, 0.95)))
    for (s in names(stats)) {
      v <- unname(stats[[s]])
      rows[[length(rows) + 1]] <- data.frame(
        quantity = nm, statistic = s, specified = round(v[1], 4), extended = round(v[3], 4),
        z = round((v[3] - v[1]) / sqrt(v[2]^2 + v[4]^2), 2))
    }
  }
  do.call(rbind, rows)
}

long <- run("specified", long_draws)
ext <- run("extended", ext_draws)
tab <- compare(long$q, ext$q)
options(width = 160)
cat(sprintf("specified: 4 chains x %d draws, %.0f s; extended: 4 chains x %d draws, %.0f s\n",
            long_draws, long$seconds, ext_draws, ext$seconds))
print(tab, row.names = FALSE)
cat(sprintf("|z| > 2: %d of %d; |z| > 3: %d (about %.1f and %.1f expected by chance)\n",
            sum(abs(tab$z) > 2), nrow(tab), sum(abs(tab$z) > 3), 0.046 * nrow(tab),
            0.0027 * nrow(tab)))

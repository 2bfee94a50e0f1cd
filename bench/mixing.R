# How well the chains mix with sampler = "specified" and "extended" on the simulated truth of
# bench/truth.R (600 observations): 50 and 200 trees per coefficient, 2 chains, default
# draws and warm-up (1000 each). Prints, per fit: bulk ESS and R-hat of the error sd, of the
# global scale tau and (the worst over coefficients) of the local scales lambda; ESS of the
# error sd per second of sampling; the 95% interval of the error sd next to the realised
# noise sd; and the summed coefficient RMSE against the truth.
#
#   Rscript bench/mixing.R                     both tree counts, both samplers
#   Rscript bench/mixing.R 200 extended        one tree count, one sampler
#   Rscript bench/mixing.R 200 extended second the second truth of bench/truth.R
#   QUORVANE_BENCH_SEED=7 Rscript bench/mixing.R    another seed of the chains (default 2024)
script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                              value = TRUE))))
source(file.path(script_dir, "truth.R"))
suppressPackageStartupMessages(library(Quorvane))

args <- commandArgs(trailingOnly = TRUE)
truth <- if (length(args) >= 3 && args[3] == "second") second_truth() else mixing_truth()
options(width = 200)

# Saved draws of a trace, as an iterations x chains matrix.
saved <- function(fit, name, column = NULL) {
  keep <- fit$settings$burn + seq_len(fit$settings$draws)
  sapply(fit$chains, function(ch) {
    v <- ch[[name]]
    if (is.null(column)) v[keep] else v[keep, column]
  })
}

one_fit <- function(trees, sampler) {
  set.seed(as.integer(Sys.getenv("QUORVANE_BENCH_SEED", "2024")))
  fit <- suppressWarnings(tarvel(truth$formula, truth$modifiers, data = truth$data,
                                 trees = trees, chains = 2, sampler = sampler,
                                 verbose = FALSE))
  seconds <- sum(vapply(fit$chains, `[[`, 0, "seconds"))
  sigma <- saved(fit, "sigma") * fit$scaling$y_sd
  tau <- saved(fit, "tau")
  lambda <- lapply(seq_len(ncol(truth$beta)), function(j) saved(fit, "lambda", j))
  lambda_ess <- min(vapply(lambda, posterior::ess_bulk, 0))
  lambda_rhat <- max(vapply(lambda, posterior::rhat, 0))
  interval <- stats::quantile(sigma, c(0.025, 0.975))
  data.frame(trees = trees, sampler = sampler, seconds = round(seconds, 1),
             ess_sigma = round(posterior::ess_bulk(sigma)),
             rhat_sigma = round(posterior::rhat(sigma), 3),
             ess_sigma_per_s = round(posterior::ess_bulk(sigma) / seconds, 2),
             ess_tau = round(posterior::ess_bulk(tau)), rhat_tau = round(posterior::rhat(tau), 3),
             ess_lambda_min = round(lambda_ess), rhat_lambda_max = round(lambda_rhat, 3),
             sigma_lo = round(interval[[1]], 3), sigma_hi = round(interval[[2]], 3),
             rmse = round(sum(sqrt(colMeans((coef(fit) - truth$beta)^2))), 3))
}

tree_counts <- if (length(args) >= 1) as.integer(args[1]) else c(50, 200)
samplers <- if (length(args) >= 2) args[2] else c("specified", "extended")
rows <- list()
for (trees in tree_counts) {
  for (sampler in samplers) {
    rows[[length(rows) + 1L]] <- one_fit(trees, sampler)
  }
}
cat("realised noise sd:", round(truth$noise_sd, 3), "\n")
print(do.call(rbind, rows), row.names = FALSE)

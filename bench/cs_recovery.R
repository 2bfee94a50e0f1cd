# Compound-symmetric errors on repeated measures whose effect modifiers change from one
# observation of a subject to the next. For each within-subject correlation rho and data
# seed, fits errors = "compound" and errors = "independent" to the same data and prints
# the posterior mean and 95% interval of rho and the summed RMSE of the three coefficient
# functions (posterior means at the training rows against the truth). For reference, the
# column "errors" is the maximum-likelihood estimate of rho from the simulated errors
# themselves (nlme, when installed): what a perfect fit of the coefficients would see.
#
#   Rscript bench/cs_recovery.R [trees burn draws seeds]     (defaults 30 600 600 3)
args <- as.integer(commandArgs(trailingOnly = TRUE))
trees <- if (length(args) >= 1) args[1] else 30L
burn <- if (length(args) >= 2) args[2] else 600L
draws <- if (length(args) >= 3) args[3] else 600L
n_seeds <- if (length(args) >= 4) args[4] else 3L
suppressMessages(library(Quorvane))

script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                              value = TRUE))))
source(file.path(script_dir, "truth.R"))
simulate_repeated <- function(seed, rho) repeated_truth(seed, rho)

# ML estimate of rho from the known errors; NA without nlme.
rho_of_errors <- function(sim) {
  if (!requireNamespace("nlme", quietly = TRUE)) return(NA_real_)
  d <- data.frame(e = sim$e, subject = sim$data$subject)
  g <- nlme::gls(e ~ 1, data = d, correlation = nlme::corCompSymm(form = ~ 1 | subject))
  coef(g$modelStruct$corStruct, unconstrained = FALSE)[[1]]
}

fit_one <- function(sim, errors, seed) {
  set.seed(seed)
  start <- proc.time()[["elapsed"]]
  fit <- tarvel(y ~ x1 + x2, ~ z1 + z2 + z3 + g, data = sim$data, subject = "subject",
                errors = errors, trees = trees, burn = burn, draws = draws, verbose = FALSE)
  secs <- proc.time()[["elapsed"]] - start
  rmse <- sqrt(colMeans((unname(coef(fit)) - sim$beta)^2))
  out <- list(rmse = sum(rmse), secs = secs)
  if (errors == "compound") {
    rho <- Quorvane:::trace_draws(fit, "rho")
    out$rho <- c(mean(rho), quantile(rho, c(0.025, 0.975)))
  }
  out
}

cat(sprintf("trees = %d, burn = %d, draws = %d\n", trees, burn, draws))
cat(sprintf("%5s %4s %6s | %6s %17s %6s | %8s %8s %6s | %s\n", "rho", "seed", "errors", "mean",
            "95% interval", "covers", "RMSE cs", "RMSE ind", "ratio", "seconds cs/ind"))
for (rho in c(0.6, 0.85)) {
  for (seed in seq_len(n_seeds)) {
    sim <- simulate_repeated(100 + seed, rho)
    cs <- fit_one(sim, "compound", seed)
    ind <- fit_one(sim, "independent", seed)
    covers <- cs$rho[2] <= rho && rho <= cs$rho[3]
    cat(sprintf("%5.2f %4d %6.3f | %6.3f [%6.3f, %6.3f] %6s | %8.3f %8.3f %6.2f | %.1f/%.1f\n",
                rho, seed, rho_of_errors(sim), cs$rho[1], cs$rho[2], cs$rho[3], covers, cs$rmse,
                ind$rmse, cs$rmse / ind$rmse, cs$secs, ind$secs))
  }
}

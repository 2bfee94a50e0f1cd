# Repeated binary measures: recovery of the within-subject correlation of the latent errors
# by probit fits with errors = "compound".
#
#   Rscript bench/binary_cs.R [replicates]      default 4 (about 10 s each)
#
# 200 subjects with 4 observations each; P(y = 1 | u) = Phi((eta + sqrt(rho) u) /
# sqrt(1 - rho)) with a subject effect u ~ N(0, 1), i.e. latent errors of sd 1 and
# correlation rho = 0.5, eta = -0.2 + x 1{z > 0.5}. 20 trees, 2 chains of 1000 + 1000.
#
# Measured (4 replicates, seeds 3-6): posterior means of rho 0.39, 0.54, 0.51, 0.41
# (posterior sd about 0.06 each; mean 0.46), every 95% interval covering 0.5 but the
# first (0.26-0.499); slope RMSE 0.11-0.21; about 6 s each.
suppressMessages(library(Quorvane))
options(quorvane.check_convergence = FALSE)
args <- commandArgs(trailingOnly = TRUE)
n_rep <- if (length(args) >= 1) as.integer(args[1]) else 4L
rho <- 0.5
rows <- lapply(seq_len(n_rep), function(r) {
  set.seed(2 + r)
  ns <- 200; per <- 4; n <- ns * per
  d <- data.frame(x = rnorm(n), z = runif(n), s = rep(seq_len(ns), each = per))
  u <- rnorm(ns)[d$s]
  d$y <- as.numeric(-0.2 + d$x * (d$z > 0.5) + sqrt(rho) * u + sqrt(1 - rho) * rnorm(n) > 0)
  t0 <- proc.time()[["elapsed"]]
  fit <- tarvel(y ~ x, ~ z, data = d, subject = "s", errors = "compound", family = "probit",
                trees = 20, draws = 1000, burn = 1000, chains = 2, verbose = FALSE)
  e <- summary(fit)$error["rho", ]
  c(mean = e[["Mean"]], sd = e[["SD"]], lwr = e[["2.5%"]], upr = e[["97.5%"]],
    rhat = e[["Rhat"]], ess = e[["ESS"]],
    slope_rmse = sqrt(mean((coef(fit)[, "x"] - (d$z > 0.5))^2)),
    seconds = proc.time()[["elapsed"]] - t0)
})
tab <- do.call(rbind, rows)
cat(sprintf("Within-subject correlation of latent errors, truth %.2f (%d replicates):\n", rho,
            n_rep))
print(round(tab, 3))
cat(sprintf("mean of posterior means %.3f; intervals covering the truth %d of %d\n",
            mean(tab[, "mean"]), sum(tab[, "lwr"] <= rho & rho <= tab[, "upr"]), n_rep))

# Simulated example with known truth: y = b0(z) + x1 * b1(z) + x2 * b2(z) + noise.
cat("== Simulated data with known coefficient functions\n")
set.seed(2024)
n <- 500
sim <- data.frame(x1 = rnorm(n), x2 = rnorm(n), z1 = runif(n), z2 = runif(n),
                  g = factor(sample(c("a", "b", "c", "d"), n, replace = TRUE)))
truth <- cbind(
  "(Intercept)" = 2 + 2 * sin(2 * pi * sim$z1),             # smooth in z1
  x1 = 1 + 2 * (sim$z2 > 0.5) + (sim$g %in% c("c", "d")),    # step in z2, shift by group
  x2 = rep(0.5, n))                                          # constant
sim$y <- rowSums(cbind(1, sim$x1, sim$x2) * truth) + rnorm(n, sd = 0.5)

# The default fit: 4 chains, here two at a time in background R sessions. The
# convergence check after the fit is printed where it happens, with its meaning (run.R).
future::plan(future::multisession, workers = 2)
seconds <- system.time(
  fit <- tarvel(y ~ x1 + x2, ~ z1 + z2 + g, data = sim, verbose = FALSE)
)[["elapsed"]]
future::plan(future::sequential)
cat(sprintf(paste("fit: %d observations, %d trees per coefficient, %d chains of %d + %d",
                  "iterations: %.1f s\n"), n, fit$settings$trees, length(fit$chains),
            fit$settings$burn, fit$settings$draws, seconds))
print(summary(fit))
cat("\nScalar quantities by name (posterior::summarise_draws):\n")
print(posterior::summarise_draws(fit), n = 20)

band <- predict(fit, sim, type = "coefficients", interval = "credible")
rmse <- sqrt(colMeans((band[, , "fit"] - truth)^2))
cover <- colMeans(band[, , "lwr"] <= truth & truth <= band[, , "upr"])
# For comparison: a linear varying-coefficient model (covariates times modifiers) by lm.
linear <- lm(y ~ (x1 + x2) * (z1 + z2 + g), data = sim)
at <- function(a, b) predict(linear, transform(sim, x1 = a, x2 = b))
lm_beta <- cbind(at(0, 0), at(1, 0) - at(0, 0), at(0, 1) - at(0, 0))
lm_rmse <- sqrt(colMeans((lm_beta - truth)^2))
cat("\nCoefficient RMSE against the truth, coverage of the 95% intervals, and the RMSE of\n",
    "a linear varying-coefficient fit (lm with covariate-by-modifier products):\n", sep = "")
print(round(rbind(RMSE = rmse, coverage = cover, lm_RMSE = lm_rmse,
                  sd_truth = apply(truth, 2, sd)), 3))

png(file.path(out_dir, "simulated-estimated-vs-true.png"), width = 1200, height = 800,
    res = 110)
par(mfrow = c(2, 3), mar = c(4, 4, 2.5, 1))
for (j in c("(Intercept)", "x1")) {
  plot(truth[, j], band[, j, "fit"], pch = 16, cex = 0.5, col = "grey30",
       xlab = paste("true", j), ylab = paste("estimated", j), main = j)
  segments(truth[, j], band[, j, "lwr"], truth[, j], band[, j, "upr"],
           col = adjustcolor("steelblue", 0.15))
  abline(0, 1, col = "firebrick", lwd = 2)
}
plot(fit, "x2", "z1", main = "slope of x2 (constant) against z1")
abline(h = 0.5, col = "firebrick", lwd = 2)
curve0 <- plot(fit, "(Intercept)", "z1", main = "intercept against z1")
lines(curve0$value, 2 + 2 * sin(2 * pi * curve0$value) +
        mean(truth[, 1]) - mean(2 + 2 * sin(2 * pi * sim$z1)), col = "firebrick", lwd = 2)
plot(fit, "x1", "z2", main = "slope of x1 against z2")
lines(c(0, 0.5, 0.5, 1), 1 + mean(sim$g %in% c("c", "d")) + c(0, 0, 2, 2),
      col = "firebrick", lwd = 2)
plot(fit, "x1", "g", main = "slope of x1 by group")
points(1:4, 1 + 2 * mean(sim$z2 > 0.5) + c(0, 0, 1, 1), pch = 4, cex = 2, col = "firebrick",
       lwd = 2)
dev.off()

# Overview of the coefficient functions that matter, and the traces of the chains.
png(file.path(out_dir, "simulated-overview.png"), width = 1200, height = 900, res = 110)
plot(fit)
dev.off()
png(file.path(out_dir, "simulated-traces.png"), width = 1200, height = 900, res = 110)
plot(fit, type = "trace")
dev.off()

# New outcomes from the same truth: how often do the 95% prediction intervals hold them?
new <- data.frame(x1 = rnorm(2000), x2 = rnorm(2000), z1 = runif(2000), z2 = runif(2000),
                  g = factor(sample(c("a", "b", "c", "d"), 2000, replace = TRUE)))
new_truth <- cbind(2 + 2 * sin(2 * pi * new$z1),
                   1 + 2 * (new$z2 > 0.5) + (new$g %in% c("c", "d")), 0.5)
new$y <- rowSums(cbind(1, new$x1, new$x2) * new_truth) + rnorm(2000, sd = 0.5)
pi <- predict(fit, new, interval = "prediction")
cat(sprintf(paste("\nError sd: %.3f (truth 0.5). 95%% prediction intervals hold %.1f%% of",
                  "2000 new outcomes (mean width %.2f).\n"), sigma(fit),
            100 * mean(pi[, "lwr"] <= new$y & new$y <= pi[, "upr"]),
            mean(pi[, "upr"] - pi[, "lwr"])))
if (requireNamespace("loo", quietly = TRUE)) {
  cat("\nApproximate leave-one-out cross-validation:\n")
  print(loo::loo(fit))
}

# Binary outcome with known probit-scale coefficient functions:
# P(y = 1) = Phi(b0(z) + x * b1(z)), e.g. whether a treatment's effect on a yes/no
# outcome changes with age (z1) and a group.
cat("\n== Binary outcome (probit link) with known coefficient functions\n")
set.seed(7)
n <- 1000
bin <- data.frame(x = rnorm(n), z1 = runif(n), g = factor(sample(c("a", "b"), n, TRUE)))
truth <- cbind("(Intercept)" = -0.5 + 0.8 * sin(2 * pi * bin$z1),   # smooth in z1
               x = 1.2 * (bin$z1 > 0.5) - 0.4 * (bin$g == "b"))     # step in z1, group shift
eta <- truth[, 1] + bin$x * truth[, 2]
bin$y <- rbinom(n, 1, pnorm(eta))
seconds <- system.time(
  fit <- tarvel(y ~ x, ~ z1 + g, data = bin, family = binomial(link = "probit"),
                trees = 30, draws = 1000, burn = 1000, chains = 2, verbose = FALSE)
)[["elapsed"]]
cat(sprintf("fit: %d observations, 2 chains of 1000 + 1000 iterations: %.1f s\n", n, seconds))
print(fit)
est <- coef(fit)
cat("\nCoefficient RMSE (probit scale):\n")
print(round(sqrt(colMeans((est - truth)^2)), 3))
prob <- fitted(fit)
cat(sprintf("Probability RMSE against the truth: %.3f; Brier score %.3f\n",
            sqrt(mean((prob - pnorm(eta))^2)), mean((bin$y - prob)^2)))

png(file.path(out_dir, "binary_coefficients.png"), width = 1500, height = 550, res = 120)
par(mfrow = c(1, 3))
o <- order(bin$z1)
for (j in colnames(truth)) {
  plot(bin$z1, est[, j], pch = 16, cex = 0.5, col = ifelse(bin$g == "a", "steelblue", "tomato"),
       xlab = "z1", ylab = paste("coefficient of", j, "(probit scale)"),
       main = paste("estimated (points, colour = g) and true (lines):", j), cex.main = 0.8)
  for (lev in c("a", "b")) {
    k <- o[bin$g[o] == lev]
    lines(bin$z1[k], truth[k, j], lwd = 2, col = ifelse(lev == "a", "navy", "darkred"))
  }
}
# Calibration: observed share of ones against the fitted probability, in ten bins.
bins <- cut(prob, quantile(prob, 0:10 / 10), include.lowest = TRUE)
plot(tapply(prob, bins, mean), tapply(bin$y, bins, mean), xlim = c(0, 1), ylim = c(0, 1),
     pch = 19, xlab = "fitted probability (bin mean)", ylab = "observed share of ones",
     main = "calibration (ten bins of fitted probability)", cex.main = 0.8)
abline(0, 1, lty = 2)
invisible(dev.off())

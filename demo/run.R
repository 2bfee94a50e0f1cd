# Quorvane demo: fit a varying-coefficient model to simulated data whose coefficient
# functions are known, and see how well they come back.
#
#   y = beta_0(z) + x1 * beta_1(z) + x2 * beta_2(z) + e,   e ~ N(0, 0.5^2)
#
#   beta_0 = 1 + 2 sin(2 pi z1)        (smooth, nonlinear in a continuous modifier)
#   beta_1 = 1.5 if z2 > 0.5, else -0.5 (a step in another continuous modifier)
#   beta_2 = -1, 0, 1, 2 for the levels 0..3 of a categorical modifier
#
# The outcome and covariates are standardised before fitting and the coefficient draws are
# rescaled to the data's own units afterwards, through the package's .Call routines.
# Prints the time taken, the coefficient RMSE and 95% interval coverage against the truth
# (next to a linear varying-coefficient fit by lm), and writes
# demo-output/coefficients.png.

library(Quorvane)

set.seed(2024)
N <- 1000
z1 <- runif(N); z2 <- runif(N); zc <- sample(0:3, N, replace = TRUE)
x1 <- rnorm(N, 2, 1.5); x2 <- rnorm(N, -1, 0.5)
truth <- function(z1, z2, zc) {
  cbind(1 + 2 * sin(2 * pi * z1), ifelse(z2 > 0.5, 1.5, -0.5), c(-1, 0, 1, 2)[zc + 1])
}
beta <- truth(z1, z2, zc)
y <- beta[, 1] + x1 * beta[, 2] + x2 * beta[, 3] + 0.5 * rnorm(N)

# Standardise: the model is fitted to (y - y_mean) / y_sd on standardised covariates.
y_mean <- mean(y); y_sd <- sd(y)
x_mean <- c(0, mean(x1), mean(x2)); x_sd <- c(1, sd(x1), sd(x2))
X <- rbind(1, (x1 - x_mean[2]) / x_sd[2], (x2 - x_mean[3]) / x_sd[3])  # one column per observation

# Testing points trace each coefficient along the modifier it depends on.
grid <- seq(0, 1, length.out = 101)
test <- data.frame(z1 = c(grid, rep(0.3, 101), rep(0.3, 4)),
                   z2 = c(rep(0.3, 101), grid, rep(0.3, 4)),
                   zc = c(rep(0L, 202), 0:3))
N_test <- nrow(test)

M <- 50L; burn <- 1000L; nd <- 1000L
cat(sprintf("Fitting N = %d observations, p = 3 coefficients, %d trees each, %d + %d iterations\n",
            N, M, burn, nd))
started <- proc.time()[["elapsed"]]
fit <- .Call("_Quorvane_tarvel_ind_fit",
             (y - y_mean) / y_sd, seq_len(N) - 1L, rep(1L, N), X,
             rbind(z1, z2, deparse.level = 0), matrix(as.integer(zc), 1),
             matrix(1, 3, N_test), rbind(test$z1, test$z2), matrix(test$zc, 1),
             c(TRUE, TRUE), NULL, list(0:3), NULL, FALSE,
             0L, FALSE, 0, 0, 0,               # reserved, no random-combination rules
             FALSE, 0.5, 1, 0, 0,              # no sparsity prior
             1, 3,                             # prior of the error variance
             M, nd, burn, 1L, TRUE, FALSE, FALSE, 100L,
             PACKAGE = "Quorvane")
elapsed <- proc.time()[["elapsed"]] - started
cat(sprintf("Time taken: %.1f s (%.2f ms per iteration)\n", elapsed,
            1000 * elapsed / (burn + nd)))

rescale <- function(draws) {
  .Call("_Quorvane_rescale_beta", draws, y_mean, y_sd, x_mean, x_sd, PACKAGE = "Quorvane")
}
train_draws <- rescale(fit$beta_train)
test_draws <- rescale(fit$beta_test)

post_mean <- apply(train_draws, c(2, 3), mean)
lower <- apply(train_draws, c(2, 3), quantile, 0.025)
upper <- apply(train_draws, c(2, 3), quantile, 0.975)
rmse <- sqrt(colMeans((post_mean - beta)^2))
coverage <- colMeans(lower <= beta & beta <= upper)

df <- data.frame(y, x1, x2, z1, z2, zc = factor(zc))
linear <- lm(y ~ (x1 + x2) * (z1 + z2 + zc), data = df)
at <- function(a, b) predict(linear, transform(df, x1 = a, x2 = b))
lm_beta <- cbind(at(0, 0), at(1, 0) - at(0, 0), at(0, 1) - at(0, 0))
lm_rmse <- sqrt(colMeans((lm_beta - beta)^2))

cat("\nCoefficient recovery at the training observations:\n")
cat(sprintf("  %-28s %10s %14s %12s\n", "", "RMSE", "95% coverage", "lm RMSE"))
labels <- c("beta_0 (sin in z1)", "beta_1 (step in z2)", "beta_2 (categorical)")
for (j in 1:3) {
  cat(sprintf("  %-28s %10.3f %13.1f%% %12.3f\n", labels[j], rmse[j], 100 * coverage[j],
              lm_rmse[j]))
}
cat(sprintf("  %-28s %10.3f %13.1f%% %12.3f\n", "all", sqrt(mean(rmse^2)),
            100 * mean(coverage), sqrt(mean(lm_rmse^2))))
cat(sprintf("Posterior mean of the error sd: %.3f (truth 0.5)\n",
            mean(fit$sigma[(burn + 1):(burn + nd)]) * y_sd))

# Plot: estimated versus true coefficient functions with 95% credible bands.
summ <- function(rows, j) {
  d <- test_draws[, rows, j, drop = FALSE]
  list(mean = colMeans(d[, , 1]), lo = apply(d[, , 1], 2, quantile, 0.025),
       hi = apply(d[, , 1], 2, quantile, 0.975))
}
dir.create("demo-output", showWarnings = FALSE)
out_file <- file.path("demo-output", "coefficients.png")
png(out_file, width = 1500, height = 500, res = 110)
par(mfrow = c(1, 3), mar = c(4.2, 4.2, 2.5, 1))
band_plot <- function(x, s, true, xlab, main, where) {
  plot(x, true, type = "n", ylim = range(s$lo, s$hi, true), xlab = xlab,
       ylab = "coefficient", main = main)
  polygon(c(x, rev(x)), c(s$lo, rev(s$hi)), col = "#9ecae1", border = NA)
  lines(x, s$mean, col = "#08519c", lwd = 2)
  lines(x, true, col = "black", lwd = 2, lty = 2)
  legend(where, c("truth", "posterior mean", "95% band"), lty = c(2, 1, NA),
         lwd = c(2, 2, NA), pch = c(NA, NA, 15), col = c("black", "#08519c", "#9ecae1"),
         bty = "n", cex = 0.85)
}
band_plot(grid, summ(1:101, 1), truth(grid, 0.3, 0)[, 1], "z1", "beta_0: smooth in z1",
          "topright")
band_plot(grid, summ(102:202, 2), truth(0.3, grid, 0)[, 2], "z2", "beta_1: step in z2",
          "bottomright")
s3 <- summ(203:206, 3)
plot(0:3, truth(0.3, 0.3, 0:3)[, 3], pch = 4, cex = 2, lwd = 2, xaxt = "n",
     ylim = range(s3$lo, s3$hi, -1, 2), xlab = "level of the categorical modifier",
     ylab = "coefficient", main = "beta_2: one value per level", xlim = c(-0.5, 3.5))
axis(1, at = 0:3)
arrows(0:3, s3$lo, 0:3, s3$hi, angle = 90, code = 3, length = 0.05, col = "#08519c", lwd = 2)
points(0:3, s3$mean, pch = 19, col = "#08519c")
legend("topleft", c("truth", "posterior mean and 95% interval"), pch = c(4, 19),
       col = c("black", "#08519c"), bty = "n", cex = 0.85)
invisible(dev.off())
cat(sprintf("Wrote %s\n", out_file))

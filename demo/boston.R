# Real data: median house value (medv, $1000s) in 506 Boston tracts, on the average number
# of rooms (rm) and the share of lower-status residents (lstat), with coefficients that
# vary with crime (crim, on the log scale), nitrogen oxides (nox), distance to employment
# centres (dis), the share of old buildings (age) and whether the tract bounds the Charles
# river (chas). The package defaults: four chains through future.apply (here one after the
# other; with future::plan(multisession) they would run in parallel), 100 trees each.
cat("\n== Boston housing values (MASS::Boston)\n")
boston <- MASS::Boston
boston$chas <- factor(boston$chas, levels = 0:1, labels = c("no", "yes"))
future::plan(future::sequential)
set.seed(506)
seconds <- system.time(
  fit <- tarvel(medv ~ rm + lstat, ~ log(crim) + nox + dis + age + chas, data = boston,
                verbose = FALSE)
)[["elapsed"]]
cat(sprintf("fit: four chains, %.1f s\n", seconds))
# In a few tracts (around the group at nox = 0.605) the intercept and the slope of rooms
# trade off locally, along a ridge the chains cross slowly even with the pair moves that
# draw slope and intercept trees together: the convergence check says so for the
# coefficient functions there.
print(summary(fit))
cat("\nScalar parameters (posterior::summarise_draws):\n")
print(posterior::summarise_draws(fit))
cat("\nResidual sd: ", format(sd(residuals(fit)), digits = 3),
    " (linear model with constant coefficients: ",
    format(summary(lm(medv ~ rm + lstat, boston))$sigma, digits = 3), ")\n", sep = "")

# A six-room house in a tract with 10% lower-status residents, at low and high pollution.
house <- data.frame(rm = 6, lstat = 10, crim = 0.25, dis = 4, age = 70, chas = "no",
                    nox = c(0.45, 0.7))
cat("\nPredicted median value of a six-room house, NOx 0.45 vs 0.70:\n")
print(round(predict(fit, house, interval = "credible"), 2))

png(file.path(out_dir, "boston-overview.png"), width = 1200, height = 900, res = 110)
plot(fit)
dev.off()
png(file.path(out_dir, "boston-coefficients.png"), width = 1200, height = 800, res = 110)
par(mfrow = c(2, 3), mar = c(4, 4, 2.5, 1))
imp <- summary(fit)$importance
for (j in c("rm", "lstat")) {
  top <- names(sort(imp[j, ], decreasing = TRUE))[1:3]
  for (m in top) plot(fit, j, m, main = sprintf("%s by %s", j, m))
}
dev.off()

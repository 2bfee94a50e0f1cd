# Binary outcomes: a probit tarvel fit against dbarts' probit BART and mgcv's
# gam(binomial(link = "probit")) with the right by-smooths, on a simulated truth with known
# probit-scale coefficient functions.
#
#   Rscript bench/binary.R [replicates [png]]      defaults: 3 bench/output/binary.png
#   QUORVANE_BENCH_FIRST=6 Rscript bench/binary.R 5  replicates 6 to 10
#
# The peers are installed into a benchmark-local library (git-ignored):
#   Rscript -e 'install.packages("dbarts", lib = "bench/.peers")'   (mgcv ships with R)
#
# Truth: P(y = 1) = Phi(b0(z) + x1 b1(z) + x2 b2(z)), x1, x2 standard normal, z1, z2 uniform
# on (-1, 1), g a factor with levels a, b, c, and a noise modifier z3:
#   b0(z) = -0.3 + 0.7 sin(pi z1)            (smooth)
#   b1(z) = 1{z2 > 0} - 0.5 + 0.5 1{g = c}   (a step and a group shift)
#   b2(z) = 0.8 z1                           (linear in a modifier)
# 1000 training and 5000 test observations per replicate. Figures on the test data:
# out-of-sample log score (mean log predictive probability of the outcome; higher is
# better), Brier score and AUC; for tarvel and mgcv, the RMSE of the coefficient functions
# on the probit scale and the coverage of their 95% intervals.
# tarvel: the package defaults (100 trees per coefficient, 4 chains of 1000 + 1000
# iterations; QUORVANE_BENCH_ARGS='list(...)' gives other settings). dbarts: probit BART
# on (x1, x2, z1, z2, z3, g), 200 trees, 1000 + 1000 iterations. mgcv: y ~ s(z1) + g +
# s(z2, by = x1) + g:x1 + s(z1, by = x2) (REML), the structure of the truth given to it;
# mgcv_all: the same gam not told the structure, every modifier's smooth (and g) for every
# coefficient: y ~ s(z1) + s(z2) + s(z3) + g + s(z1, by = x1) + ... + g:x2.
#
# Measured with the defaults (3 replicates, means; log score / Brier / AUC; coefficient RMSE
# b0, b1, b2; 95% coverage; seconds):
#   tarvel  -0.527 / 0.178 / 0.803; 0.085, 0.203, 0.105; coverage 1.00, 0.97, 1.00; 40 s
#   dbarts  -0.567 / 0.193 / 0.767;                                                 16 s
#   mgcv    -0.526 / 0.176 / 0.805; 0.084, 0.204, 0.079; coverage 1.00, 0.78, 1.00; 0.4 s
# tarvel's log score is 0.03-0.04 above probit BART's in every replicate and within 0.01 of
# the gam that is told which modifier moves which coefficient (+0.003, -0.005, -0.008): the
# gam's smooth fits the linear b2 better than steps do. With 50 trees and 2 chains: -0.526
# (+0.005, -0.006, -0.009 against the gam), 11 s.
# Ten replicates (tarvel minus the gam, per replicate), package defaults with pair moves and
# burn 500: +0.0037 -0.0050 -0.0079 -0.0104 +0.0020 +0.0001 +0.0006 -0.0037 -0.0004 +0.0021
# (mean -0.0019); with cut and slab moves (today's defaults): +0.0030 -0.0045 -0.0068 -0.0096
# +0.0021 -0.0012 -0.0001 -0.0032 -0.0010 +0.0021 (mean -0.0019, se 0.0013), the largest
# R-hat of a fit 1.05-1.16 (median 1.06) instead of 1.08-1.16 (median 1.10).
# Ten replicates (tarvel minus the gam, per replicate), package defaults:
# +0.0032 -0.0047 -0.0079 -0.0093 +0.0016 +0.0001 -0.0003 -0.0037 -0.0010 +0.0022
# (mean -0.0020); with linear trends (QUORVANE_BENCH_ARGS='list(linear = TRUE)'):
# +0.0041 -0.0035 -0.0055 -0.0093 +0.0016 +0.0013 +0.0025 -0.0010 +0.0006 +0.0013
# (mean -0.0008; better than without in 7 of 10, worse in 1), b2's RMSE 0.063 against the
# gam's 0.066 (0.10-0.12 without trends in the first three). With b2's true trend given as
# an offset instead, the bound on what trends can do here, replicates 1-5: +0.0037 -0.0037
# -0.0059 -0.0059 +0.0044 (mean -0.0015, against -0.0025 with learnt trends).
# With trends and a tree prior that splits less (QUORVANE_BENCH_ARGS='list(linear = TRUE,
# base = 0.5)'): +0.0044 -0.0033 -0.0052 -0.0062 +0.0024 +0.0020 +0.0021 -0.0014 +0.0017
# +0.0017 (mean -0.0002, better than the gam in 6 of 10; means over the ten: log score
# -0.530 and -0.530, Brier 0.178 and 0.178, AUC 0.801 and 0.802); neither is a default
# (see ?tarvel, `linear`, `base`).
# Ten replicates with today's defaults (every tree updated twice per iteration), tarvel minus
# the gam told the structure: +0.0037 -0.0057 -0.0076 -0.0111 +0.0022 -0.0001 +0.0018
# -0.0032 +0.0002 +0.0023 (mean -0.0018); minus the gam not told it (mgcv_all): +0.0084
# -0.0035 +0.0029 +0.0094 +0.0094 +0.0030 +0.0082 -0.0017 +0.0070 +0.0066 (mean +0.0050,
# better in 8 of 10); minus dbarts +0.033 to +0.043. Means: log score tarvel -0.532, mgcv
# -0.530, mgcv_all -0.537, dbarts -0.569; coefficient RMSE tarvel 0.125 / 0.198 / 0.113,
# mgcv_all 0.137 / 0.233 / 0.127; coverage of x1's step 0.955 (mgcv 0.809, mgcv_all 0.829).
# Where the gam told the structure is far ahead (replicates 3 and 4) the data hold a
# chance pattern in z3 that the gam is not allowed to see: given s(z3, by = x1) as well it
# uses it too (replicate 4: 4.35 effective degrees of freedom, log score -0.0143).
# Replicates 11-20 (QUORVANE_BENCH_FIRST=11), tarvel minus the gam told the structure:
#   defaults      +0.0006 -0.0007 -0.0045 -0.0013 -0.0051 -0.0022 -0.0043 +0.0010 -0.0041 +0.0027
#   linear = TRUE -0.0006 +0.0023 -0.0027 +0.0016 -0.0033 -0.0001 -0.0036 +0.0043 -0.0034 +0.0024
#   and base 0.5  +0.0007 +0.0004 -0.0025 +0.0005 -0.0021 -0.0004 -0.0024 +0.0040 -0.0039 +0.0028
# Over replicates 1-20 (mean, standard error, replicates better than the gam): defaults
# -0.0018 (0.0009, 8); linear = TRUE -0.0006 (0.0008, 10); linear = TRUE, base = 0.5
# -0.0002 (0.0007, 11). With trends tarvel is level with the gam told the structure.
peers <- file.path("bench", ".peers")
if (dir.exists(peers)) .libPaths(c(normalizePath(peers), .libPaths()))
suppressMessages({
  library(Quorvane)
  library(mgcv)
  library(dbarts)
})
args <- commandArgs(trailingOnly = TRUE)
n_rep <- if (length(args) >= 1) as.integer(args[1]) else 3L
out_png <- if (length(args) >= 2) args[2] else file.path("bench", "output", "binary.png")
# tarvel's settings: the package defaults unless QUORVANE_BENCH_ARGS gives others, as in
# QUORVANE_BENCH_ARGS='list(trees = 50, chains = 2)'.
tarvel_settings <- eval(parse(text = Sys.getenv("QUORVANE_BENCH_ARGS", "list()")))

simulate <- function(n) {
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), z1 = runif(n, -1, 1), z2 = runif(n, -1, 1),
                  z3 = runif(n, -1, 1), g = factor(sample(c("a", "b", "c"), n, TRUE)))
  beta <- cbind(`(Intercept)` = -0.3 + 0.7 * sin(pi * d$z1),
                x1 = (d$z2 > 0) - 0.5 + 0.5 * (d$g == "c"), x2 = 0.8 * d$z1)
  d$eta <- beta[, 1] + d$x1 * beta[, 2] + d$x2 * beta[, 3]
  d$y <- rbinom(n, 1, pnorm(d$eta))
  list(data = d, beta = beta)
}

scores <- function(p, y) {
  p <- pmin(pmax(p, 1e-12), 1 - 1e-12)
  r <- rank(p)
  n1 <- sum(y == 1); n0 <- sum(y == 0)
  c(log_score = mean(ifelse(y == 1, log(p), log(1 - p))), brier = mean((y - p)^2),
    auc = (sum(r[y == 1]) - n1 * (n1 + 1) / 2) / (n1 * n0))
}

# Coefficient functions of the gam at new data, with 95% intervals: the linear predictor
# with one covariate set to 1 minus that with it set to 0 (the others 0), through the
# prediction matrix.
gam_coefficients <- function(g, new) {
  V <- vcov(g)
  at <- function(x1, x2) {
    nd <- new
    nd$x1 <- x1
    nd$x2 <- x2
    predict(g, nd, type = "lpmatrix")
  }
  base <- at(0, 0)
  sets <- list(`(Intercept)` = base, x1 = at(1, 0) - base, x2 = at(0, 1) - base)
  lapply(sets, function(D) {
    fit <- drop(D %*% coef(g))
    se <- sqrt(rowSums((D %*% V) * D))
    cbind(fit = fit, lwr = fit - 1.96 * se, upr = fit + 1.96 * se)
  })
}

coef_figures <- function(est, beta) {
  rmse <- vapply(colnames(beta), function(j) sqrt(mean((est[[j]][, "fit"] - beta[, j])^2)), 1)
  cover <- vapply(colnames(beta), function(j) {
    mean(est[[j]][, "lwr"] <= beta[, j] & beta[, j] <= est[[j]][, "upr"])
  }, 1)
  c(rmse = rmse, coverage = cover)
}

rows <- list()
keep <- NULL
# QUORVANE_BENCH_FIRST=6 starts at replicate 6 (each replicate has its own seed, 100 + r).
first <- as.integer(Sys.getenv("QUORVANE_BENCH_FIRST", "1"))
for (k in seq_len(n_rep)) {
  r <- first + k - 1L
  set.seed(100 + r)
  train <- simulate(1000)
  test <- simulate(5000)
  d <- train$data
  nd <- test$data
  # tarvel
  t0 <- proc.time()[["elapsed"]]
  fit <- do.call(tarvel, c(list(y ~ x1 + x2, ~ z1 + z2 + z3 + g, data = d,
                               family = binomial(link = "probit"), verbose = FALSE),
                          tarvel_settings))
  t_tarvel <- proc.time()[["elapsed"]] - t0
  p_tarvel <- predict(fit, nd, type = "response")
  cf <- predict(fit, nd, type = "coefficients", interval = "credible")
  est_tarvel <- lapply(setNames(seq_len(3), colnames(test$beta)), function(j) cf[, j, ])
  # dbarts
  cols <- c("x1", "x2", "z1", "z2", "z3", "g")
  t0 <- proc.time()[["elapsed"]]
  b <- dbarts::bart(x.train = d[, cols], y.train = d$y, x.test = nd[, cols], ntree = 200L,
                    ndpost = 1000L, nskip = 1000L, verbose = FALSE)
  t_bart <- proc.time()[["elapsed"]] - t0
  p_bart <- colMeans(pnorm(b$yhat.test))
  # mgcv
  t0 <- proc.time()[["elapsed"]]
  g <- mgcv::gam(y ~ s(z1) + g + s(z2, by = x1) + g:x1 + s(z1, by = x2),
                 family = binomial(link = "probit"), data = d, method = "REML")
  t_gam <- proc.time()[["elapsed"]] - t0
  p_gam <- predict(g, nd, type = "response")
  est_gam <- gam_coefficients(g, nd)
  # The same gam not told the structure: every modifier may move every coefficient.
  t0 <- proc.time()[["elapsed"]]
  g_all <- mgcv::gam(y ~ s(z1) + s(z2) + s(z3) + g +
                       s(z1, by = x1) + s(z2, by = x1) + s(z3, by = x1) + g:x1 +
                       s(z1, by = x2) + s(z2, by = x2) + s(z3, by = x2) + g:x2,
                     family = binomial(link = "probit"), data = d, method = "REML")
  t_gam_all <- proc.time()[["elapsed"]] - t0
  p_gam_all <- predict(g_all, nd, type = "response")
  est_gam_all <- gam_coefficients(g_all, nd)
  rows[[k]] <- rbind(
    tarvel = c(scores(p_tarvel, nd$y), coef_figures(est_tarvel, test$beta), seconds = t_tarvel),
    dbarts = c(scores(p_bart, nd$y), rep(NA, 6), seconds = t_bart),
    mgcv = c(scores(p_gam, nd$y), coef_figures(est_gam, test$beta), seconds = t_gam),
    mgcv_all = c(scores(p_gam_all, nd$y), coef_figures(est_gam_all, test$beta),
                 seconds = t_gam_all))
  cat(sprintf("replicate %d\n", r))
  print(round(rows[[k]], 3))
  if (k == 1L) {
    keep <- list(nd = nd, beta = test$beta, tarvel = est_tarvel, gam = est_gam,
                 p = cbind(tarvel = p_tarvel, dbarts = p_bart, mgcv = p_gam))
  }
}
mean_tab <- Reduce(`+`, rows) / n_rep
cat(sprintf("\nMeans over %d replicates (log score: higher is better):\n", n_rep))
print(round(mean_tab, 3))
diffs <- sapply(rows, function(t) t["tarvel", "log_score"] - t[c("dbarts", "mgcv", "mgcv_all"), "log_score"])
cat("tarvel minus peer log score per replicate:\n")
print(round(diffs, 4))

dir.create(dirname(out_png), showWarnings = FALSE, recursive = TRUE)
png(out_png, width = 1600, height = 1000, res = 120)
par(mfrow = c(2, 3), mar = c(4, 4, 3, 1))
show <- seq_len(1500)
modifier <- c(`(Intercept)` = "z1", x1 = "z2", x2 = "z1")
for (j in names(modifier)) {
  z <- keep$nd[[modifier[j]]][show]
  plot(z, keep$tarvel[[j]][show, "fit"], pch = 16, cex = 0.4, col = adjustcolor("steelblue", 0.5),
       xlab = modifier[j], ylab = "probit scale", main = paste("coefficient of", j),
       ylim = range(keep$beta[show, j], keep$tarvel[[j]][show, "fit"], keep$gam[[j]][show, "fit"]))
  points(z, keep$gam[[j]][show, "fit"], pch = 16, cex = 0.4, col = adjustcolor("darkorange", 0.5))
  points(z, keep$beta[show, j], pch = 16, cex = 0.3, col = "black")
  legend("topleft", c("truth", "tarvel", "mgcv"), col = c("black", "steelblue", "darkorange"),
         pch = 16, bty = "n", cex = 0.8)
}
for (k in colnames(keep$p)) {
  p <- keep$p[, k]
  bins <- cut(p, unique(quantile(p, 0:10 / 10)), include.lowest = TRUE)
  plot(tapply(p, bins, mean), tapply(keep$nd$y, bins, mean), xlim = c(0, 1), ylim = c(0, 1),
       pch = 19, xlab = "predicted probability (bin mean)", ylab = "observed share of ones",
       main = sprintf("%s calibration (test data)", k))
  abline(0, 1, lty = 2)
}
invisible(dev.off())
cat("figure written to", out_png, "\n")

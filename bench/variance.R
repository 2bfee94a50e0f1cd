# An error variance that changes with the modifiers: tarvel(variance = ~ w) against the
# homoskedastic tarvel fit, on a simulated truth and on MASS::mcycle.
#
#   Rscript bench/variance.R [part]        part: "truth", "mcycle" or "both" (default)
#
# Peers (benchmark-local library, git-ignored; mgcv ships with R):
#   Rscript -e 'install.packages("dbarts", lib = "bench/.lib")'
#
# (1) Truth: N = 500 training and 2000 test rows, x standard normal, z1, z2 uniform on (0, 1):
#   y = b0(z) + x b1(z) + e,  b0 = sin(2 pi z1),  b1 = 1 + 1{z2 > 0.5},
#   sd(e) = 0.2 + 0.3 z1 + 0.8 1{z1 > 0.6}   (a smooth trend and a step; calm below 0.6).
#   Figures on the test rows: RMSE of the error sd (posterior mean) and of the coefficient
#   functions, 95% prediction-interval coverage in the calm (z1 < 0.6) and the noisy region,
#   and the same design with a constant error sd (the root mean square of the one above),
#   to check that the variance trees cost the coefficients nothing when there is nothing
#   to find. tarvel: 50 trees per coefficient, 2 chains of 500 + 500 iterations.
# (2) mcycle (133 rows, accel ~ times): 5-fold cross-validation with fixed folds; per
#   method the mean log predictive density per held-out row, the RMSE, the 95%
#   prediction-interval coverage in each quarter of times, and CPU seconds (user + system
#   of this process, so that the other jobs on the machine do not count). tarvel:
#   accel ~ 1 with modifiers ~ times, 50 trees, 2 chains of 1000 + 1000 iterations;
#   gam(list(accel ~ s(times, k = 20), ~ s(times)), family = gaulss()) (plug-in normal
#   density); dbarts: bart(times, accel), 200 trees, 1000 + 1000 iterations (its draws'
#   normal mixture). CPU seconds count one process: tarvel's chains run one after the other.
#
# Measured (variance_spread 3 and 10 variance trees, the defaults; one run, seeds as in the
# script; CPU seconds of this process on a shared 2-core machine):
#   truth                     sd RMSE  b0 RMSE  b1 RMSE  cover calm  cover noisy  CPU s
#   heteroskedastic data
#     tarvel                    0.500    0.147    0.174       1.000        0.828    2.6
#     tarvel, variance          0.072    0.129    0.082       0.977        0.948    2.8
#   homoskedastic data (sd 0.82 everywhere)
#     tarvel                    0.006    0.109    0.160       0.949        0.951    2.7
#     tarvel, variance          0.062    0.107    0.154       0.946        0.951    3.2
#   Replicates 2 and 3 (QUORVANE_BENCH_REPLICATE), the same rows in that order:
#     hetero  tarvel            0.480 0.494  0.130 0.194  0.128 0.140  1.000 1.000  0.791 0.816
#     hetero  tarvel, variance  0.079 0.071  0.104 0.109  0.076 0.086  0.977 0.965  0.924 0.953
#     homo    tarvel            0.002 0.010  0.111 0.134  0.119 0.164  0.957 0.959  0.940 0.953
#     homo    tarvel, variance  0.048 0.044  0.124 0.139  0.122 0.154  0.962 0.951  0.943 0.960
#   Over the three replicates the variance fit's coefficient RMSE on the heteroskedastic
#   data (b0 0.114, b1 0.081) is below the homoskedastic fit's on the homoskedastic data
#   (0.118, 0.148) and on the same heteroskedastic data (0.157, 0.147); on the
#   homoskedastic data the variance trees cost b0 4% (0.123 against 0.118) and gain b1 3%
#   (0.143 against 0.148). Prediction-interval coverage 0.965-0.977 in the calm region and
#   0.924-0.953 in the noisy one, against 1.000 and 0.79-0.83 without variance.
#   mcycle, 5-fold CV          lpd per row  RMSE   coverage Q1    Q2    Q3    Q4  CPU s
#     tarvel                        -4.634  24.69          1.000 0.909 0.879 0.909   6.9
#     tarvel, variance = ~ times    -4.307  24.25          1.000 0.939 0.970 0.970   8.8
#     gam, gaulss                   -4.481  23.57          0.882 0.879 0.970 0.848   2.2
#     dbarts                        -4.613  24.09          1.000 0.970 0.879 0.909   2.7
# The error sd's spread on mcycle is wide (about 1 ms^-2 before the impact, 40 after it):
# with QUORVANE_VARIANCE_SETTINGS='list(variance_spread = 6)' the variance fit scored
# -4.263 and with 10 -4.243 (coverage 1.000 0.939 0.970 0.970 both), but on the simulated
# truth spread 10 raised the sd RMSE to 0.112 (0.106 on the homoskedastic data), so the
# default stays at 3. stochtree was not tried (not installed).
# Fits without variance: the shared tree moves only test whether a tree holds factors, and
# a default fit's CPU time is unchanged (N = 1000, 50 trees, 300 + 300 iterations, one
# chain, min of 3: 0.997 and 1.041 s before, 1.009 and 1.021 s after, two alternating runs).

args <- commandArgs(trailingOnly = TRUE)
part <- if (length(args)) args[[1L]] else "both"
lib <- file.path("bench", ".lib")
if (dir.exists(lib)) .libPaths(c(.libPaths(), normalizePath(lib)))
suppressPackageStartupMessages(library(Quorvane))

cpu <- function() sum(proc.time()[c("user.self", "sys.self", "user.child", "sys.child")])

# Mean over held-out rows of log mean_s exp(ll[s, i]).
lpd <- function(ll) {
  top <- apply(ll, 2L, max)
  mean(top + log(colMeans(exp(sweep(ll, 2L, top)))))
}

# QUORVANE_VARIANCE_SETTINGS='list(variance_spread = 10)' tries other variance settings.
variance_settings <- eval(parse(text = Sys.getenv("QUORVANE_VARIANCE_SETTINGS", "list()")))

tarvel_fit <- function(formula, modifiers, data, variance, trees, draws, burn) {
  args <- list(formula, modifiers, data = data, trees = trees, draws = draws, burn = burn,
               chains = 2, verbose = FALSE, variance = variance)
  if (!is.null(variance)) args$control <- do.call(tarvel_control, variance_settings)
  suppressWarnings(suppressMessages(do.call(tarvel, args)))
}

# ---- (1) the simulated truth ----------------------------------------------------------
truth <- function(n, seed, hetero = TRUE) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), z1 = runif(n), z2 = runif(n))
  d$b0 <- sin(2 * pi * d$z1)
  d$b1 <- 1 + (d$z2 > 0.5)
  sd <- 0.2 + 0.3 * d$z1 + 0.8 * (d$z1 > 0.6)
  u <- seq(0, 1, length.out = 1e5)
  d$sd <- if (hetero) sd else rep(sqrt(mean((0.2 + 0.3 * u + 0.8 * (u > 0.6))^2)), n)
  d$y <- d$b0 + d$x * d$b1 + rnorm(n, sd = d$sd)
  d
}

truth_figures <- function(fit, test) {
  coefs <- predict(fit, test, type = "coefficients")
  sd <- predict(fit, test, type = "sd")
  pi <- predict(fit, test, interval = "prediction")
  inside <- test$y >= pi[, "lwr"] & test$y <= pi[, "upr"]
  calm <- test$z1 < 0.6
  c(rmse_sd = sqrt(mean((sd - test$sd)^2)),
    rmse_b0 = sqrt(mean((coefs[, "(Intercept)"] - test$b0)^2)),
    rmse_b1 = sqrt(mean((coefs[, "x"] - test$b1)^2)),
    cover_calm = mean(inside[calm]), cover_noisy = mean(inside[!calm]))
}

# Replicate r draws its training and test data from seeds 10 r + 1 and 10 r + 2
# (QUORVANE_BENCH_REPLICATE=r; 1 by default).
run_truth <- function(r = as.integer(Sys.getenv("QUORVANE_BENCH_REPLICATE", "1"))) {
  rows <- list()
  for (hetero in c(TRUE, FALSE)) {
    train <- truth(500, 10 * r + 1, hetero)
    test <- truth(2000, 10 * r + 2, hetero)
    for (v in list(NULL, ~ z1 + z2)) {
      start <- cpu()
      fit <- tarvel_fit(y ~ x, ~ z1 + z2, train, v, trees = 50, draws = 500, burn = 500)
      secs <- cpu() - start
      rows[[length(rows) + 1L]] <- data.frame(
        data = if (hetero) "heteroskedastic" else "homoskedastic",
        fit = if (is.null(v)) "tarvel" else "tarvel, variance = ~ z1 + z2",
        t(round(truth_figures(fit, test), 3)), cpu_s = round(secs, 1))
    }
  }
  out <- do.call(rbind, rows)
  print(out, row.names = FALSE)
  invisible(out)
}

# ---- (2) mcycle by 5-fold cross-validation --------------------------------------------
quarter_coverage <- function(y, lwr, upr, quarter) {
  inside <- y >= lwr & y <= upr
  tapply(inside, quarter, sum)
}

run_mcycle <- function() {
  d <- MASS::mcycle
  set.seed(2024)
  fold <- sample(rep(1:5, length.out = nrow(d)))
  quarter <- cut(d$times, stats::quantile(d$times, 0:4 / 4), include.lowest = TRUE,
                 labels = paste0("Q", 1:4))
  methods <- c("tarvel", "tarvel_variance", "gam_gaulss",
               if (requireNamespace("dbarts", quietly = TRUE)) "dbarts")
  res <- lapply(methods, function(m) {
    list(ll = numeric(0), sq = numeric(0), cover = setNames(numeric(4), levels(quarter)),
         secs = 0)
  })
  names(res) <- methods
  for (k in 1:5) {
    train <- d[fold != k, ]
    test <- d[fold == k, ]
    q <- quarter[fold == k]
    for (m in methods) {
      start <- cpu()
      if (startsWith(m, "tarvel")) {
        fit <- tarvel_fit(accel ~ 1, ~ times, train,
                          if (m == "tarvel_variance") ~ times, trees = 50, draws = 1000,
                          burn = 1000)
        ll <- log_lik(fit, newdata = test)
        mu <- predict(fit, test)
        pi <- predict(fit, test, interval = "prediction")
        lwr <- pi[, "lwr"]
        upr <- pi[, "upr"]
        pointwise <- apply(ll, 2L, function(l) max(l) + log(mean(exp(l - max(l)))))
      } else if (m == "gam_gaulss") {
        g <- mgcv::gam(list(accel ~ s(times, k = 20), ~ s(times)), family = mgcv::gaulss(),
                       data = train)
        p <- predict(g, test, type = "response")
        mu <- p[, 1L]
        sdev <- 1 / p[, 2L]
        pointwise <- stats::dnorm(test$accel, mu, sdev, log = TRUE)
        lwr <- mu - 1.96 * sdev
        upr <- mu + 1.96 * sdev
      } else {
        set.seed(k)
        b <- dbarts::bart(as.matrix(train["times"]), train$accel, as.matrix(test["times"]),
                          ntree = 200, ndpost = 1000,
                          nskip = 1000, verbose = FALSE)
        draws <- b$yhat.test
        ll <- stats::dnorm(matrix(test$accel, nrow(draws), ncol(draws), byrow = TRUE), draws,
                           b$sigma, log = TRUE)
        pointwise <- apply(ll, 2L, function(l) max(l) + log(mean(exp(l - max(l)))))
        mu <- colMeans(draws)
        ynew <- draws + b$sigma * matrix(rnorm(length(draws)), nrow(draws))
        lwr <- apply(ynew, 2L, stats::quantile, 0.025)
        upr <- apply(ynew, 2L, stats::quantile, 0.975)
      }
      res[[m]]$secs <- res[[m]]$secs + cpu() - start
      res[[m]]$ll <- c(res[[m]]$ll, pointwise)
      res[[m]]$sq <- c(res[[m]]$sq, (test$accel - mu)^2)
      res[[m]]$cover <- res[[m]]$cover + quarter_coverage(test$accel, lwr, upr, q)
    }
  }
  n_q <- table(quarter)
  out <- do.call(rbind, lapply(methods, function(m) {
    r <- res[[m]]
    data.frame(method = m, lpd = round(mean(r$ll), 3), rmse = round(sqrt(mean(r$sq)), 2),
               t(round(r$cover / as.numeric(n_q), 3)), cpu_s = round(r$secs, 1))
  }))
  print(out, row.names = FALSE)
  invisible(out)
}

if (part %in% c("truth", "both")) {
  cat("== simulated truth\n")
  run_truth()
}
if (part %in% c("mcycle", "both")) {
  cat("== mcycle, 5-fold cross-validation\n")
  run_mcycle()
}

# Pooled against stacked chains, by 5-fold cross-validation on real data. Every fold is fitted
# once with the package defaults (4 chains one after the other); the same fit is scored with
# its chains pooled (equal weights) and stacked (combine_chains(): weights from each chain's
# leave-one-out densities on the training rows). Per data set and method: the mean log
# predictive density per held-out row (under compound symmetry, held-out subjects'
# joint densities divided by their rows), its standard error over rows (subjects) for the
# paired difference stacked - pooled, and the coverage of 95% intervals for new outcomes
# (Gaussian fits; exact quantiles of the normal mixture over the draws). Also the fits'
# diagnosis (the kind of non-convergence the check reports on each fold's training fit).
#
#   Rscript bench/stacking.R                    every data set
#   Rscript bench/stacking.R boston mtcars      only those named (boston, airquality,
#                                               mtcars, chick, pima, mcycle, trees)
#   QUORVANE_BENCH_ARGS='list(trees = 50)'      extra arguments of tarvel() for every fit
#
# Measured (package defaults at the commit that added combine_chains(); CPU seconds of the
# five fits; kinds: the diagnosis of each fold's training fit):
#
#   data        rows  pooled   stacked  stacked-pooled (se)  coverage pooled/stacked  kinds
#   boston       506  -2.448   -2.453   -0.0052 (0.0069)     0.943 / 0.941            3 apart, 2 slow
#   airquality   111  -4.580   -4.573   +0.0071 (0.0109)     0.946 / 0.946            3 apart, 2 slow
#   mtcars        32  -2.507   -2.504   +0.0027 (0.0047)     0.938 / 0.938            2 apart, 3 slow
#   chick        578  -4.805   -4.808   -0.0027 (0.0024)     0.912 / 0.910            5 slow
#     (ChickWeight, compound symmetry, folds of chicks; per-row share of the subjects' joint
#     log densities)
#
# Stacking is not the default: it is worse than pooling on ChickWeight by more than one
# standard error, and no better than pooling within one standard error elsewhere, even on
# Boston and airquality where the chains settle apart (the largest stacking weight
# averaged 0.47 and 0.80 over the folds). Pooled chains predict as well; what chains that
# settle apart cost is Monte Carlo error of the summaries (see convergence.R).
suppressPackageStartupMessages(library(Quorvane))
options(width = 200, quorvane.check_convergence = FALSE)
future::plan(future::sequential)
extra <- eval(parse(text = Sys.getenv("QUORVANE_BENCH_ARGS", "list()")))
wanted <- commandArgs(trailingOnly = TRUE)

boston <- MASS::Boston
boston$chas <- factor(boston$chas, levels = 0:1, labels = c("no", "yes"))
chick <- as.data.frame(ChickWeight)
chick$Chick <- factor(as.character(chick$Chick))
pima <- rbind(MASS::Pima.tr, MASS::Pima.te)
sets <- list(
  boston = list(args = list(formula = medv ~ rm + lstat,
                            modifiers = ~ log(crim) + nox + dis + age + chas), data = boston),
  airquality = list(args = list(formula = Ozone ~ Wind + Temp,
                                modifiers = ~ Solar.R + Month + Day),
                    data = na.omit(airquality)),
  mtcars = list(args = list(formula = mpg ~ wt, modifiers = ~ hp + cyl + am), data = mtcars),
  chick = list(args = list(formula = weight ~ Time, modifiers = ~ Time + Diet,
                           subject = "Chick", errors = "compound"), data = chick,
               group = "Chick"),
  pima = list(args = list(formula = type ~ glu + bmi, modifiers = ~ age + ped + npreg,
                          family = binomial(link = "probit")), data = pima),
  mcycle = list(args = list(formula = accel ~ 1, modifiers = ~ times), data = MASS::mcycle),
  trees = list(args = list(formula = log(Volume) ~ log(Girth), modifiers = ~ Height),
               data = datasets::trees)
)
if (length(wanted)) sets <- sets[intersect(names(sets), wanted)]

# Folds fixed by seed: rows, or subjects where the data have them.
folds_of <- function(set, k = 5) {
  set.seed(11)
  if (is.null(set$group)) return(sample(rep_len(seq_len(k), nrow(set$data))))
  g <- set$data[[set$group]]
  lev <- levels(factor(g))
  f <- sample(rep_len(seq_len(k), length(lev)))
  f[match(as.character(g), lev)]
}

# Log predictive density of held-out rows under a fit's draws, chain by chain, combined
# with chain weights w: log sum_c w_c mean_{d in c} p(y | draw d), from log_lik(newdata =)
# (per held-out subject under compound symmetry). Returns one value per row or subject.
heldout_lpd <- function(fit, test, w) {
  ll <- log_lik(fit, newdata = test)
  chain <- Quorvane:::draw_chain_index(fit)
  per <- sapply(seq_along(fit$chains), function(k) {
    part <- ll[chain == k, , drop = FALSE]
    top <- apply(part, 2L, max)
    top + log(colMeans(exp(sweep(part, 2L, top))))
  })
  per <- matrix(per, ncol = length(fit$chains))
  top <- apply(per, 1L, max)
  list(lpd = as.numeric(top + log(exp(per - top) %*% w)))
}

# Coverage of exact 95% intervals for new outcomes: quantiles of the normal mixture over
# the draws (weighted by chain), the marginal normal for new subjects.
coverage <- function(fit, test, w) {
  if (identical(fit$family, "binomial")) return(NA_real_)
  y <- model.response(model.frame(fit$formula, test))
  eta <- unclass(posterior_linpred(fit, newdata = test))
  chain <- attr(posterior_linpred(fit, newdata = test), "chain")
  sigma <- Quorvane:::error_sd_draws(fit)
  dw <- (w / tabulate(chain))[chain]
  cdf <- function(q, j) sum(dw * stats::pnorm(q, eta[, j], sigma))
  inside <- vapply(seq_along(y), function(j) {
    lo <- stats::uniroot(function(q) cdf(q, j) - 0.025, range(eta[, j]) + c(-10, 10) * max(sigma))$root
    hi <- stats::uniroot(function(q) cdf(q, j) - 0.975, range(eta[, j]) + c(-10, 10) * max(sigma))$root
    y[j] >= lo && y[j] <= hi
  }, TRUE)
  mean(inside)
}

rows <- list()
for (name in names(sets)) {
  set <- sets[[name]]
  folds <- folds_of(set)
  lpd <- list()
  covered <- c(pooled = 0, stacked = 0)
  seconds <- 0
  kinds <- character(0)
  max_w <- numeric(0)
  for (k in 1:5) {
    train <- set$data[folds != k, , drop = FALSE]
    test <- set$data[folds == k, , drop = FALSE]
    set.seed(100 + k)
    t0 <- proc.time()
    fit <- do.call(tarvel, c(set$args, list(data = train, verbose = FALSE), extra))
    seconds <- seconds + sum((proc.time() - t0)[c("user.self", "sys.self")])
    conv <- Quorvane:::convergence_table(fit)
    kinds <- c(kinds, Quorvane:::convergence_kind(conv[conv$poor_rhat | conv$poor_ess, ]))
    C <- length(fit$chains)
    weights <- list(pooled = rep(1 / C, C), stacked = compare_chains(fit)$weight)
    max_w <- c(max_w, max(weights$stacked))
    scored <- lapply(weights, function(w) heldout_lpd(fit, test, w))
    lpd[[k]] <- data.frame(pooled = scored$pooled$lpd, stacked = scored$stacked$lpd)
    for (m in names(weights)) covered[[m]] <- covered[[m]] + coverage(fit, test, weights[[m]]) * nrow(test)
  }
  all <- do.call(rbind, lpd)
  n_rows <- nrow(set$data)
  diff <- all$stacked - all$pooled
  row <- data.frame(data = name, rows = n_rows,
                    pooled = sum(all$pooled) / n_rows, stacked = sum(all$stacked) / n_rows,
                    diff = sum(diff) / n_rows,
                    se_diff = sqrt(length(diff) * stats::var(diff)) / n_rows,
                    cover_pooled = covered[["pooled"]] / n_rows,
                    cover_stacked = covered[["stacked"]] / n_rows,
                    max_weight = mean(max_w), kinds = paste(kinds, collapse = ","),
                    cpu_seconds = seconds)
  print(row, digits = 4, row.names = FALSE)
  rows[[name]] <- row
}
cat("\nSummary (log predictive density per held-out row; diff = stacked - pooled)\n")
print(do.call(rbind, rows), digits = 4, row.names = FALSE)

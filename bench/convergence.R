# Do default fits converge, and how many effective draws do they give per second? For each
# case, a fit with the package defaults (or the settings given below), and per case: the
# largest R-hat and the smallest bulk and tail ESS over the monitored quantities of the
# convergence check, the CPU seconds of the fit (chains one after the other) and
# `per_sec`, the smallest of the two ESS divided by those seconds (effective draws per
# second of the slowest monitored quantity), how many quantities were flagged, whether the
# warning fired and the kind of non-convergence it diagnosed (slow, apart, pointwise or
# none), the error sd's R-hat, bulk ESS and 95% interval, rho's for compound symmetry, the
# summed coefficient RMSE where the truth is known, the leave-one-out elpd (PSIS) of the
# chains pooled and combined by stacking (elpd_pool, elpd_stack: the stacked mixture's
# pointwise densities sum_c w_c p_c(y_i | y_-i), with the weights fitted to them, so it is
# optimistic by construction), and the slowest split count of the sparsity prior's state
# (split_ess, see split_count_ess()).
#
#   Rscript bench/convergence.R                 every case
#   Rscript bench/convergence.R sim far         only the cases named (sim, far, boston,
#                                               cs0, cs6, mtcars, airquality, chick, pima,
#                                               small, large; sim1 ... sim5 for single
#                                               seeds of sim; small and large: the sim truth
#                                               with 150 and 2000 rows)
#   QUORVANE_BENCH_ARGS='list(trees = 100)' Rscript bench/convergence.R sim
#                                               extra arguments of tarvel() for every fit
#   QUORVANE_BENCH_SETUP='options(...)'         R code run before the fits
#   QUORVANE_BENCH_SEED=2025                    the seed set before every fit (default 2024;
#                                               the data sets stay the same)
#
# Defaults by effective draws per second (per_sec, CPU seconds on a shared 2-core machine;
# A = 100 trees and two updates per tree, the defaults until the tree count came to depend
# on the data's size; B = 50 trees; C = 50 trees, one update; D = 100 trees, one update;
# seed 2024):
#
#   case (rows)       A      B      C      D     elpd_loo pooled A / B / C
#   sim1 (600)        4.40   0.75   2.09   1.81  -502.0 / -499.8 / -500.3
#   small (150)       5.30  22.4    6.95   1.03  -168.0 / -164.6 / -170.3
#   mtcars (32)      26.4   33.4  109     26.4    -77.1 /  -76.5 /  -76.4
#   airquality (111)  2.33   4.15   3.46   1.55  -486.5 / -484.0 / -483.9
#   boston (506)      0.35   0.74   0.50   0.38 -1183.7 / -1191.9 / -1200.3
#   chick (578)       7.59   3.85  16.7    2.64 -2763.9 / -2763.9 / -2764.2
#   pima (532)        1.92   4.22   7.48   1.33  -239.0 / -237.3 / -236.5
#
# One update per tree (D) is slower per second almost everywhere. The smallest ESS of one
# fit is noisy, so the small data sets were repeated with seeds 2025 and 2026 (A against B;
# geometric mean over the three seeds, and the mean pooled elpd_loo):
#
#   mtcars      A 26.4, 5.67, 28.4 (16.2)  B 33.4, 53.4, 48.8 (44.3)  elpd -77.2 / -76.6
#   airquality  A 2.33, 3.34, 2.87 (2.82)  B 4.15, 3.55, 6.27 (4.52)  elpd -485.4 / -484.4
#   small       A 5.30, 1.02, 0.59 (1.47)  B 22.4, 1.87, 1.76 (4.19)  elpd -173.7 / -170.1
#
# So the default is 50 trees for up to 200 observations (1.6 to 2.9 times the effective
# draws per second there, at the same or a better leave-one-out fit) and 100 above, where
# 50 trees lost on the simulated truth (sim1 0.75 against 4.40) and Boston's elpd (-8).
#
# The kinds of non-convergence and what helps (see ?summary.tarvel):
# - slow: on sim1-sim5, 6.3 times the iterations (draws = 3000, thin = 3) cleared seeds
#   1, 3 and 5 entirely and left one flagged pointwise value on seed 4 (earlier
#   measurement); ESS grows with the draws.
# - apart: on Boston five times the iterations left the error sd's R-hat at 1.05-1.18
#   (earlier measurement); 8 chains of 500 draws against 4 of 1000 (seeds 506, 507):
#   between-chain standard error of the error sd's mean 0.0187/0.0181 against
#   0.0215/0.0167, of the fitted values 0.093/0.094 against 0.107/0.101, at 1.4 times the
#   CPU; pooled and stacked chains cross-validate alike (stacking.R).
# - With 200 trees and 2 chains (sim1-sim5, seed 2024) the error sd's bulk ESS is 358,
#   270, 535, 228 and 508; with one update per tree 74 on sim1, and the warm-up of 1000
#   instead of 500 iterations gave 349 (against 358).
script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                              value = TRUE))))
source(file.path(script_dir, "truth.R"))
suppressPackageStartupMessages(library(Quorvane))
options(width = 200)
future::plan(future::sequential)
extra <- eval(parse(text = Sys.getenv("QUORVANE_BENCH_ARGS", "list()")))
eval(parse(text = Sys.getenv("QUORVANE_BENCH_SETUP", "")))
wanted <- commandArgs(trailingOnly = TRUE)
if (!length(wanted)) wanted <- c("sim", "far", "boston", "cs0", "cs6")

run_case <- function(label, args, beta = NULL,
                     seed = as.integer(Sys.getenv("QUORVANE_BENCH_SEED", "2024"))) {
  set.seed(seed)
  warned <- FALSE
  t0 <- proc.time()
  fit <- withCallingHandlers(do.call(tarvel, c(args, list(verbose = FALSE), extra)),
                             warning = function(w) {
                               if (grepl("have not converged", conditionMessage(w))) {
                                 warned <<- TRUE
                                 invokeRestart("muffleWarning")
                               }
                             })
  cpu <- sum((proc.time() - t0)[c("user.self", "sys.self")])
  tab <- Quorvane:::convergence_table(fit)
  poor <- tab[tab$poor_rhat | tab$poor_ess, , drop = FALSE]
  s <- tab[tab$variable == "sigma", ]
  if (!nrow(s)) s <- data.frame(rhat = NA, ess_bulk = NA)
  sigma <- if (identical(fit$family, "binomial")) NA else Quorvane:::error_sd_draws(fit)
  row <- data.frame(case = label, max_rhat = max(tab$rhat, na.rm = TRUE),
                    min_bulk = min(tab$ess_bulk, na.rm = TRUE),
                    min_tail = min(tab$ess_tail, na.rm = TRUE), cpu = cpu,
                    per_sec = min(tab$ess_bulk, tab$ess_tail, na.rm = TRUE) / cpu,
                    flagged = nrow(poor), of = nrow(tab),
                    warned = warned, kind = Quorvane:::convergence_kind(poor),
                    sigma_rhat = s$rhat, sigma_ess = s$ess_bulk,
                    sigma_lo = unname(quantile(sigma, 0.025, na.rm = TRUE)),
                    sigma_hi = unname(quantile(sigma, 0.975, na.rm = TRUE)))
  lpd <- Quorvane:::chain_loo(fit)
  w <- Quorvane:::stacking_weights_of(lpd)
  row$elpd_pool <- loo::loo(fit)$estimates["elpd_loo", "Estimate"]
  row$elpd_stack <- sum(log(exp(lpd) %*% w))
  row$max_w <- max(w)
  if (fit$errors == "compound") {
    r <- tab[tab$variable == "rho", ]
    rho <- Quorvane:::trace_draws(fit, "rho")
    row$rho_rhat <- r$rhat
    row$rho_ess <- r$ess_bulk
    row$rho <- sprintf("%.2f [%.2f, %.2f]", mean(rho), quantile(rho, 0.025),
                       quantile(rho, 0.975))
  }
  row$rmse <- if (is.null(beta)) NA else
    sum(sqrt(colMeans((unname(coef(fit)) - beta)^2)))
  row$seconds <- sum(vapply(fit$chains, `[[`, 0, "seconds"))
  row$split_ess <- split_count_ess(fit)
  worst <- tab[order(-tab$badness), ][1:3, ]
  row$worst <- paste(sprintf("%s(%.2f,%.0f)", worst$variable, worst$rhat, worst$ess_bulk),
                     collapse = " ")
  row
}

# The slowest part of the sparsity prior's state, which the convergence check does not
# monitor: the smallest bulk ESS over coefficients and modifiers of the number of splits a
# coefficient's trees make on a modifier, as "coefficient:modifier(ESS)". On the simulated
# truth the pointwise coefficients that mix slowest follow these counts (the x1 trees'
# splits on z1 and z3, which x1's coefficient does not depend on).
split_count_ess <- function(fit) {
  if (!isTRUE(fit$settings$sparse)) return(NA_character_)
  keep <- Quorvane:::saved_iterations(fit$settings)
  enc <- fit$modifier_encoding
  mods <- c(enc$cont$names, enc$cat$names)
  coefs <- Quorvane:::coef_names(fit)
  worst <- c(ess = Inf, j = NA, r = NA)
  for (j in seq_along(coefs)) for (r in seq_along(mods)) {
    m <- vapply(fit$chains, function(ch) as.numeric(ch$var_count[keep, r, j]), numeric(length(keep)))
    if (stats::var(as.vector(m)) == 0) next
    e <- posterior::ess_bulk(m)
    if (e < worst[["ess"]]) worst <- c(ess = e, j = j, r = r)
  }
  if (!is.finite(worst[["ess"]])) return(NA_character_)
  sprintf("%s:%s(%.0f)", coefs[worst[["j"]]], mods[worst[["r"]]], worst[["ess"]])
}

cases <- list()
sim_seeds <- if ("sim" %in% wanted) 1:5 else as.integer(sub("^sim", "", grep("^sim[1-5]$", wanted, value = TRUE)))
for (s in sim_seeds) cases[[length(cases) + 1]] <- local({
  tr <- convergence_truth(seed = s)
  s <- s
  function() run_case(paste0("sim", s),
                      list(formula = tr$formula, modifiers = tr$modifiers, data = tr$data),
                      tr$beta)
})
if ("far" %in% wanted) cases[[length(cases) + 1]] <- function() {
  tr <- convergence_truth(seed = 1, far = TRUE)
  run_case("far", list(formula = tr$formula, modifiers = tr$modifiers, data = tr$data),
           tr$beta)
}
if ("boston" %in% wanted) cases[[length(cases) + 1]] <- function() {
  b <- MASS::Boston
  b$chas <- factor(b$chas, levels = 0:1, labels = c("no", "yes"))
  run_case("boston", list(formula = medv ~ rm + lstat,
                          modifiers = ~ log(crim) + nox + dis + age + chas, data = b),
           seed = 506)
}
for (rho in c(0, 0.6)) {
  key <- if (rho == 0) "cs0" else "cs6"
  if (key %in% wanted) cases[[length(cases) + 1]] <- local({
    r <- rho
    k <- key
    function() {
      tr <- repeated_truth(seed = 1, rho = r)
      run_case(k, list(formula = tr$formula, modifiers = tr$modifiers, data = tr$data,
                       subject = "subject", errors = "compound"), tr$beta)
    }
  })
}
if ("mtcars" %in% wanted) cases[[length(cases) + 1]] <- function() {
  run_case("mtcars", list(formula = mpg ~ wt, modifiers = ~ hp + cyl + am, data = mtcars))
}
if ("airquality" %in% wanted) cases[[length(cases) + 1]] <- function() {
  run_case("airquality", list(formula = Ozone ~ Wind + Temp,
                              modifiers = ~ Solar.R + Month + Day, data = airquality))
}
if ("chick" %in% wanted) cases[[length(cases) + 1]] <- function() {
  chick <- as.data.frame(ChickWeight)
  chick$Chick <- factor(as.character(chick$Chick))
  run_case("chick", list(formula = weight ~ Time, modifiers = ~ Time + Diet, data = chick,
                         subject = "Chick", errors = "compound"))
}
if ("pima" %in% wanted) cases[[length(cases) + 1]] <- function() {
  run_case("pima", list(formula = type ~ glu + bmi, modifiers = ~ age + ped + npreg,
                        data = rbind(MASS::Pima.tr, MASS::Pima.te),
                        family = binomial(link = "probit")))
}
for (size in c(small = 150, large = 2000)) {
  key <- names(which(c(small = 150, large = 2000) == size))
  if (key %in% wanted) cases[[length(cases) + 1]] <- local({
    n <- size
    k <- key
    function() {
      tr <- convergence_truth(seed = 1, n = n)
      run_case(k, list(formula = tr$formula, modifiers = tr$modifiers, data = tr$data),
               tr$beta)
    }
  })
}

rows <- list()
for (f in cases) {
  rows[[length(rows) + 1]] <- f()
  print(rows[[length(rows)]], digits = 3, row.names = FALSE)
}
all <- do.call(rbind, lapply(rows, function(r) r[setdiff(names(r), c("rho_rhat", "rho_ess", "rho", "worst"))]))
cat("\nSummary\n")
print(all, digits = 3, row.names = FALSE)

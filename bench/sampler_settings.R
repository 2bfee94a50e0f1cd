# The sampler settings of tarvel_control() and what each buys, re-measured: the five
# simulated data sets of bench/truth.R's convergence_truth() (600 rows; a smooth
# intercept, a step with a categorical shift, an interaction; noise sd 0.5), each fitted
# with the defaults (4 chains of 500 + 1000 iterations, 100 trees) and with one setting
# changed at a time. Per fit: the monitored quantities of the convergence check that missed
# its limits (R-hat > 1.05 or bulk or tail ESS < 100 per chain), the largest R-hat and the
# smallest bulk ESS over them, the error sd's R-hat and bulk ESS, the summed RMSE of the
# posterior mean coefficient functions against the truth, and the CPU seconds of the fit
# (user + system of this process; the chains run one after the other in it, so a busy
# machine stretches the wall clock but hardly the CPU time).
#
#   Rscript bench/sampler_settings.R [out.csv [variant ...]]
#       defaults: inst/extdata/sampler-settings.csv, every variant below
#   QUORVANE_BENCH_SEEDS=1:2 ...       fewer data sets
#
# The vignette "Convergence and mixing" plots the file this writes (it is appended to
# row by row, so an interrupted run keeps what it measured). About 25 CPU seconds per fit,
# six variants x five data sets.
script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                              value = TRUE))))
source(file.path(script_dir, "truth.R"))
suppressPackageStartupMessages(library(Quorvane))
future::plan(future::sequential)
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else file.path(script_dir, "..", "inst", "extdata",
                                                "sampler-settings.csv")
variants <- list(
  defaults = list(),
  "tree_updates = 1" = list(control = tarvel_control(tree_updates = 1)),
  "cut_moves = 0" = list(control = tarvel_control(cut_moves = 0)),
  "pair_moves = 0" = list(control = tarvel_control(pair_moves = 0)),
  "slab_moves = FALSE" = list(control = tarvel_control(slab_moves = FALSE)),
  "exchange_moves = 0.2" = list(control = tarvel_control(exchange_moves = 0.2)))
if (length(args) > 1) variants <- variants[args[-1]]
seeds <- eval(parse(text = Sys.getenv("QUORVANE_BENCH_SEEDS", "1:5")))

measure <- function(variant, seed) {
  tr <- convergence_truth(seed = seed)
  set.seed(2024)
  start <- proc.time()
  fit <- suppressWarnings(do.call(tarvel, c(list(tr$formula, tr$modifiers, data = tr$data,
                                                 verbose = FALSE), variants[[variant]])))
  used <- proc.time() - start
  tab <- Quorvane:::convergence_table(fit)
  s <- tab[tab$variable == "sigma", ]
  data.frame(variant = variant, data = paste0("sim", seed),
             flagged = sum(tab$poor_rhat | tab$poor_ess), monitored = nrow(tab),
             max_rhat = round(max(tab$rhat, na.rm = TRUE), 3),
             min_ess_bulk = round(min(tab$ess_bulk, na.rm = TRUE)),
             sigma_rhat = round(s$rhat, 3), sigma_ess_bulk = round(s$ess_bulk),
             rmse = round(sum(sqrt(colMeans((unname(coef(fit)) - tr$beta)^2))), 3),
             cpu_seconds = round(used[["user.self"]] + used[["sys.self"]], 1))
}

for (variant in names(variants)) for (seed in seeds) {
  row <- measure(variant, seed)
  print(row, row.names = FALSE)
  utils::write.table(row, out, sep = ",", row.names = FALSE, col.names = !file.exists(out),
                     append = file.exists(out), qmethod = "double")
}

# make demo: three worked examples of the modelling interface.
#   1. simulated data with known coefficient functions: a default fit (4 chains, two in
#      parallel), its convergence diagnostics and summary, coefficient RMSE, coverage of
#      the credible intervals and of prediction intervals for new outcomes, loo, plots of
#      estimated against true functions, the overview page and the traces;
#   2. Boston housing values (MASS::Boston): how the value of a room and of the share of
#      lower-status residents vary with crime, pollution, distance, age and the river;
#   3. a simulated binary outcome (probit link): estimated against true coefficient
#      functions and a calibration plot.
# Everything is printed and the plots are written to demo-output/.
# Every warning is printed where it happens, followed by a sentence on what it means for
# the numbers and plots of this demo.
library(Quorvane)
out_dir <- "demo-output"
dir.create(out_dir, showWarnings = FALSE)
here <- "demo"

warning_meaning <- function(msg) {
  if (startsWith(msg, "the chains have not converged")) {
    if (grepl("All of them are coefficient functions at single observations", msg,
              fixed = TRUE)) {
      return(paste(
        "only the coefficient values at the few observations named mixed slowly; the",
        "error sd, the shrinkage scales and the coefficients averaged over the",
        "observations (the summary) stand, while the curves, points and intervals at and",
        "near those observations (the plots, the coverage figures) carry more Monte Carlo",
        "error than their width suggests. Longer chains (burn, draws) would remove it."))
    }
    if (grepl("settled into different fits", msg, fixed = TRUE)) {
      return(paste(
        "the chains found somewhat different fits; the pooled predictions, plots and",
        "coverage figures below average over them and remain sound, but the posterior",
        "intervals of the quantities marked * in the summary carry the spread between",
        "the chains; longer chains would not remove it, more chains would narrow it."))
    }
    return(paste(
      "the quantities named (and the others flagged, which summary(fit) marks with *)",
      "have R-hat above",
      "1.05 or too few effective draws, so their posterior means and intervals carry",
      "more Monte Carlo error than their width suggests, and the figures drawn from them",
      "(plots, coverage) should be read with that in mind; the quantities not marked",
      "passed. Longer chains (burn, draws) would remove it."))
  }
  if (grepl("Pareto k", msg, fixed = TRUE)) {
    return(paste(
      "for the few observations with Pareto k above 0.7 the importance-sampling",
      "estimate of their leave-one-out density is unreliable, so the elpd printed",
      "carries extra error; with many such observations it should not be used."))
  }
  "an unexpected warning: the results printed after it may be affected."
}

report_warning <- function(w) {
  msg <- conditionMessage(w)
  cat("Warning: ", msg, "\n", sep = "")
  cat(strwrap(paste("What it means here:", warning_meaning(msg)), prefix = "  "), sep = "\n")
  invokeRestart("muffleWarning")
}

for (example in c("simulated.R", "boston.R", "binary.R")) {
  withCallingHandlers(source(file.path(here, example), local = new.env()),
                      warning = report_warning)
}
cat("\nPlots written to ", normalizePath(out_dir), ":\n  ",
    paste(list.files(out_dir, pattern = "\\.png$"), collapse = "\n  "), "\n", sep = "")

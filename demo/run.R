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
library(Quorvane)
out_dir <- "demo-output"
dir.create(out_dir, showWarnings = FALSE)
here <- "demo"
source(file.path(here, "simulated.R"), local = new.env())
source(file.path(here, "boston.R"), local = new.env())
source(file.path(here, "binary.R"), local = new.env())
cat("\nPlots written to ", normalizePath(out_dir), ":\n  ",
    paste(list.files(out_dir, pattern = "\\.png$"), collapse = "\n  "), "\n", sep = "")

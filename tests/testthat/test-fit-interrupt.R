# A pending interrupt, looked for right after each progress line, abandons the fit and
# reaches R as an ordinary interrupt. The fit runs in a fresh R process that sends itself
# SIGINT (what Ctrl-C sends) three seconds into a chain that would otherwise run for hours
# (on a loaded machine a signal sent after one second could arrive before the fit began).

test_that("an interrupt after a progress line abandons the fit as an R interrupt", {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(Quorvane)",
    "set.seed(1); N <- 300",
    "X <- matrix(1, 1, N); Z <- matrix(runif(2 * N), 2); y <- rnorm(N)",
    "args <- list(y, seq_len(N) - 1L, rep(1L, N), X, Z, matrix(0L), matrix(0), matrix(0),",
    "  matrix(0L), c(TRUE, TRUE), NULL, NULL, NULL, FALSE, 0L, FALSE, 0, 0, 0, FALSE, 0.5, 1,",
    "  0, 0, 1, 3, 20L, 1000000L, 0L, 1L, FALSE, FALSE, TRUE, 1L)",
    "system(sprintf('sleep 3; kill -INT %d', Sys.getpid()), wait = FALSE,",
    "       ignore.stdout = TRUE, ignore.stderr = TRUE)",
    "out <- tryCatch({",
    "  invisible(capture.output(do.call(.Call, c(list('_Quorvane_tarvel_ind_fit'), args,",
    "                                            PACKAGE = 'Quorvane'))))",
    "  'finished'",
    "}, interrupt = function(cnd) 'interrupted', error = function(cnd) conditionMessage(cnd))",
    "cat(out, '\\n')"), script)
  log <- tempfile()
  # The verdict is in the log once printed; a child slow to exit only costs the timeout.
  suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script, stdout = log,
                           stderr = log, timeout = 30))
  out <- readLines(log)
  expect_true(any(grepl("^interrupted", out)), label = paste(out, collapse = "\n"))
})

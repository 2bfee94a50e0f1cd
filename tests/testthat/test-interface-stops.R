# A fit can always be stopped, and prediction never reads trees altered after the fit.

# Starts a long fit in a fresh R process, sends it SIGINT (what Ctrl-C sends) `delay`
# seconds after it starts its chains, and returns the seconds it took to end after the
# signal and what it printed.
interrupt_fit <- function(verbose, delay) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  script <- file.path(dir, "fit.R")
  lib <- dirname(system.file(package = "Quorvane"))
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "library(Quorvane)",
    "set.seed(1); d <- data.frame(x = rnorm(200), z = runif(200)); d$y <- d$x + rnorm(200)",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(file.path(dir, "pid"))),
    "out <- tryCatch({",
    sprintf("  tarvel(y ~ x, ~ z, data = d, trees = 20, draws = 2, burn = 5e5, verbose = %s,",
            verbose),
    "         print_every = 1e6)",
    "  'finished'",
    "}, interrupt = function(cnd) 'interrupted', error = function(cnd) conditionMessage(cnd))",
    sprintf("writeLines(out, %s)", deparse(file.path(dir, "done")))), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), wait = FALSE,
          stdout = file.path(dir, "log"), stderr = file.path(dir, "log"))
  pid_file <- file.path(dir, "pid")
  for (k in 1:300) if (!file.exists(pid_file)) Sys.sleep(0.1)
  pid <- as.integer(readLines(pid_file))
  # A loaded machine may take seconds to load the packages: wait for the fit to start (the
  # note on sequential chains comes just before the chains are set up), then `delay`
  # seconds more.
  log <- file.path(dir, "log")
  for (k in 1:600) {
    if (file.exists(log) && any(grepl("one after the other", readLines(log, warn = FALSE)))) break
    Sys.sleep(0.05)
  }
  Sys.sleep(delay)
  sent <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  done <- file.path(dir, "done")
  while (!file.exists(done) && Sys.time() - sent < 20) Sys.sleep(0.05)
  seconds <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
  if (!file.exists(done)) tools::pskill(pid, tools::SIGKILL)
  list(seconds = seconds, result = if (file.exists(done)) readLines(done) else "still running",
       log = readLines(file.path(dir, "log")))
}

test_that("Ctrl-C stops a quiet or verbose fit within a second or two", {
  skip_on_os("windows")
  # while the chains are set up, and well into sampling
  for (verbose in c(FALSE, TRUE)) for (delay in c(0, 1.5)) {
    res <- interrupt_fit(verbose, delay)
    expect_identical(res$result, "interrupted", label = paste(res$log, collapse = "\n"))
    expect_lt(res$seconds, 3)
  }
})

test_that("prediction refuses a fit whose stored trees were altered", {
  set.seed(4)
  d <- data.frame(x = rnorm(40), z = runif(40))
  d$y <- d$x * (d$z > 0.5) + rnorm(40, sd = 0.1)
  fit <- tarvel(y ~ x, ~ z, data = d, trees = 3, draws = 5, burn = 5, verbose = FALSE)
  new <- data.frame(x = 1, z = c(0.2, 0.8))
  ok <- predict(fit, new)
  text <- fit$chains[[1]]$trees[[2]][[1]][2]
  leaf <- sub("m [^ ]+", "m nan", text)
  cases <- list(
    nan_leaf = leaf,
    inf_leaf = sub("m [^ ]+", "m inf", text),
    retyped = sub("m (-?)", "m \\17", text),
    duplicated = paste0(text, text),
    garbage = paste0(text, "trailing garbage"))
  message <- paste("the stored trees of chain 1 no longer match the checksum recorded when",
                   "the fit was made; the fit has been altered and cannot be used for",
                   "prediction")
  for (altered in cases) {
    bad <- fit
    bad$chains[[1]]$trees[[2]][[1]][2] <- altered
    expect_error(predict(bad, new), message, fixed = TRUE)
    # at the training data, predictions come from the trees too
    expect_error(predict(bad, interval = "credible"), message, fixed = TRUE)
  }
  # bytes moved from one string to the next still count as an alteration
  bad <- fit
  pair <- bad$chains[[1]]$trees[[2]][[1]][1:2]
  bad$chains[[1]]$trees[[2]][[1]][1:2] <- c(paste0(pair[1], substr(pair[2], 1, 1)),
                                            substring(pair[2], 2))
  expect_error(predict(bad, new), message, fixed = TRUE)
  # a fit made when the trees' checksum was a digest of their serialisation is checked the
  # way it was made
  old <- fit
  old$tree_checksum <- vapply(old$chains, function(ch) digest::digest(ch$trees, algo = "xxhash64"),
                              character(1))
  old$fit_checksum <- Quorvane:::fit_checksums(old)
  expect_identical(predict(old, new), ok)
  old$chains[[1]]$trees[[2]][[1]][2] <- cases$retyped
  expect_error(predict(old, new), message, fixed = TRUE)
  # a recorded checksum survives saving and loading
  file <- tempfile(fileext = ".rds")
  saveRDS(fit, file)
  expect_identical(predict(readRDS(file), new), ok)
  # where trees are read, non-finite leaf values are refused even without a checksum (a
  # fit saved before either checksum existed)
  bad <- fit
  bad$tree_checksum <- NULL
  bad$fit_checksum <- NULL
  bad$chains[[1]]$trees[[2]][[1]][2] <- leaf
  expect_error(predict(bad, new), "[read tree]: leaf value is not finite in line", fixed = TRUE)
})

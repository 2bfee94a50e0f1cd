# Progress of the chains with verbose = TRUE.

test_that("the progress hook forwards every iteration once, with a line per tenth", {
  seen <- list()
  coarse <- function(amount, message, announce) {
    if (announce) seen[[length(seen) + 1L]] <<- list(amount = amount, message = message)
    announce
  }
  hook <- Quorvane:::progress_hook(coarse, chain = 3L, start = proc.time()[["elapsed"]])
  for (done in c(seq(7, 95, by = 7), 100)) hook(done, 100)
  amounts <- vapply(seen, `[[`, 1, "amount")
  expect_identical(sum(amounts), 100)
  expect_length(seen, 10L)
  expect_match(seen[[10]]$message, "^chain 3: 100% \\([0-9]+s elapsed, 0s left\\)$")
})

test_that("the time left is estimated from the iterations done, not from the set-up", {
  lines <- character()
  keep <- function(amount, message, announce) {
    lines[[length(lines) + 1L]] <<- message
    TRUE
  }
  # An hour of set-up before the first iteration (say, chains waiting for a worker).
  hook <- Quorvane:::progress_hook(keep, chain = 1L, start = proc.time()[["elapsed"]] - 3600)
  hook(100, 1000)
  hook(200, 1000)
  hook(1000, 1000)
  # Nothing to go by at the first report; then the pace of the iterations since, which
  # took no time here (the set-up's hour would have made it hours).
  expect_match(lines[[1]], "^chain 1:  10% \\(1h00m elapsed, \\? left\\)$")
  expect_match(lines[[2]], "^chain 1:  20% \\(1h00m elapsed, [0-9]+s left\\)$")
  expect_match(lines[[3]], "^chain 1: 100% \\(1h00m elapsed, 0s left\\)$")
})

test_that("verbose fits show progress instead of the sampler's lines and draw the same", {
  skip_if_not_installed("progressr")
  d <- sim_vc(60, seed = 81)
  run <- function(verbose) {
    set.seed(5)
    tarvel(y ~ x, ~ z, data = d, trees = 4, draws = 20, burn = 20, chains = 2,
           verbose = verbose)
  }
  ticks <- 0
  old <- options(progressr.handlers = list(progressr::handler_void))
  on.exit(options(old))
  lines <- capture.output(loud <- withCallingHandlers(run(TRUE), progression = function(p) {
    ticks <<- ticks + 1
  }))
  expect_identical(lines, character(0))
  # at least one update per tenth of each chain
  expect_gte(ticks, 20)
  drop_time <- function(fit) lapply(fit$chains, function(ch) ch[names(ch) != "seconds"])
  expect_identical(drop_time(loud), drop_time(run(FALSE)))
  expect_match(Quorvane:::format_seconds(125), "^2m05s$")
})

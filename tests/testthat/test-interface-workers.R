# Chains on other R processes: PSOCK workers started on this machine stand in for workers
# on other machines (future::plan(future::cluster, workers = <host names>)), and batchtools
# jobs run by the local backend for jobs of an HPC scheduler (future.batchtools). The
# chains carry their random streams with them (future.seed), so every plan gives the draws
# of the sequential one under the same set.seed().

workers_fit <- function(d) {
  set.seed(15)
  tarvel(y ~ x, ~ z + g, data = d, trees = 4, draws = 10, burn = 5, chains = 2,
         verbose = FALSE)
}

# Everything a chain returns except its run time.
chain_results <- function(fit) {
  lapply(fit$chains, function(ch) ch[setdiff(names(ch), "seconds")])
}

test_that("chains on PSOCK workers and on batchtools jobs reproduce the sequential fit", {
  skip_if_not_installed("future")
  d <- sim_vc(60, seed = 44)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  seq_fit <- workers_fit(d)
  # Two R processes on this machine, reached over sockets as remote ones would be; they
  # find the package through the library path they inherit.
  future::plan(future::cluster, workers = 2)
  on_workers <- workers_fit(d)
  pids <- unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid()))
  future::plan(future::sequential)
  expect_false(Sys.getpid() %in% pids)
  expect_identical(chain_results(on_workers), chain_results(seq_fit))
  expect_identical(coef(on_workers), coef(seq_fit))
  skip_if_not_installed("future.batchtools")
  # The job registry goes to a temporary directory rather than ./.future.
  cache <- tempfile("jobs")
  old_cache <- options(future.cache.path = cache)
  on.exit(options(old_cache), add = TRUE)
  on.exit(unlink(cache, recursive = TRUE), add = TRUE)
  future::plan(future.batchtools::batchtools_local)
  as_jobs <- workers_fit(d)
  expect_identical(chain_results(as_jobs), chain_results(seq_fit))
})

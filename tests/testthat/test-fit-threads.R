# Threads inside a chain: the draws are the same bit for bit for every number of threads,
# on data large enough that the passes hand work to other threads (from 16,384 observations
# per thread on) and that leaves span many blocks of 4,096 observations (the pair step's sums
# go by blocks of observations).

big <- small_data(N = 70000L, p = 2, R_cont = 2, seed = 5)
groups <- list(subj_id = rep(seq_len(17500L) - 1L, each = 4L), ni = rep(4L, 17500L))
moves <- list(scale_moves = TRUE, tree_moves = TRUE)

thread_cases <- list(
  list(name = "independent errors", args = list(), errors = "independent", settings = moves),
  list(name = "compound symmetry", args = groups, errors = "compound", settings = moves),
  list(name = "independent errors with pair moves", args = list(), errors = "independent",
       settings = c(moves, list(pair_moves = 2L))),
  list(name = "two updates per tree and exchange moves", args = list(sparse = TRUE),
       errors = "independent",
       settings = c(moves, list(tree_updates = 2L, exchange_moves = 1))),
  list(name = "binary outcomes",
       args = list(Y = as.numeric(big$Y > 0.4)), errors = "independent",
       settings = c(moves, list(probit = TRUE, latent_sd = 1)))
)

fit_with_threads <- function(case, threads) {
  set.seed(99)
  args <- modifyList(list(Y = big$Y, X = big$X, Z_cont = big$Z_cont, M = 3L, nd = 3L,
                          burn = 3L, save_trees = TRUE, save_samples = FALSE), case$args)
  res <- do.call(fit_ext, c(args, list(errors = case$errors,
                                       settings = c(case$settings, list(threads = threads)))))
  list(res, .Random.seed)
}

test_that("draws are identical for 1, 2 and 4 threads", {
  for (case in thread_cases) {
    one <- fit_with_threads(case, 1L)
    # The trees did split, so leaves span blocks in ways a thread count could disturb.
    expect_gt(sum(one[[1]]$total_accept), 0)
    for (threads in c(2L, 4L)) {
      expect_identical(fit_with_threads(case, threads), one,
                       label = paste(case$name, "with", threads, "threads"))
    }
  }
})

test_that("tarvel() records its threads and gives the same fit with two", {
  set.seed(3)
  d <- data.frame(x = rnorm(40000), z = runif(40000))
  d$y <- d$x * (d$z > 0.5) + rnorm(40000, sd = 0.3)
  fit_threads <- function(threads) {
    set.seed(4)
    suppressWarnings(tarvel(y ~ x, ~ z, data = d, trees = 3, draws = 3, burn = 3, chains = 1,
                            verbose = FALSE, threads = threads))
  }
  one <- fit_threads(1)
  two <- fit_threads(min(2L, parallelly::availableCores()))
  expect_identical(one$threads, 1L)
  expect_identical(two$threads, as.integer(min(2L, parallelly::availableCores())))
  expect_identical(two$chains[[1]][c("sigma", "trees", "coef_draws")],
                   one$chains[[1]][c("sigma", "trees", "coef_draws")])
})

test_that("threads is checked", {
  d <- data.frame(y = rnorm(30), x = rnorm(30), z = runif(30))
  for (bad in list(0, 1.5, NA, "2", c(1, 2), -1)) {
    expect_error(tarvel(y ~ x, ~ z, data = d, threads = bad, chains = 1, verbose = FALSE),
                 paste0("threads must be a single whole number >= 1, not "), fixed = TRUE)
  }
  small <- small_data(N = 30)
  for (bad in list(0L, 2.5, "a")) {
    expect_error(fit_ext(Y = small$Y, X = small$X, settings = list(threads = bad)),
                 "setting 'threads' must be a whole number >= 1", fixed = TRUE)
  }
  expect_error(fit_ext(Y = small$Y, X = small$X, settings = list(threads = 5000L)),
               "setting 'threads' must be at most 1024", fixed = TRUE)
})

test_that("threads times the chains running at once never exceed the cores", {
  cores <- as.integer(parallelly::availableCores())
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  chain_threads <- Quorvane:::chain_threads
  # One chain runs in this session whatever the plan.
  future::plan(future::sequential)
  expect_identical(chain_threads(cores, 4), cores)
  expect_message(n <- chain_threads(cores + 1L, 1), "using", fixed = TRUE)
  expect_identical(n, cores)
  # Several chains on local workers share the cores (at least one thread each).
  future::plan(future::multicore, workers = 2L)
  skip_if(future::nbrOfWorkers() < 2L, "forked workers are not available here")
  expect_message(n <- chain_threads(cores, 2), paste("would need", 2L * cores, "cores"),
                 fixed = TRUE)
  expect_identical(n, max(1L, cores %/% 2L))
  expect_identical(chain_threads(max(1L, cores %/% 2L), 2), max(1L, cores %/% 2L))
  # Workers on other machines are not measured against this one.
  on_this_machine <- Quorvane:::workers_on_this_machine
  expect_false(on_this_machine(future::tweak(future::cluster, workers = c("node1", "node2"))))
  expect_true(on_this_machine(future::tweak(future::cluster, workers = c("localhost", "localhost"))))
  expect_true(on_this_machine(future::tweak(future::cluster, workers = 2L)))
})

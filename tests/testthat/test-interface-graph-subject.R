# Graph-respecting splits of a categorical modifier, and subjects with compound-symmetric
# errors.

path_data <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), r = sample(LETTERS[1:6], n, replace = TRUE))
  # the slope jumps between the neighbouring regions C and D of the path A-B-...-F
  d$b1 <- ifelse(d$r %in% c("A", "B", "C"), 1, 3)
  d$y <- d$x * d$b1 + rnorm(n, sd = 0.3)
  d
}

contiguous <- function(codes) length(codes) == 0 || max(codes) - min(codes) + 1 == length(codes)

test_that("splits on a modifier with a path graph keep both sides connected", {
  d <- path_data(300, seed = 51)
  path <- data.frame(from = LETTERS[1:5], to = LETTERS[2:6])
  set.seed(14)
  fit <- tarvel(y ~ x, ~ r, data = d, graphs = list(r = path), trees = 10, draws = 100,
                burn = 100, verbose = FALSE)
  splits <- categorical_splits(all_tree_strings(fit), col = 0)
  expect_gt(length(splits), 20)
  # on a path every connected set of levels is a run of consecutive codes
  expect_true(all(vapply(splits, function(s) contiguous(s$left) && contiguous(s$right),
                         logical(1))))
  level_slopes <- predict(fit, data.frame(x = 1, r = LETTERS[1:6]), type = "coefficients")
  expect_equal(unname(level_slopes[, "x"]), rep(c(1, 3), each = 3), tolerance = 0.15)
  # the same data without the graph: uniform splits often separate non-neighbours
  set.seed(14)
  free <- tarvel(y ~ x, ~ r, data = d, trees = 10, draws = 100, burn = 100, verbose = FALSE)
  free_splits <- categorical_splits(all_tree_strings(free), col = 0)
  expect_false(all(vapply(free_splits, function(s) contiguous(s$left) && contiguous(s$right),
                          logical(1))))
})

test_that("an adjacency matrix and a pair list give the same graph", {
  d <- path_data(60, seed = 52)
  adj <- matrix(0, 6, 6, dimnames = list(LETTERS[1:6], LETTERS[1:6]))
  adj[cbind(1:5, 2:6)] <- adj[cbind(2:6, 1:5)] <- 1
  run <- function(g) {
    set.seed(15)
    tarvel(y ~ x, ~ r, data = d, graphs = list(r = g), trees = 5, draws = 20, burn = 10,
           verbose = FALSE)
  }
  a <- run(adj)
  b <- run(data.frame(LETTERS[1:5], LETTERS[2:6]))
  expect_identical(a$modifier_encoding$cat$graphs, b$modifier_encoding$cat$graphs)
  expect_identical(coef(a), coef(b))
})

repeated_data <- function(subject_sd, seed = 53) {
  set.seed(seed)
  n_subj <- 60
  d <- data.frame(id = rep(sprintf("s%02d", seq_len(n_subj)), each = 5), x = rnorm(300),
                  z = runif(300))
  u <- rnorm(n_subj, sd = subject_sd)
  d$y <- 2 + d$x * (1 + d$z) + u[as.integer(factor(d$id))] + rnorm(300)
  d
}

test_that("compound-symmetric errors follow the within-subject correlation", {
  fit_cs <- function(d, subject = "id") {
    set.seed(16)
    tarvel(y ~ x, ~ z, data = d, subject = subject, errors = "compound", trees = 10,
           draws = 400, burn = 300, verbose = FALSE)
  }
  correlated <- repeated_data(1)   # subject effects: correlation 1 / (1 + 1) = 0.5
  independent <- repeated_data(0)
  fit <- fit_cs(correlated)
  null <- fit_cs(independent)
  # the chain starts from the intraclass correlation of least-squares residuals
  expect_equal(fit$settings$rho_init, 0.5, tolerance = 0.2)
  expect_identical(null$settings$rho_init, 0.05)
  # The posterior of rho centres on the within-subject correlation (0.5; posterior sd about
  # 0.05 with 60 subjects of 5) and near 0 for independent subjects.
  rho <- posterior::as_draws_matrix(fit)[, "rho"]
  rho_null <- posterior::as_draws_matrix(null)[, "rho"]
  expect_lt(mean(rho_null), 0.1)
  expect_gt(mean(rho), 0.35)
  expect_lt(mean(rho), 0.65)
  expect_identical(rownames(summary(fit)$error), c("sigma", "rho"))
  # the error variance of the compound model is the total: 1 + 1
  expect_equal(mean(Quorvane:::error_sd_draws(fit)), sqrt(2), tolerance = 0.15)
  expect_lt(sqrt(mean((coef(fit)[, "x"] - (1 + correlated$z))^2)), 0.4)
  # the subject may be given as a vector as well
  expect_identical(coef(fit_cs(correlated, correlated$id)), coef(fit))
})

test_that("independent errors ignore the subject grouping in the error model", {
  d <- path_data(60, seed = 54)
  d$id <- rep(1:12, each = 5)
  run <- function(subject) {
    set.seed(17)
    tarvel(y ~ x, ~ r, data = d, subject = subject, trees = 5, draws = 20, burn = 10,
           verbose = FALSE)
  }
  expect_identical(coef(run("id")), coef(run(NULL)))
})

# Recovery of known coefficient functions from simulated data, fitted on the standardised
# scale and rescaled: posterior means must beat a linear varying-coefficient fit (lm with
# covariate-modifier interactions) clearly, and 95% intervals must cover most of the truth.

# Intercept nonlinear in z1, slope of x1 a step in z2, slope of x2 set by a categorical
# modifier. Errors have sd 0.5; with rho > 0 they are correlated within subjects of `per`
# consecutive observations.
simulate_vc <- function(N, seed, rho = 0, per = 1) {
  set.seed(seed)
  z1 <- runif(N); z2 <- runif(N); zc <- sample(0:3, N, replace = TRUE)
  x1 <- rnorm(N, 2, 1.5); x2 <- rnorm(N, -1, 0.5)
  beta <- cbind(1 + 2 * sin(2 * pi * z1), ifelse(z2 > 0.5, 1.5, -0.5), c(-1, 0, 1, 2)[zc + 1])
  subj <- (seq_len(N) - 1L) %/% per
  shared <- rnorm(max(subj) + 1)[subj + 1]
  e <- 0.5 * (sqrt(rho) * shared + sqrt(1 - rho) * rnorm(N))
  y <- beta[, 1] + x1 * beta[, 2] + x2 * beta[, 3] + e
  list(y = y, x1 = x1, x2 = x2, z1 = z1, z2 = z2, zc = zc, beta = beta, subj = subj)
}

# Fits on the standardised scale and returns the rescaled coefficient draws.
fit_standardised <- function(s, routine, ...) {
  ym <- mean(s$y); ys <- sd(s$y)
  xm <- c(0, mean(s$x1), mean(s$x2)); xs <- c(1, sd(s$x1), sd(s$x2))
  X <- rbind(1, (s$x1 - xm[2]) / xs[2], (s$x2 - xm[3]) / xs[3])
  ni <- as.integer(table(factor(s$subj, levels = 0:max(s$subj))))
  res <- routine(Y = (s$y - ym) / ys, X = X, Z_cont = rbind(s$z1, s$z2),
                 Z_cat = matrix(as.integer(s$zc), 1), subj_id = as.integer(s$subj), ni = ni,
                 ...)
  .Call("_Quorvane_rescale_beta", res$beta_train, ym, ys, xm, xs, PACKAGE = "Quorvane")
}

# Coefficients implied by lm(y ~ (x1 + x2) * (z1 + z2 + factor(zc))) at every observation.
lm_coefficients <- function(s) {
  df <- data.frame(y = s$y, x1 = s$x1, x2 = s$x2, z1 = s$z1, z2 = s$z2, zc = factor(s$zc))
  fit <- lm(y ~ (x1 + x2) * (z1 + z2 + zc), data = df)
  at <- function(a, b) predict(fit, transform(df, x1 = a, x2 = b))
  b0 <- at(0, 0)
  cbind(b0, at(1, 0) - b0, at(0, 1) - b0)
}

expect_recovery <- function(s, draws, min_coverage) {
  post_mean <- apply(draws, c(2, 3), mean)
  rmse <- function(b) sqrt(colMeans((b - s$beta)^2))
  ours <- rmse(post_mean)
  linear <- rmse(lm_coefficients(s))
  lo <- apply(draws, c(2, 3), quantile, 0.025)
  hi <- apply(draws, c(2, 3), quantile, 0.975)
  coverage <- mean(lo <= s$beta & s$beta <= hi)
  # Overall clearly better than the linear fit, and better on both coefficients that vary
  # nonlinearly. The linear fit is well specified for the categorical effect, so there the
  # bar is absolute (the truth's sd is about 1.1).
  expect_lt(sqrt(mean(ours^2)), 0.6 * sqrt(mean(linear^2)))
  expect_true(all(ours[1:2] < linear[1:2]), label = paste(c(ours, linear), collapse = " "))
  expect_lt(ours[3], 0.3)
  expect_gt(coverage, min_coverage)
}

test_that("independent errors: nonlinear, step and categorical coefficients are recovered", {
  s <- simulate_vc(N = 400, seed = 2024)
  set.seed(1)
  draws <- fit_standardised(s, fit_ind, M = 20L, burn = 500L, nd = 500L)
  expect_recovery(s, draws, 0.8)
})

test_that("compound symmetry: coefficients are recovered under within-subject correlation", {
  s <- simulate_vc(N = 400, seed = 7, rho = 0.5, per = 5)
  set.seed(2)
  draws <- fit_standardised(s, fit_cs, M = 20L, burn = 500L, nd = 500L, rho_init = 0.3)
  expect_recovery(s, draws, 0.8)
})

# ---- categorical splits that follow a graph over the levels ------------------------------

hex_to_levels <- function(hex) {
  digits <- strtoi(strsplit(hex, "")[[1]], 16L)
  codes <- integer()
  for (i in seq_along(digits)) {
    for (k in 0:3) if (bitwAnd(digits[i], bitwShiftL(1L, 3L - k)) > 0) codes <- c(codes, 4L * (i - 1L) + k)
  }
  codes
}

# The left and right level sets of every categorical rule in a set of tree strings.
categorical_rules <- function(tree_strings) {
  lines <- unlist(strsplit(unlist(tree_strings), "\n"))
  fields <- strsplit(grep("^[0-9]+ r 0 1 ", lines, value = TRUE), " ")
  lapply(fields, function(f) list(left = hex_to_levels(f[7]), right = hex_to_levels(f[8])))
}

contiguous <- function(codes) length(codes) > 0 && max(codes) - min(codes) + 1 == length(codes)

test_that("with a path graph every categorical rule sends a contiguous block left", {
  set.seed(31)
  N <- 300
  level <- sample(0:7, N, replace = TRUE)
  y <- c(-1, -1, 0, 0, 1.5, 1.5, 0.5, 0.5)[level + 1] + 0.3 * rnorm(N)
  Z_cat <- matrix(as.integer(level), 1)
  base <- list(Y = (y - mean(y)) / sd(y), X = matrix(1, 1, N), Z_cat = Z_cat, M = 10L,
               burn = 50L, nd = 50L, save_trees = TRUE, cat_levels_list = list(0:7))
  path <- do.call(fit_ind, c(base, list(edge_mat_list = list(cbind(0:6, 1:7)),
                                         graph_split = TRUE)))
  rules <- categorical_rules(path$trees)
  expect_gt(length(rules), 20)
  for (r in rules) {
    expect_true(contiguous(r$left) && contiguous(r$right) && contiguous(c(r$left, r$right)),
                label = paste(paste(r$left, collapse = ","), "|", paste(r$right, collapse = ",")))
  }
  # Without the graph, level sets are drawn freely and some left sets have gaps.
  free <- do.call(fit_ind, c(base, list(graph_split = FALSE)))
  expect_false(all(vapply(categorical_rules(free$trees), function(r) contiguous(r$left),
                          logical(1))))
})

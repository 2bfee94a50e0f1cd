# A simulated truth for studying how the sampler mixes, reusable by other benchmarks:
# source("bench/truth.R"); d <- mixing_truth().
# y = beta_0(z) + x1 beta_1(z) + x2 beta_2(z) + e, e ~ N(0, 0.5^2), with
#   beta_0(z) = 2 sin(pi z1)                       (a smooth intercept)
#   beta_1(z) = 1{z2 > 0} + shift(g)               (a step plus a categorical shift)
#   beta_2(z) = 1.5 z1 z3                          (an interaction of two modifiers)
# z1, z2, z3 uniform on (-1, 1), g a factor with levels a, b, c, x1 and x2 standard normal.
# Returns the data frame (y, x1, x2, z1, z2, z3, g), the true coefficients (N x 3, columns
# named as coef() of a tarvel fit of y ~ x1 + x2 names them), the realised noise sd and
# the formulas of the fit.
mixing_truth <- function(n = 600, seed = 1, sd = 0.5) {
  set.seed(seed)
  z1 <- runif(n, -1, 1)
  z2 <- runif(n, -1, 1)
  z3 <- runif(n, -1, 1)
  g <- factor(sample(c("a", "b", "c"), n, replace = TRUE))
  x1 <- rnorm(n)
  x2 <- rnorm(n)
  beta <- cbind(`(Intercept)` = 2 * sin(pi * z1),
                x1 = (z2 > 0) + c(a = 0, b = 1, c = -1)[as.character(g)],
                x2 = 1.5 * z1 * z3)
  e <- rnorm(n, sd = sd)
  y <- beta[, 1] + x1 * beta[, 2] + x2 * beta[, 3] + e
  list(data = data.frame(y, x1, x2, z1, z2, z3, g), beta = unname_rows(beta),
       noise_sd = stats::sd(e), formula = y ~ x1 + x2, modifiers = ~ z1 + z2 + z3 + g)
}

unname_rows <- function(m) {
  rownames(m) <- NULL
  m
}

# A second truth, with noise modifiers and a larger error: N = 1000,
# y = beta_0(z) + x1 beta_1(z) + x2 beta_2(z) + e, e ~ N(0, 1), with
#   beta_0(z) = 1 + z1^2 - z2                      (smooth, two modifiers)
#   beta_1(z) = 2 1{z3 > 0.3} 1{z1 < 0} + shift(h) (a two-way step plus a four-level shift)
#   beta_2(z) = cos(pi z2)                         (smooth, one modifier)
# z1..z5 uniform on (-1, 1) (z4 and z5 modify nothing), h a factor with levels p, q, r, s.
# Same return value as mixing_truth().
second_truth <- function(n = 1000, seed = 2, sd = 1) {
  set.seed(seed)
  z <- matrix(runif(5 * n, -1, 1), n, 5, dimnames = list(NULL, paste0("z", 1:5)))
  h <- factor(sample(c("p", "q", "r", "s"), n, replace = TRUE))
  x1 <- rnorm(n)
  x2 <- rnorm(n)
  beta <- cbind(`(Intercept)` = 1 + z[, 1]^2 - z[, 2],
                x1 = 2 * (z[, 3] > 0.3) * (z[, 1] < 0) +
                  c(p = 0, q = 0.5, r = -0.5, s = 1)[as.character(h)],
                x2 = cos(pi * z[, 2]))
  e <- rnorm(n, sd = sd)
  y <- beta[, 1] + x1 * beta[, 2] + x2 * beta[, 3] + e
  list(data = data.frame(y, x1, x2, z, h), beta = unname_rows(beta), noise_sd = stats::sd(e),
       formula = y ~ x1 + x2, modifiers = ~ z1 + z2 + z3 + z4 + z5 + h)
}

# The truth of the convergence benchmark: N = 600, noise sd 0.5,
#   beta_0(z) = 2 sin(pi z1)                       (smooth intercept)
#   beta_1(z) = 1{z2 > 0} + shift(g)               (a step plus a shift for two of four levels)
#   beta_2(z) = 1.5 z1 z3                          (an interaction of two modifiers)
# z1, z2, z3 uniform on (-1, 1), g with levels a, b, c, d. With far = TRUE the covariates
# sit far from zero, as ages or incomes do: x1 ~ N(50, 10), x2 ~ N(-20, 5); otherwise both
# are standard normal. Same return value as mixing_truth().
convergence_truth <- function(seed = 1, n = 600, sd = 0.5, far = FALSE) {
  set.seed(seed)
  z1 <- runif(n, -1, 1)
  z2 <- runif(n, -1, 1)
  z3 <- runif(n, -1, 1)
  g <- factor(sample(c("a", "b", "c", "d"), n, replace = TRUE))
  x1 <- if (far) rnorm(n, 50, 10) else rnorm(n)
  x2 <- if (far) rnorm(n, -20, 5) else rnorm(n)
  beta <- cbind(`(Intercept)` = 2 * sin(pi * z1),
                x1 = (z2 > 0) + c(a = 0, b = 1, c = -1, d = 0)[as.character(g)],
                x2 = 1.5 * z1 * z3)
  e <- rnorm(n, sd = sd)
  y <- beta[, 1] + x1 * beta[, 2] + x2 * beta[, 3] + e
  list(data = data.frame(y, x1, x2, z1, z2, z3, g), beta = unname_rows(beta),
       noise_sd = stats::sd(e), formula = y ~ x1 + x2, modifiers = ~ z1 + z2 + z3 + g)
}

# Repeated measures with compound-symmetric errors: 120-150 subjects of 4-5 observations,
# modifiers varying within subject, total error sd 0.5 and within-subject correlation rho.
repeated_truth <- function(seed = 1, rho = 0.6) {
  set.seed(seed)
  n_subj <- sample(120:150, 1)
  subject <- rep(seq_len(n_subj), sample(4:5, n_subj, replace = TRUE))
  N <- length(subject)
  d <- data.frame(subject = factor(subject), z1 = runif(N), z2 = runif(N), z3 = runif(N),
                  g = factor(sample(c("a", "b", "c"), N, replace = TRUE)),
                  x1 = rnorm(N), x2 = rnorm(N, 1, 1))
  beta <- cbind(2 * sin(pi * d$z1),
                ifelse(d$z2 > 0.5, 1, -1) + c(a = 0, b = 1, c = -0.5)[as.character(d$g)],
                1.5 * d$z1 * d$z3)
  e <- 0.5 * (sqrt(rho) * rnorm(n_subj)[subject] + sqrt(1 - rho) * rnorm(N))
  d$y <- beta[, 1] + d$x1 * beta[, 2] + d$x2 * beta[, 3] + e
  list(data = d, beta = unname(beta), e = e, noise_sd = stats::sd(e),
       formula = y ~ x1 + x2, modifiers = ~ z1 + z2 + z3 + g)
}

# Simulated data sets with known coefficient functions for the interface tests.

# y = b0(z, g) + x * b1(z) + noise, on a large scale and with a covariate far from zero:
# the coefficients are recovered only if the internal standardisation and the rescaling
# (with its intercept correction) work. Step functions, which trees represent exactly.
sim_vc <- function(n, seed, noise = 20) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n, 50, 10), z = runif(n),
                  g = sample(c("a", "b", "c"), n, replace = TRUE))
  d$b0 <- 1000 + 300 * (d$z > 0.5) + 100 * (d$g == "c")
  d$b1 <- 10 + 10 * (d$z > 0.3)
  d$y <- d$b0 + d$x * d$b1 + rnorm(n, sd = noise)
  d
}

# Level codes of the categorical rules on categorical column `col` (0-based) in a set of
# tree strings, decoded from their hex form: a list of c(left, right) level-code sets.
categorical_splits <- function(tree_strings, col) {
  lines <- unlist(strsplit(tree_strings, "\n", fixed = TRUE))
  fields <- strsplit(trimws(lines), " ", fixed = TRUE)
  rules <- Filter(function(f) length(f) >= 8 && f[2] == "r" && f[3] == "0" && f[4] == "1" &&
                    f[5] == as.character(col), fields)
  decode <- function(hex) {
    bits <- unlist(lapply(strsplit(hex, "")[[1]], function(ch) {
      v <- strtoi(ch, 16L)
      c(v %/% 8L, v %/% 4L %% 2L, v %/% 2L %% 2L, v %% 2L)
    }))
    which(bits == 1L) - 1L
  }
  lapply(rules, function(f) list(left = decode(f[7]), right = decode(f[8])))
}

all_tree_strings <- function(fit) {
  unlist(lapply(fit$chains, function(ch) unlist(ch$trees)))
}

# The fits of the tests are deliberately short; the convergence warning is tested on its
# own (test-interface-diagnostics.R).
options(quorvane.check_convergence = FALSE)

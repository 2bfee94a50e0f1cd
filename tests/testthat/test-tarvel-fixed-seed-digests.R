# Fixed-seed results of small default tarvel() fits, pinned by digests of what the chains
# return (traces, kept tree strings, coefficient draws and monitored values; the timings
# left out), the posterior means, and R's generator state afterwards. Options that add to
# the model (such as a model of the error variance) must leave fits without them exactly as
# they are, and fits with one reproduce their own. The digests were recorded on this
# project's reference platform.

skip_if_not_installed("digest")

digest_data <- local({
  set.seed(5)
  N <- 80
  d <- data.frame(x = rnorm(N), z = runif(N), g = factor(sample(c("a", "b", "c"), N, TRUE)),
                  s = rep(1:20, each = 4))
  d$y <- 1 + d$x * sin(2 * pi * d$z) + (d$g == "b") + rnorm(N, sd = 0.4)
  d$b <- as.integer(d$y > 1)
  d$w <- rep(c(0.5, 1, 2, 4), 20)
  d
})

digest_cases <- list(
  list(name = "Gaussian, independent errors", args = list(y ~ x, ~ z + g)),
  list(name = "Gaussian, compound symmetry",
       args = list(y ~ x, ~ z + g, subject = "s", errors = "compound")),
  list(name = "Gaussian, precision weights", args = list(y ~ x, ~ z + g, weights = quote(w))),
  list(name = "binary", args = list(b ~ x, ~ z + g, family = stats::binomial(link = "probit"))),
  list(name = "Gaussian, variance trees", args = list(y ~ x, ~ z + g, variance = ~ z))
)

digest_expected <- c(
  "Gaussian, independent errors" = "0a328760c85ccf4e8e1efbb10ffebec2",
  "Gaussian, compound symmetry" = "cd0cd1a84da51544775c70b331024cf7",
  "Gaussian, precision weights" = "1a1479e5c7fb1aad9fd20473ed92ebb5",
  "binary" = "84a9b85b16b742d080f8f62cde141e89",
  "Gaussian, variance trees" = "f2b645512a7dbe4d5c0470edc03afb45"
)

fit_digest <- function(case) {
  set.seed(11)
  fit <- suppressWarnings(suppressMessages(do.call(
    tarvel, c(case$args, list(data = digest_data, trees = 10, draws = 30, burn = 30,
                              chains = 2, verbose = FALSE)))))
  chains <- lapply(fit$chains, function(ch) ch[setdiff(names(ch), "seconds")])
  digest::digest(list(chains, fit$coefficients, fit$fitted.values, fit$residuals,
                      .Random.seed))
}

test_that("default tarvel() fits reproduce their recorded digests", {
  for (case in digest_cases) {
    expect_identical(fit_digest(case), digest_expected[[case$name]], label = case$name)
  }
})

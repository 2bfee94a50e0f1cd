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
  "Gaussian, independent errors" = "0232b356dcba267fb0e60479f40f7c19",
  "Gaussian, compound symmetry" = "cd0cd1a84da51544775c70b331024cf7",
  "Gaussian, precision weights" = "e9dd6cb8cbe5c6543674d30507a96805",
  "binary" = "ebf6221915279e2ddbf4615399056281",
  "Gaussian, variance trees" = "e1e6ac93ebc13cf5b6279fdd5a8a386d"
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

# The overview page and the traces draw into a file device.

test_that("plot(fit) draws every coefficient against the modifiers that matter on one page", {
  d <- sim_vc(150, seed = 71)
  d$noise <- runif(150)
  set.seed(8)
  fit <- tarvel(y ~ x, ~ z + g + noise, data = d, trees = 10, draws = 60, burn = 100,
                chains = 2, verbose = FALSE)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 900, height = 700)
  curves <- plot(fit, grid = 10, ndraws = 20, nobs = 30)
  pages <- grDevices::dev.off()
  expect_gt(file.size(file), 5000)
  share <- Quorvane:::importance(fit)
  expected <- unlist(lapply(rownames(share), function(j) {
    s <- share[j, ]
    keep <- names(s)[s >= 0.1 | seq_along(s) == which.max(s)]
    paste(j, "~", keep[order(-s[keep])])
  }))
  expect_identical(names(curves), expected)
  # the slope of x varies with z (10 to 20 at 0.3): its panel is there, and follows it
  expect_true("x ~ z" %in% names(curves))
  xz <- curves[["x ~ z"]]
  expect_gt(cor(xz$fit, 10 + 10 * (xz$value > 0.3)), 0.9)
  expect_identical(names(plot(fit, covariate = "x", grid = 5, ndraws = 5)),
                   grep("^x ~", expected, value = TRUE))
  pdf(NULL)
  on.exit(dev.off())
  arr <- plot(fit, type = "trace")
  expect_identical(posterior::variables(arr), posterior::variables(posterior::as_draws(fit)))
  expect_error(plot(fit, type = "pairs"), "'arg' should be one of", fixed = TRUE)
})

test_that("an overview of a fit with one modifier and few splits draws", {
  d <- sim_vc(40, seed = 72)
  set.seed(9)
  fit <- tarvel(y ~ x, ~ z, data = d, trees = 2, draws = 5, burn = 2, chains = 1,
                verbose = FALSE)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(names(plot(fit, grid = 5, ndraws = 5)), c("(Intercept) ~ z", "x ~ z"))
})

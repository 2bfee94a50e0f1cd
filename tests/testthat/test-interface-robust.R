# The interface fits and predicts what was asked or refuses with a message naming the
# problem: offsets, `~ .`, subset, weights, na.action, extreme scales, cutpoints, sizes,
# new data and altered trees.

robust_data <- function(n = 60, seed = 5) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), z = runif(n), g = sample(c("a", "b"), n, TRUE),
                  o = rnorm(n, 3), id = rep(seq_len(n / 3), each = 3), w = runif(n))
  d$y <- d$o + 1 + d$x * (1 + (d$z > 0.5)) + rnorm(n, sd = 0.1)
  d
}

quick_fit <- function(..., seed = 11) {
  set.seed(seed)
  tarvel(..., trees = 5, draws = 20, burn = 20, verbose = FALSE)
}

test_that("an offset is subtracted before fitting and added back, from newdata too", {
  d <- robust_data()
  with_offset <- quick_fit(y ~ x + offset(o), ~ z, data = d)
  d$y_minus <- d$y - d$o
  plain <- quick_fit(y_minus ~ x, ~ z, data = d)
  expect_identical(coef(with_offset), coef(plain))
  expect_identical(fitted(with_offset), fitted(plain) + d$o)
  expect_identical(residuals(with_offset), d$y - fitted(with_offset))
  expect_equal(predict(with_offset), fitted(with_offset), tolerance = 1e-12,
               ignore_attr = TRUE)
  new <- data.frame(x = c(-1, 2), z = c(0.2, 0.8), o = c(10, -10))
  expect_equal(predict(with_offset, new), predict(plain, new) + new$o, tolerance = 1e-12)
  draws <- predict(with_offset, new, summary = FALSE)
  expect_equal(draws, predict(plain, new, summary = FALSE) + rep(new$o, each = nrow(draws)),
               tolerance = 1e-12, ignore_attr = TRUE)
  # coefficients do not involve the offset, and need no offset column
  expect_identical(predict(with_offset, new[1:2], type = "coefficients"),
                   predict(plain, new[1:2], type = "coefficients"))
  expect_error(predict(with_offset, new[1:2]), "newdata lacks the covariate column 'o'",
               fixed = TRUE)
})

test_that("modifiers = ~ . means every column but the outcome, covariates and subject", {
  d <- robust_data()[c("y", "x", "o", "z", "g", "id")]
  cases <- list(
    list(quote(quick_fit(y ~ x, ~ ., data = d)), c("o", "z", "g", "id")),
    list(quote(quick_fit(y ~ x + offset(o), ~ ., data = d, subject = "id")), c("z", "g")),
    list(quote(quick_fit(y ~ x + offset(o), ~ . - g, data = d, subject = "id")), "z"))
  for (case in cases) {
    fit <- eval(case[[1]])
    expect_identical(all.vars(fit$modifiers), case[[2]])
    expect_identical(fit$modifier_encoding$names, case[[2]])
  }
  expect_error(quick_fit(y ~ x + z + g + o + id, ~ ., data = d),
               "modifiers = ~ . leaves no columns", fixed = TRUE)
})

test_that("subset selects rows as in lm; bad weights and an offset argument are refused", {
  d <- robust_data()
  keep <- d$z > 0.3 & d$g == "a"
  full <- quick_fit(y ~ x, ~ z, data = d[keep, ])
  cases <- list(quote(z > 0.3 & g == "a"), which(keep), -which(!keep), rownames(d)[keep],
                ifelse(keep, TRUE, NA))
  for (s in cases) {
    fit <- eval(bquote(quick_fit(y ~ x, ~ z, data = d, subset = .(s))))
    expect_identical(coef(fit), coef(full))
  }
  # a subject vector is subset along with the data
  fit <- quick_fit(y ~ x, ~ z, data = d, subset = keep, subject = d$id,
                   errors = "compound")
  expect_identical(levels(fit$subject), as.character(unique(d$id[keep])))
  refusals <- list(
    list(quote(quick_fit(y ~ x, ~ z, data = d, subset = 1:3 > 1)),
         "subset must be a logical vector with one entry per row of data (got 3 for 60 rows)"),
    list(quote(quick_fit(y ~ x, ~ z, data = d, subset = c(1, -2))),
         "subset must be a logical vector, row numbers (all positive or all negative)"),
    list(quote(quick_fit(y ~ x, ~ z, data = d, subset = 100)),
         "subset has row numbers beyond the 60 rows of data"),
    list(quote(quick_fit(y ~ x, ~ z, data = d, weights = g)),
         "weights must be a numeric vector with one entry per row of data (got character of length 60 for 60 rows)"),
    list(quote(quick_fit(y ~ x, ~ z, data = d, weights = ifelse(x > 0, w, -1))),
         "weights must be positive and finite; row "),
    list(quote(quick_fit(y ~ x, ~ z, data = d, offset = o)),
         "offset is not an argument of tarvel(); write the offset into the formula"))
  for (case in refusals) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("na.action may only drop rows", {
  d <- robust_data()
  d$x[3] <- NA
  cases <- list(
    list(function(f) stats::na.omit(f)[rev(seq_len(59)), , drop = FALSE],
         "reordered or repeated"),
    list(function(f) stats::na.omit(f)[c(1, 1, 2:10), , drop = FALSE], "reordered or repeated"),
    list(function(f) f, "must remove the rows with missing values"),
    list(function(f) 1, "must return the data frame it is given"))
  for (case in cases) {
    expect_error(quick_fit(y ~ x, ~ z, data = d, na.action = case[[1]]), case[[2]],
                 fixed = TRUE)
  }
  fit <- suppressMessages(quick_fit(y ~ x, ~ z, data = d, na.action = stats::na.exclude))
  expect_true(is.na(fitted(fit)[3]))
  expect_identical(unname(fitted(fit)[-3]), unname(fit$fitted.values))
})

test_that("extreme scales of the outcome and covariates are standardised exactly", {
  # Scaling by powers of two is exact, so the fits must agree to the bit after rescaling.
  d <- robust_data()
  ref <- quick_fit(y ~ x, ~ z, data = d)
  cases <- list(list(x = 2^-1000, y = 1), list(x = 2^1000, y = 1), list(x = 1, y = 2^900),
                list(x = 1, y = 2^-1000), list(x = 2^-500, y = 2^-500))
  for (k in cases) {
    s <- transform(d, x = x * k$x, y = y * k$y)
    fit <- quick_fit(y ~ x, ~ z, data = s)
    expect_identical(coef(fit), sweep(coef(ref), 2, c(k$y, k$y / k$x), "*"))
    expect_identical(fitted(fit), fitted(ref) * k$y)
  }
  # not powers of two: the slope's effect is still found on the data's scale
  s <- transform(d, x = x * 1e-300)
  fit <- quick_fit(y ~ x, ~ z, data = s)
  expect_equal(coef(fit)[, "x"] * 1e-300, coef(ref)[, "x"], tolerance = 0.1)
  expect_error(quick_fit(y ~ x, ~ z, data = transform(d, y = 1e-300)),
               "the outcome is constant", fixed = TRUE)
  # a slope beyond the largest double cannot be reported: refused, not Inf
  expect_error(quick_fit(y ~ x, ~ z, data = transform(d, x = x * 1e-310)),
               "the covariate 'x' is too small against the outcome", fixed = TRUE)
})

test_that("cutpoints outside a modifier's range are refused or warned about", {
  d <- robust_data()
  expect_error(quick_fit(y ~ x, ~ z, data = d, cutpoints = list(z = c(2, 3))),
               "cutpoints$z: no cutpoint lies inside the range of modifier 'z'", fixed = TRUE)
  expect_warning(quick_fit(y ~ x, ~ z, data = d, cutpoints = list(z = c(-1, 0.5, 7))),
                 "cutpoints$z: 2 of 3 cutpoints lie outside the range of modifier 'z'",
                 fixed = TRUE)
})

test_that("absurd sizes are refused up front; large feasible ones run", {
  d <- robust_data()
  old <- options(quorvane.memory_limit = 4e9)
  on.exit(options(old))
  f <- function(..., chains = 1) {
    tarvel(y ~ x, ~ z, data = d, verbose = FALSE, chains = chains, ...)
  }
  cases <- list(
    list(quote(f(trees = 3e9)), "trees = 3e+09 is too large: it must be at most 2147483647"),
    list(quote(f(chains = 1e12)), "chains = 1e+12 is too large"),
    list(quote(f(burn = 2147483000)), "iterations exceed the largest possible count"),
    list(quote(f(thin = 1e9)), "iterations exceed the largest possible count"),
    list(quote(f(draws = 1e8)), "draws = 100,000,000 is more than the 10,000,000 supported"),
    list(quote(f(trees = 1e7)), "trees = 10,000,000 is more than the 10,000 supported"),
    list(quote(f(draws = 1e7, trees = 1000)), "this fit would need about 4 TB of memory"),
    list(quote(f(cutpoints = 1e7)),
         "cutpoints$z asks for 10000000 cutpoints; at most 10000 per modifier"))
  for (case in cases) {
    elapsed <- system.time(expect_error(eval(case[[1]]), case[[2]], fixed = TRUE))
    expect_lt(elapsed[["elapsed"]], 5)
  }
  expect_error(f(draws = 1e7, trees = 1000), "more than the 4 GB available", fixed = TRUE)
  fit <- f(trees = 2000, draws = 2, burn = 0)
  expect_identical(length(fit$chains[[1]]$trees[[1]][[1]]), 2000L)
  fit <- f(trees = 5, draws = 2, burn = 0, cutpoints = 1e4)
  expect_length(fit$modifier_encoding$cont$cutpoints[[1]], 1e4 + 2)
})

test_that("a level graph with thousands of levels is refused at once", {
  set.seed(3)
  lev <- sprintf("L%04d", 1:2000)
  d <- data.frame(x = rnorm(100), g = factor(sample(lev, 100, TRUE), levels = lev))
  d$y <- d$x + rnorm(100)
  path <- data.frame(from = lev[-2000], to = lev[-1])
  elapsed <- system.time(expect_error(
    tarvel(y ~ x, ~ g, data = d, graphs = list(g = path), verbose = FALSE),
    "graphs: modifier 'g' has 2000 levels; splits along a level graph are supported for at most 500 levels",
    fixed = TRUE))
  expect_lt(elapsed[["elapsed"]], 5)
})

test_that("every column of newdata is checked against the fit", {
  d <- robust_data()
  d$f <- factor(d$g)
  fit <- quick_fit(y ~ x + f, ~ z + g, data = d)
  new <- data.frame(x = c(-1, 2), f = factor(c("a", "b")), z = c(0.2, 0.8), g = c("a", "b"))
  z <- x <- 0.5  # never used in place of a column of newdata
  ok <- predict(fit, new)
  cases <- list(
    list(transform(new, x = as.character(x)),
         "newdata column 'x' is character, but the covariate was numeric in the fit"),
    list(transform(new, x = factor(x)),
         "newdata column 'x' is factor, but the covariate was numeric in the fit"),
    list(transform(new, f = c(1, 2)),
         "newdata column 'f' is numeric, but the covariate was factor in the fit"),
    list(new[c("x", "f", "g")], "newdata lacks the modifier column 'z'"),
    list(new[c("f", "z", "g")], "newdata lacks the covariate column 'x'"),
    list(transform(new, z = as.character(z)),
         "newdata column 'z' is character, but the modifier was numeric in the fit"),
    list(transform(new, g = c(1, 2)),
         "newdata column 'g' is numeric, but the modifier was categorical in the fit"),
    list(transform(new, f = c("a", "q")), "factor f has new levels q"))
  for (case in cases) expect_error(predict(fit, case[[1]]), case[[2]], fixed = TRUE)
  # character where the fit had a factor is the same data
  expect_identical(predict(fit, transform(new, f = c("a", "b"))), ok)
  # infinite values: NA with a warning naming the column
  for (column in c("x", "z")) {
    bad <- new
    bad[[column]][2] <- Inf
    expect_warning(out <- predict(fit, bad), paste0("newdata has infinite values in the ",
                   if (column == "x") "covariate" else "modifier", " '", column, "' (rows 2)"),
                   fixed = TRUE)
    expect_identical(out, c(ok[1], NA))
  }
})

test_that("precision weights: unit weights change nothing, known variances are recovered", {
  d <- robust_data()
  plain <- quick_fit(y ~ x, ~ z, data = d)
  ones <- quick_fit(y ~ x, ~ z, data = transform(d, one = 1), weights = one)
  expect_identical(coef(ones), coef(plain))
  expect_identical(ones$chains[[1]]$sigma, plain$chains[[1]]$sigma)
  # ~ . leaves the weights' column out
  expect_identical(all.vars(quick_fit(y ~ x, ~ . - g - id - o, data = d, weights = w)$modifiers),
                   "z")
  # Errors with sd 0.2 (weight 25) and 1 (weight 1): the error sd of an observation of
  # weight 1 is 1. Over 400 residual degrees of freedom its posterior mean has a standard
  # error near 1 / sqrt(2 * 400) = 0.035, and the tree fit adds some bias: +- 0.15.
  set.seed(8)
  n <- 400
  h <- data.frame(x = rnorm(n), z = runif(n), w = rep(c(25, 1), n / 2))
  h$y <- 1 + h$x * (1 + (h$z > 0.5)) + rnorm(n, sd = 1 / sqrt(h$w))
  set.seed(9)
  fit <- tarvel(y ~ x, ~ z, data = h, weights = w, trees = 10, draws = 200, burn = 200,
                verbose = FALSE)
  sd_draws <- posterior::extract_variable(as_draws(fit), "sigma")
  expect_lt(abs(mean(sd_draws) - 1), 0.15)
  # the precise half pins the slope down: the weighted fit is closer to the truth
  truth <- 1 + (h$z > 0.5)
  set.seed(9)
  unweighted <- tarvel(y ~ x, ~ z, data = h, trees = 10, draws = 200, burn = 200,
                       verbose = FALSE)
  expect_lt(mean((coef(fit)[, "x"] - truth)^2), mean((coef(unweighted)[, "x"] - truth)^2))
})

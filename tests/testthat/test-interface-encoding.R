# Encodings of the R interface: design matrices, modifiers, cutpoints, graphs, the
# standardisation and its rescaling, and the argument checks made before any native call.

build_frames <- Quorvane:::build_frames
modifier_encoding <- Quorvane:::modifier_encoding
encode_modifiers <- Quorvane:::encode_modifiers

toy <- function(n = 12) {
  data.frame(y = seq_len(n) / 2 + rep(c(0, 1, 3), length.out = n),
             x = rep(c(1, 4, 2, 8), length.out = n),
             f = factor(rep(c("u", "v", "w"), length.out = n)),
             z = seq(-3, 8, length.out = n),
             g = rep(c("b", "a", "c", "a"), length.out = n),
             h = rep(c(TRUE, FALSE), length.out = n),
             s = rep(1:4, each = n / 4))
}

test_that("the formula gives an intercept, expanded factors and no intercept with - 1", {
  d <- toy()
  fr <- build_frames(y ~ x + f, ~ z, d, NULL, "na.omit")
  expect_identical(colnames(fr$x), c("(Intercept)", "x", "fv", "fw"))
  expect_identical(unname(fr$x[, "fw"]), as.numeric(d$f == "w"))
  expect_identical(fr$y, d$y)
  fr0 <- build_frames(y ~ x - 1, ~ z, d, NULL, "na.omit")
  expect_identical(colnames(fr0$x), "x")
  expect_identical(attr(fr0$terms, "intercept"), 0L)
})

test_that("missing values follow na.action and are counted", {
  d <- toy()
  d$y[2] <- NA
  d$z[5] <- NA
  d$s[7] <- NA
  fr <- build_frames(y ~ x, ~ z + g, d, "s", "na.omit")
  expect_identical(fr$n_dropped, 3L)
  expect_identical(fr$y, d$y[-c(2, 5, 7)])
  expect_identical(levels(fr$subject), as.character(1:4))
  ex <- build_frames(y ~ x, ~ z, d, NULL, stats::na.exclude)
  expect_s3_class(ex$na.action, "exclude")
  expect_identical(unname(c(ex$na.action)), c(2L, 5L))
  expect_error(build_frames(y ~ x, ~ z, d, NULL, "na.fail"), "missing values in object",
               fixed = TRUE)
})

test_that("modifiers are continuous or categorical by their type, coded as documented", {
  d <- toy()
  d$f2 <- factor(d$g, levels = c("c", "b", "a", "unused"))
  zf <- stats::model.frame(~ z + g + h + f2, d)
  enc <- modifier_encoding(zf)
  expect_identical(enc$cont$names, "z")
  expect_identical(enc$cat$names, c("g", "h", "f2"))
  expect_identical(enc$cat$levels,
                   list(g = c("a", "b", "c"), h = c("FALSE", "TRUE"),
                        f2 = c("c", "b", "a", "unused")))
  m <- encode_modifiers(zf, enc)
  # continuous values are mapped from the training range to [-1, 1], one column per row
  expect_identical(dim(m$z_cont), c(1L, 12L))
  expect_equal(m$z_cont[1, ], 2 * (d$z + 3) / 11 - 1, tolerance = 1e-15)
  expect_identical(range(m$z_cont), c(-1, 1))
  expect_true(is.integer(m$z_cat))
  expect_identical(m$z_cat[, 1:4], matrix(c(1L, 1L, 1L,  0L, 0L, 2L,  2L, 1L, 0L,  0L, 0L, 2L),
                                          3, 4))
  # an absent kind of modifier is a 1 x 1 placeholder of the right type
  only_cat <- encode_modifiers(zf["g"], modifier_encoding(zf["g"]))
  expect_identical(only_cat$z_cont, matrix(0, 1, 1))
  only_cont <- encode_modifiers(zf["z"], modifier_encoding(zf["z"]))
  expect_identical(only_cont$z_cat, matrix(0L, 1, 1))
})

test_that("new data are encoded with the training ranges and levels", {
  d <- toy()
  zf <- stats::model.frame(~ z + g, d)
  enc <- modifier_encoding(zf)
  new <- data.frame(z = c(-3, 8, 19), g = factor(c("c", "c", "c")))
  m <- encode_modifiers(new, enc)
  expect_identical(m$z_cont[1, ], c(-1, 1, 3))
  expect_identical(m$z_cat[1, ], c(2L, 2L, 2L))
  expect_error(encode_modifiers(data.frame(z = 1, g = c("a", "q", "r", "q")), enc),
               "modifier 'g' has level 'q', 'r' not seen in the fit (its levels are 'a', 'b', 'c')",
               fixed = TRUE)
  expect_error(encode_modifiers(data.frame(z = "1", g = "a"), enc),
               "modifier 'z' was numeric in the fit but is character here", fixed = TRUE)
})

test_that("modifiers that cannot split are refused", {
  expect_error(modifier_encoding(data.frame(z = rep(2, 5))),
               "modifier 'z' is constant in the data and cannot modify an effect",
               fixed = TRUE)
  expect_error(modifier_encoding(data.frame(g = rep("a", 5))),
               "categorical modifier 'g' needs at least two levels", fixed = TRUE)
})

test_that("cutpoints become grids or mapped sets that include the range ends", {
  enc <- modifier_encoding(data.frame(z1 = c(0, 10), z2 = c(-1, 1), g = c("a", "b")))
  add <- Quorvane:::add_cutpoints
  expect_identical(add(enc, NULL)$cont$unif, c(TRUE, TRUE))
  grid <- add(enc, 3)
  expect_identical(grid$cont$unif, c(FALSE, FALSE))
  expect_equal(grid$cont$cutpoints[[1]], c(-1, -0.5, 0, 0.5, 1))
  # 20 lies beyond the range 0..10: kept, with a warning that it cannot split
  expect_warning(mixed <- add(enc, list(z1 = c(2.5, 5, 20))),
                 "cutpoints$z1: 1 of 3 cutpoints lie outside the range of modifier 'z1' in the data (0 to 10)",
                 fixed = TRUE)
  expect_identical(mixed$cont$unif, c(FALSE, TRUE))
  expect_equal(mixed$cont$cutpoints[[1]], c(-1, -0.5, 0, 1, 3))
  expect_null(mixed$cont$cutpoints[[2]])
  expect_error(add(enc, list(g = 3)),
               "cutpoints: 'g' is not a continuous modifier (those are 'z1', 'z2')", fixed = TRUE)
  expect_error(add(enc, list(z1 = c(1, 1))),
               "cutpoints$z1 needs at least two distinct cutpoints", fixed = TRUE)
  expect_error(add(enc, list(z1 = 0)),
               "cutpoints$z1 must be a single whole number >= 1, not 0", fixed = TRUE)
})

test_that("graphs become edge matrices of level codes, weighted when weights differ", {
  zf <- data.frame(g = c("n", "s", "e", "w"), k = c("x", "y", "x", "y"))
  enc <- modifier_encoding(zf)   # levels of g: e, n, s, w
  add <- Quorvane:::add_graphs
  adj <- matrix(0, 4, 4, dimnames = list(c("n", "e", "s", "w"), c("n", "e", "s", "w")))
  adj["n", "e"] <- adj["e", "n"] <- 1
  adj["s", "w"] <- adj["w", "s"] <- 1
  from_adj <- add(enc, list(g = adj))$cat$graphs
  expect_identical(from_adj[[1]], cbind(c(1, 2), c(0, 3)))
  expect_null(from_adj[[2]])
  pairs <- data.frame(a = c("n", "s"), b = c("e", "w"), w = c(2, 0.5))
  expect_identical(add(enc, list(g = pairs))$cat$graphs[[1]],
                   cbind(c(1, 2), c(0, 3), c(2, 0.5)))
  expect_identical(add(enc, list(g = pairs[1:2]))$cat$graphs[[1]], cbind(c(1, 2), c(0, 3)))
  expect_error(add(enc, list(g = data.frame(c("n", "up"), c("down", "e")))),
               "graphs$g: unknown level 'up', 'down' of modifier 'g' (its levels are 'e', 'n', 's', 'w')",
               fixed = TRUE)
  adj["n", "s"] <- 1
  expect_error(add(enc, list(g = adj)), "graphs$g must be symmetric", fixed = TRUE)
  expect_error(add(enc, list(q = pairs)), "graphs: 'q' is not a categorical modifier",
               fixed = TRUE)
})

test_that("the native argument list has the documented order, types and shapes", {
  d <- toy()
  fr <- build_frames(y ~ x, ~ z + g + h, d, "s", "na.omit")
  enc <- Quorvane:::add_graphs(modifier_encoding(fr$zframe),
                               list(h = data.frame("TRUE", "FALSE")))
  settings <- list(oblique = FALSE, prob_rc = 0, sparse = TRUE, a_u = 0.5, b_u = 1,
                   sigma_lambda = 0.2, sigma_nu = 3, trees = 7L, draws = 5L, burn = 3L,
                   thin = 2L, keep_draws = TRUE, verbose = FALSE, print_every = 4L)
  input <- Quorvane:::chain_input(fr$y, fr$x, encode_modifiers(fr$zframe, enc), fr$subject,
                                  enc, c(settings, rho_init = 0.3), "compound")
  a <- input$args
  expect_length(a, 34L)
  expect_identical(input$rho_init, 0.3)
  expect_identical(a[[2]], rep(0:3, each = 3))
  expect_identical(a[[3]], rep(3L, 4))
  expect_identical(dim(a[[4]]), c(2L, 12L))
  expect_identical(dim(a[[5]]), c(1L, 12L))
  expect_identical(dim(a[[6]]), c(2L, 12L))
  expect_identical(a[[10]], TRUE)
  expect_identical(a[[12]], list(g = 0:2, h = 0:1))
  expect_identical(a[[13]][[2]], cbind(1, 0))
  expect_identical(a[[14]], c(FALSE, TRUE))
  expect_identical(a[27:34], list(7L, 5L, 3L, 2L, TRUE, TRUE, FALSE, 4L))
})

test_that("standardised coefficients come back to the data's scale exactly", {
  set.seed(11)
  n <- 30
  x <- cbind("(Intercept)" = 1, a = rnorm(n, 50, 10), b = rexp(n), k = 2)
  y <- rnorm(n, 1000, 200)
  for (intercept in c(TRUE, FALSE)) {
    xx <- if (intercept) x else x[, -1]
    sc <- Quorvane:::standardisation(y, xx, intercept)
    xs <- Quorvane:::standardise_x(xx, sc)
    if (intercept) {
      expect_equal(colMeans(xs[, 2:3]), c(a = 0, b = 0), tolerance = 1e-12)
      expect_identical(unname(xs[, "k"]), rep(2, n))   # a constant column is left alone
    }
    beta <- array(rnorm(4 * n * ncol(xx)), c(4, n, ncol(xx)))
    back <- Quorvane:::rescale_draws(beta, sc)
    # the regression function is the same on both scales, draw by draw
    for (s in 1:4) {
      std_fit <- rowSums(xs * beta[s, , ])
      expect_equal(rowSums(xx * back[s, , ]), sc$y_mean + sc$y_sd * std_fit, tolerance = 1e-12)
    }
    expect_equal(Quorvane:::rescale_means(beta[2, , ], sc), back[2, , ], tolerance = 1e-13)
  }
})

test_that("arguments are checked before any native call, with messages naming them", {
  d <- toy()
  fit <- function(...) tarvel(y ~ x, ~ z, data = d, ...)
  cases <- list(
    list(quote(fit(trees = 0)), "trees must be a single whole number >= 1, not 0"),
    list(quote(fit(draws = 2.5)), "draws must be a single whole number >= 1, not 2.5"),
    list(quote(fit(burn = -1)), "burn must be a single whole number >= 0, not -1"),
    list(quote(fit(thin = 0)), "thin must be a single whole number >= 1, not 0"),
    list(quote(fit(chains = c(1, 2))), "chains must be a single whole number >= 1, not an object of length 2"),
    list(quote(fit(sparse = NA)), "sparse must be TRUE or FALSE, not NA"),
    list(quote(fit(subject = "id")), "subject column 'id' not found in data"),
    list(quote(fit(subject = 1:3)), "subject must be a column name or a vector with one entry per row of data (got 3 entries for 12 rows)"),
    list(quote(fit(errors = "compound")), "subject is required when errors = \"compound\""),
    list(quote(fit(oblique = TRUE)), "oblique = TRUE needs at least two continuous modifiers; the model has 1"),
    list(quote(fit(sigma_nu = -1)), "sigma_nu must be a single positive number, not -1"),
    list(quote(fit(bogus = 1)), "unknown argument 'bogus'; tarvel() has no argument of that name and the sampler settings of tarvel_control() are 'tree_updates', 'cut_moves', 'pair_moves', 'exchange_moves', 'slab_moves', 'slab_exchange', 'warm_start', 'temper', 'sigma_nu', 'sigma_lambda', 'a_u', 'b_u', 'prob_rc', 'rho_init', 'print_every'"),
    list(quote(fit(pair_moves = 1.5)), "pair_moves must be a single number between 0 and 1 (or TRUE or FALSE), not 1.5"),
    list(quote(fit(pair_moves = NA)), "pair_moves must be a single number between 0 and 1 (or TRUE or FALSE), not NA"),
    list(quote(fit(pair_moves = 1, sampler = "specified")), "pair_moves needs sampler = \"extended\""),
    list(quote(fit(cut_moves = -0.1)), "cut_moves must be a single number between 0 and 1 (or TRUE or FALSE), not -0.1"),
    list(quote(fit(cut_moves = 0.2, sampler = "specified")), "cut_moves needs sampler = \"extended\""),
    list(quote(fit(tree_updates = 0)), "tree_updates must be a single whole number >= 1, not 0"),
    list(quote(fit(tree_updates = 2, sampler = "specified")), "tree_updates other than 1 needs sampler = \"extended\""),
    list(quote(fit(exchange_moves = 2)), "exchange_moves must be a single number between 0 and 1 (or TRUE or FALSE), not 2"),
    list(quote(fit(exchange_moves = 0.1, sampler = "specified")), "exchange_moves needs sampler = \"extended\""),
    list(quote(fit(slab_exchange = "yes")), "slab_exchange must be TRUE or FALSE, not \"yes\""),
    list(quote(fit(base = 1)), "base must be a single number strictly between 0 and 1, not 1"),
    list(quote(fit(base = NA)), "base must be a single number strictly between 0 and 1, not NA"),
    list(quote(fit(power = -0.5)), "power must be a single finite number >= 0, not -0.5"),
    list(quote(tarvel(y ~ x, ~ z + nowhere, data = d)), "modifier 'nowhere' not found in data"),
    list(quote(tarvel(g ~ x, ~ z, data = d)), "the outcome 'g' must be a numeric vector, not character"),
    list(quote(tarvel(y ~ x, ~ z, data = d[1, ])), "fewer than two usable rows: 1 of 1 rows are complete in the variables of formula, modifiers and subject"),
    list(quote(tarvel(y ~ x, z ~ g, data = d)), "modifiers must be a one-sided formula such as ~ z1 + z2"),
    list(quote(tarvel(~ x, ~ z, data = d)), "formula must be a two-sided formula such as y ~ x"),
    list(quote(tarvel(y ~ x, ~ z, data = as.list(d))), "data must be a data frame, not list"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  d$x[c(2, 5)] <- Inf
  expect_error(fit(), "the outcome or a covariate is infinite in row 2, 5 of data",
               fixed = TRUE)
  d$x <- 1
  d$z[4] <- -Inf
  expect_error(fit(), "a continuous modifier is infinite in row 4 of data", fixed = TRUE)
  d$y[-1] <- NA
  expect_error(suppressMessages(fit()), "fewer than two usable rows: 1 of 12 rows",
               fixed = TRUE)
})

test_that("base and power set the chains' tree prior and are kept in the fit", {
  d <- toy(40)
  fit <- function(...) {
    set.seed(5)
    suppressWarnings(tarvel(y ~ x, ~ z, data = d, trees = 5, draws = 30, burn = 30,
                            chains = 1, ...))
  }
  splits <- function(f) sum(f$chains[[1]]$var_count) / nrow(f$chains[[1]]$var_count)
  default <- fit()
  small <- fit(base = 0.05)
  expect_equal(small$settings$base, 0.05)
  expect_equal(default$settings[c("base", "power")], list(base = 0.95, power = 2))
  expect_lt(splits(small), splits(default) / 2)
  draws <- function(f) lapply(f$chains, function(ch) ch[setdiff(names(ch), "seconds")])
  expect_identical(draws(fit(base = 0.95, power = 2)), draws(default))
})

# Sampler settings live in a validated control object: tarvel_control() refuses bad values
# naming the setting and the value, a fit made with it is the fit made with the same
# settings passed through tarvel()'s `...` (the earlier way, which still works with a
# message), the fit keeps it (covered by its checksum), print() shows it and update()
# replaces it.

control_data <- function() {
  set.seed(8)
  n <- 50
  d <- data.frame(x = rnorm(n), z1 = runif(n), z2 = runif(n), id = rep(1:10, each = 5))
  d$y <- 1 + d$x * (d$z1 > 0.5) + rnorm(n, sd = 0.3)
  d
}

control_fit <- function(d, ..., seed = 4) {
  set.seed(seed)
  suppressWarnings(tarvel(y ~ x, ~ z1 + z2, data = d, trees = 4, draws = 6, burn = 6,
                          chains = 1, verbose = FALSE, ...))
}

# A fit without what may differ between two routes to the same fit: the call (and its
# checksum) and the seconds each chain took.
fit_content <- function(fit) {
  out <- unclass(fit)[setdiff(names(fit), "call")]
  out$fit_checksum <- out$fit_checksum[names(out$fit_checksum) != "call"]
  out$chains <- lapply(out$chains, function(ch) {
    ch$seconds <- NULL
    ch
  })
  for (nm in c("formula", "modifiers", "terms")) attr(out[[nm]], ".Environment") <- NULL
  out
}

test_that("every setting's bad values are refused, naming the setting and the value", {
  share <- function(name, v) paste0(name, " must be a single number between 0 and 1 (or ",
                                     "TRUE or FALSE), not ", v)
  whole <- function(name, min, v) paste0(name, " must be a single whole number >= ", min,
                                         ", not ", v)
  flag <- function(name, v) paste0(name, " must be TRUE or FALSE, not ", v)
  positive <- function(name, v) paste0(name, " must be a single positive number, not ", v)
  unit <- function(name, v) paste0(name, " must be a single number strictly between 0 and ",
                                   "1, not ", v)
  cases <- list(
    list(list(tree_updates = 0), whole("tree_updates", 1, "0")),
    list(list(tree_updates = 1.5), whole("tree_updates", 1, "1.5")),
    list(list(tree_updates = "2"), whole("tree_updates", 1, "\"2\"")),
    list(list(cut_moves = -0.1), share("cut_moves", "-0.1")),
    list(list(cut_moves = c(0.1, 0.2)), share("cut_moves", "an object of length 2")),
    list(list(pair_moves = NA), share("pair_moves", "NA")),
    list(list(pair_moves = 1.5), share("pair_moves", "1.5")),
    list(list(exchange_moves = 2), share("exchange_moves", "2")),
    list(list(slab_moves = "yes"), flag("slab_moves", "\"yes\"")),
    list(list(slab_moves = NA), flag("slab_moves", "NA")),
    list(list(slab_exchange = 1), flag("slab_exchange", "1")),
    list(list(warm_start = -1), whole("warm_start", 0, "-1")),
    list(list(warm_start = 2.5), whole("warm_start", 0, "2.5")),
    list(list(temper = -3), whole("temper", 0, "-3")),
    list(list(sigma_nu = 0), positive("sigma_nu", "0")),
    list(list(sigma_nu = Inf), positive("sigma_nu", "Inf")),
    list(list(sigma_lambda = -1), positive("sigma_lambda", "-1")),
    list(list(a_u = 0), positive("a_u", "0")),
    list(list(b_u = NA_real_), positive("b_u", "NA")),
    list(list(prob_rc = 1), unit("prob_rc", "1")),
    list(list(prob_rc = 0), unit("prob_rc", "0")),
    list(list(rho_init = 0), unit("rho_init", "0")),
    list(list(rho_init = 1.2), unit("rho_init", "1.2")),
    list(list(print_every = 0), whole("print_every", 1, "0")))
  d <- control_data()
  for (case in cases) {
    label <- deparse(case[[1]])
    expect_error(do.call(tarvel_control, case[[1]]), case[[2]], fixed = TRUE, label = label)
    # the same message as a plain list given as control, and through tarvel()'s `...`
    expect_error(control_fit(d, control = case[[1]]), case[[2]], fixed = TRUE, label = label)
    expect_error(do.call(control_fit, c(list(d), case[[1]])), case[[2]], fixed = TRUE,
                 label = label)
  }
})

test_that("controls that do not fit the model or the call are refused", {
  d <- control_data()
  known <- paste0("'", names(formals(tarvel_control)), "'", collapse = ", ")
  cases <- list(
    list(list(control = list(bogus = 1)),
         paste0("unknown argument 'bogus' in control; tarvel() has no argument of that ",
                "name and the sampler settings of tarvel_control() are ", known)),
    list(list(bogus = 1, cut_moves = 0.1),
         paste0("unknown argument 'bogus'; tarvel() has no argument of that name and the ",
                "sampler settings of tarvel_control() are ", known)),
    list(list(control = 5), "control must be made by tarvel_control(), not 5"),
    list(list(control = "fast"), "control must be made by tarvel_control(), not \"fast\""),
    list(list(cut_moves = 0.1, control = tarvel_control(cut_moves = 0.2)),
         "'cut_moves' given both to tarvel() and in control; give it in control only"),
    list(list(control = tarvel_control(cut_moves = 0.2), sampler = "specified"),
         "cut_moves needs sampler = \"extended\""),
    list(list(control = tarvel_control(tree_updates = 3), sampler = "specified"),
         "tree_updates other than 1 needs sampler = \"extended\""),
    list(list(control = tarvel_control(temper = 5), sampler = "specified"),
         "temper needs sampler = \"extended\""),
    list(list(control = tarvel_control(warm_start = 2000)),
         "warm_start = 2,000 is more than the 1,000 supported"))
  for (case in cases) {
    expect_error(do.call(control_fit, c(list(d), case[[1]])), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]]))
  }
})

test_that("a control gives the fit that the same settings through ... gave, bit for bit", {
  d <- control_data()
  cases <- list(
    list(tree_updates = 1, cut_moves = 0.1, pair_moves = 0.5),
    list(warm_start = 2, temper = 4, slab_moves = FALSE, slab_exchange = FALSE),
    list(exchange_moves = 0.3, a_u = 0.7, b_u = 2, sigma_lambda = 0.5, sigma_nu = 5,
         print_every = 3),
    list(pair_moves = TRUE, cut_moves = FALSE))
  for (settings in cases) {
    label <- deparse(settings)
    by_control <- control_fit(d, control = do.call(tarvel_control, settings))
    by_list <- control_fit(d, control = settings)
    expect_message(by_dots <- do.call(control_fit, c(list(d), settings)),
                   paste0("give ", if (length(settings) > 1L) "them" else "it",
                          " as control = tarvel_control("), fixed = TRUE)
    expect_identical(fit_content(by_control), fit_content(by_dots), label = label)
    expect_identical(fit_content(by_control), fit_content(by_list), label = label)
    expect_identical(by_control$control, do.call(tarvel_control, settings), label = label)
    # the settings the chains read carry the values given
    for (name in setdiff(names(settings), c("pair_moves", "warm_start", "temper"))) {
      expect_identical(as.double(by_control$settings[[name]]), as.double(settings[[name]]),
                       label = paste(label, name))
    }
  }
  # compound errors: the starting correlation
  set.seed(2)
  a <- suppressWarnings(tarvel(y ~ x, ~ z1, data = d, subject = "id", errors = "compound",
                               trees = 3, draws = 5, burn = 5, chains = 1, verbose = FALSE,
                               control = tarvel_control(rho_init = 0.3)))
  set.seed(2)
  expect_message(b <- suppressWarnings(tarvel(y ~ x, ~ z1, data = d, subject = "id",
                                              errors = "compound", trees = 3, draws = 5,
                                              burn = 5, chains = 1, verbose = FALSE,
                                              rho_init = 0.3)),
                 "give it as control = tarvel_control(rho_init = 0.3)", fixed = TRUE)
  expect_identical(fit_content(a), fit_content(b))
  expect_identical(a$settings$rho_init, 0.3)
})

test_that("defaults leave the sampler's own defaults to the sampler", {
  d <- control_data()
  ext <- control_fit(d)
  spec <- control_fit(d, sampler = "specified")
  expect_identical(ext$control, tarvel_control())
  expect_identical(ext$settings[c("tree_updates", "cut_moves", "pair_moves", "temper")],
                   list(tree_updates = Quorvane:::default_tree_updates,
                        cut_moves = Quorvane:::default_cut_moves,
                        pair_moves = as.integer(ceiling(Quorvane:::default_pair_moves * 4)),
                        temper = Quorvane:::default_temper))
  expect_identical(spec$settings[c("tree_updates", "cut_moves", "pair_moves", "temper")],
                   list(tree_updates = 1L, cut_moves = 0, pair_moves = 0L, temper = 0L))
})

test_that("update() replaces the control, and keeps it when other arguments change", {
  d <- control_data()
  # update() evaluates the fit's call again, so the fits are made by calls of tarvel()
  set.seed(4)
  fit <- suppressWarnings(tarvel(y ~ x, ~ z1 + z2, data = d, trees = 4, draws = 6, burn = 6,
                                 chains = 1, verbose = FALSE,
                                 control = tarvel_control(tree_updates = 1, cut_moves = 0.1)))
  set.seed(4)
  new <- suppressWarnings(update(fit, control = tarvel_control(tree_updates = 3)))
  expect_identical(new$control, tarvel_control(tree_updates = 3))
  expect_identical(new$settings$tree_updates, 3L)
  expect_identical(fit_content(new),
                   fit_content(control_fit(d, control = tarvel_control(tree_updates = 3))))
  set.seed(4)
  one <- suppressWarnings(update(fit, control = modifyList(fit$control,
                                                           list(tree_updates = 3))))
  expect_identical(one$control, tarvel_control(tree_updates = 3, cut_moves = 0.1))
  set.seed(4)
  longer <- suppressWarnings(update(fit, draws = 8))
  expect_identical(longer$control, fit$control)
  expect_length(longer$chains[[1]]$trees, 8L)
  # a fit made with settings in `...`: its call keeps them, a new control joins them
  old <- suppressWarnings(suppressMessages(tarvel(y ~ x, ~ z1 + z2, data = d, trees = 4,
                                                 draws = 6, burn = 6, chains = 1,
                                                 verbose = FALSE, cut_moves = 0.1)))
  set.seed(4)
  expect_message(mixed <- suppressWarnings(update(old, control = tarvel_control(
    tree_updates = 1))), "give it as control = tarvel_control(cut_moves = 0.1)", fixed = TRUE)
  expect_identical(mixed$control, tarvel_control(tree_updates = 1, cut_moves = 0.1))
})

test_that("print() shows the settings that are not defaults", {
  d <- control_data()
  fit <- control_fit(d, control = tarvel_control(tree_updates = 1, cut_moves = 0.1,
                                                  slab_moves = FALSE))
  expect_output(print(fit), paste0("  control:   tarvel_control(tree_updates = 1, ",
                                   "cut_moves = 0.1, slab_moves = FALSE)"), fixed = TRUE)
  expect_output(print(control_fit(d)), "  control:   tarvel_control() defaults", fixed = TRUE)
  lines <- capture.output(print(fit$control))
  expect_identical(lines[1], "Sampler settings (tarvel_control):")
  expect_length(lines, 1L + length(formals(tarvel_control)))
  expect_true(endsWith(lines[grepl("^  tree_updates", lines)], "  1  (changed)"))
  expect_match(lines[grepl("^  pair_moves", lines)],
               "default: 1 with an intercept and a slope (none with the specified sampler)",
               fixed = TRUE)
  expect_match(lines[grepl("^  sigma_nu", lines)], "  3$")
})

test_that("the fit's checksum covers its control; fits made without one still work", {
  d <- control_data()
  fit <- control_fit(d, control = tarvel_control(cut_moves = 0.1))
  edited <- fit
  edited$control$cut_moves <- 0.5
  expect_error(print(edited), "the fit's 'control' no longer matches", fixed = TRUE)
  expect_error(predict(edited, d), "the fit's 'control' no longer matches", fixed = TRUE)
  dropped <- fit
  dropped$control <- NULL
  expect_error(summary(dropped), "the fit's 'control' no longer matches", fixed = TRUE)
  # as saved by a version without control objects: neither the element nor its checksum
  dropped$fit_checksum <- fit$fit_checksum[names(fit$fit_checksum) != "control"]
  expect_equal(predict(dropped, d), predict(fit, d))
  expect_false(any(grepl("control:", capture.output(print(dropped)))))
})

test_that("above 100,000 observations the extended sampler updates each tree once by default", {
  extended <- list(sampler = "extended")
  cases <- list(
    list(settings = extended, n = 100000L, updates = 2L),
    list(settings = extended, n = 100001L, updates = 1L),
    list(settings = c(extended, tree_updates = 3L), n = 1e6, updates = 3L),
    list(settings = list(sampler = "specified"), n = 1e6, updates = 1L))
  for (case in cases) {
    expect_identical(Quorvane:::tree_updates_count(case$settings, case$n), case$updates,
                     label = paste(case$settings$sampler, case$n))
  }
  # what print() says of the default
  lines <- capture.output(print(tarvel_control()))
  expect_match(lines[grepl("^  tree_updates", lines)],
               "default: 2 (1 above 100,000 observations or with the specified sampler)",
               fixed = TRUE)
})

# Hard cases, each in a table: no silently wrong answers (equal weights of any
# size, the subject given as a variable, edited fits, extreme single values), sizes bounded
# up front (also in the native routines), interrupted multisession fits leave no worker
# running, clear errors naming the argument, and the generics R users reach for.

guard_data <- function(n = 60, seed = 5) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), z = runif(n), g = sample(c("a", "b", "c"), n, TRUE),
                  o = rnorm(n), s = rep(seq_len(n / 3), each = 3))
  d$y <- 1 + d$o + d$x * (1 + (d$z > 0.5)) + (d$g == "c") + rnorm(n, sd = 0.3)
  d
}

guard_fit <- function(..., seed = 11, chains = 1) {
  set.seed(seed)
  tarvel(..., trees = 5, draws = 20, burn = 20, chains = chains, verbose = FALSE)
}

test_that("equal weights of any size only rescale the error sd", {
  d <- guard_data()
  plain <- guard_fit(y ~ x, ~ z, data = d)
  plain_sigma <- posterior::extract_variable(as_draws(plain), "sigma")
  for (w in c(1e-20, 1e-6, 1, 1e6, 1e20)) {
    d$w <- w
    fit <- guard_fit(y ~ x, ~ z, data = d, weights = w)
    expect_identical(coef(fit), coef(plain), label = paste("coefficients, weights", w))
    expect_identical(fit$chains[[1]]$sigma, plain$chains[[1]]$sigma)
    sigma_w <- posterior::extract_variable(as_draws(fit), "sigma")
    # an observation of weight w has error sd sigma / sqrt(w), which is that of the
    # unweighted fit: sigma, the error sd of an observation of weight 1, is sqrt(w) times it
    expect_equal(sigma_w, plain_sigma * sqrt(w), tolerance = 1e-12,
                 label = paste("error sd, weights", w))
    expect_equal(sigma(fit), sigma(plain) * sqrt(w), tolerance = 1e-12)
    # the slope is not constant across draws (the fit did not collapse)
    expect_gt(stats::sd(predict(fit, d[1, ], summary = FALSE)), 0)
    # with equal weights the model of the data is the same: so is the log-likelihood
    expect_equal(log_lik(fit), log_lik(plain), tolerance = 1e-8)
  }
  # weights differing by more than a factor of 1e12 are refused, naming the rows
  d$w <- 1
  d$w[5] <- 1e100
  expect_error(guard_fit(y ~ x, ~ z, data = d, weights = w),
               "weights span more than a factor of 1e+12: row 5 of data has weight 1e+100",
               fixed = TRUE)
})

test_that("a subject given as a variable is the subject column, as the same name written out", {
  d <- guard_data()
  sv <- "s"
  by_value <- guard_fit(y ~ x, ~ z, data = d, subject = sv, errors = "compound")
  by_name <- guard_fit(y ~ x, ~ z, data = d, subject = "s", errors = "compound")
  expect_identical(by_value$subject_column, "s")
  cases <- list(list(d[1:2, ], NULL), list(d[c(1, 4), ], NULL), list(d[1:2, ], c(1, 1)))
  for (case in cases) {
    set.seed(3)
    a <- predict(by_value, case[[1]], interval = "prediction", subject = case[[2]])
    set.seed(3)
    b <- predict(by_name, case[[1]], interval = "prediction", subject = case[[2]])
    expect_identical(a, b)
  }
  # rows of known subjects get the narrow intervals of a known subject
  set.seed(3)
  known <- predict(by_value, d[1:2, ], interval = "prediction")
  set.seed(3)
  new <- predict(by_value, transform(d[1:2, ], s = 999), interval = "prediction")
  expect_true(all(known[, "upr"] - known[, "lwr"] < new[, "upr"] - new[, "lwr"]))
})

test_that("a fit edited in any part prediction reads is refused, naming the part", {
  d <- guard_data()
  fit <- guard_fit(y ~ x + g, ~ z + g, data = d, subject = "s", errors = "compound")
  new <- d[1:3, ]
  edits <- list(
    list(function(f) { f$modifier_encoding$cont$lower <- 0.1; f }, "modifier_encoding"),
    list(function(f) { f$modifier_encoding$cat$levels[[1]] <- c("b", "a", "c"); f },
         "modifier_encoding"),
    list(function(f) { f$scaling$y_sd <- 2 * f$scaling$y_sd; f }, "scaling"),
    list(function(f) { f$scaling$x_mean[2] <- 1; f }, "scaling"),
    list(function(f) { f$xlevels$g <- c("c", "b", "a"); f }, "xlevels"),
    list(function(f) { f$contrasts$g <- "contr.sum"; f }, "contrasts"),
    list(function(f) { f$settings$draws <- 5L; f }, "settings"),
    list(function(f) { f$settings$trees <- 4L; f }, "settings"),
    list(function(f) { f$chains[[1]]$sigma[30] <- 1; f }, "chains[[1]]$sigma"),
    list(function(f) { f$chains[[1]]$rho[30] <- 0.9; f }, "chains[[1]]$rho"),
    list(function(f) { f$subject_column <- "x"; f }, "subject_column"),
    list(function(f) { f$y[1] <- 0; f }, "y"),
    list(function(f) { f$modifier_frame$z[1] <- 0.5; f }, "modifier_frame"),
    list(function(f) { f$tree_checksum <- "0"; f }, "tree_checksum"),
    list(function(f) { f$fit_checksum <- NULL; f$settings$draws <- 5L; f },
         "the fit's settings say 5 draws"))
  for (edit in edits) {
    bad <- edit[[1]](fit)
    message <- if (startsWith(edit[[2]], "the fit")) edit[[2]] else
      paste0("the fit's '", edit[[2]], "' no longer match")
    expect_error(predict(bad, new), message, fixed = TRUE)
    expect_error(summary(bad), message, fixed = TRUE)
    expect_error(log_lik(bad), message, fixed = TRUE)
  }
  # an unedited fit, also saved and loaded, predicts as before
  file <- tempfile(fileext = ".rds")
  saveRDS(fit, file)
  expect_identical(predict(readRDS(file), new), predict(fit, new))
  # a fit made before the checksum (and the subject column) existed predicts as it did:
  # its subject is named in its call
  old <- fit
  old$fit_checksum <- NULL
  old$subject_column <- NULL
  expect_identical(predict(old, new), predict(fit, new))
  set.seed(2)
  a <- predict(old, new, interval = "prediction")
  set.seed(2)
  expect_identical(a, predict(fit, new, interval = "prediction"))
})

test_that("an extreme single value warns, naming the column and the row", {
  d <- guard_data()
  cases <- list(
    list("x", 1e12, "covariate 'x' has an extreme value in row 7 of data (1e+12"),
    list("z", 1e12, "modifier 'z' has an extreme value in row 7 of data (1e+12"),
    list("z", -1e9, "modifier 'z' has an extreme value in row 7 of data (-1e+09"))
  for (case in cases) {
    bad <- d
    bad[[case[[1]]]][7] <- case[[2]]
    expect_warning(guard_fit(y ~ x, ~ z, data = bad), case[[3]], fixed = TRUE)
  }
  # heavy tails and a single 1 among zeros give no warning
  set.seed(1)
  ok <- d
  ok$x <- exp(rnorm(nrow(d), sd = 2))
  ok$b <- c(1, rep(0, nrow(d) - 1))
  expect_warning(guard_fit(y ~ x + b, ~ z, data = ok), NA)
})

test_that("every size argument is bounded up front with a clear message", {
  d <- guard_data()
  f <- function(...) tarvel(y ~ x, ~ z, data = d, verbose = FALSE, ...)
  cases <- list(
    list(quote(f(trees = 1e7)), "trees = 10,000,000 is more than the 10,000 supported"),
    list(quote(f(warm_start = 1e9)),
         "warm_start = 1,000,000,000 is more than the 1,000 supported"),
    list(quote(f(chains = 1e6)), "chains = 1,000,000 is more than the 1,000 supported"),
    list(quote(f(draws = 1e8)), "draws = 100,000,000 is more than the 10,000,000 supported"),
    list(quote(f(burn = 1e9)), "burn = 1,000,000,000 is more than the 100,000,000 supported"),
    list(quote(f(thin = 1e6)), "thin = 1,000,000 is more than the 100,000 supported"),
    list(quote(f(tree_updates = .Machine$integer.max)),
         "tree_updates = 2,147,483,647 is more than the 100 supported"),
    list(quote(f(tree_updates = 1e4)), "tree_updates = 10,000 is more than the 100 supported"),
    list(quote(f(draws = 1e6, thin = 1000, burn = 1000)),
         "burn + (draws - 1) * thin + 1 = 1,000,000,001 iterations per chain is more than"))
  for (case in cases) {
    elapsed <- system.time(expect_error(eval(case[[1]]), case[[2]], fixed = TRUE))
    expect_lt(elapsed[["elapsed"]], 5)
  }
})

test_that("the native fit routines check the size of their results up front", {
  s <- small_data()
  old <- options(quorvane.memory_limit = 1e9)
  on.exit(options(old))
  base <- list(Y = s$Y, X = s$X, Z_cont = s$Z_cont, Z_cat = s$Z_cat)
  calls <- list(
    function(...) fit_ind(...),
    function(...) fit_cs(...),
    function(...) fit_ext(...))
  for (call in calls) {
    elapsed <- system.time(res <- output_and_error(do.call(call, c(base,
                                                   list(nd = 1e8L, burn = 0L)))))
    expect_match(res$error, paste("nd = 100000000 draws (burn 0, thin 1) of M = 10 trees for",
                                  "p = 2 coefficients at N = 40 observations would need",
                                  "about"), fixed = TRUE)
    expect_match(res$error, "more than the 1 GB available; use fewer draws (nd)",
                 fixed = TRUE)
    expect_lt(elapsed[["elapsed"]], 5)
  }
  # the routines' other behaviour is unchanged: a small fit runs
  expect_length(do.call(fit_ind, base)$sigma, 40)
})

test_that("the edge reader refuses a vertex outside the range of int", {
  s <- small_data()
  for (v in c(1e10, -1e10, Inf)) {
    res <- output_and_error(fit_ind(Y = s$Y, X = s$X, Z_cont = s$Z_cont, Z_cat = s$Z_cat,
                                    edge_mat_list = list(rbind(c(0, 1), c(v, 2))),
                                    graph_split = TRUE))
    expect_match(res$error, "edge_mat_list holds an edge matrix whose row 2 has the vertex",
                 fixed = TRUE)
  }
})

test_that("unclear inputs get errors naming the argument", {
  d <- guard_data()
  fit <- guard_fit(y ~ x, ~ z, data = d)
  one_draw <- tarvel(y ~ x, ~ z, data = d, trees = 3, draws = 1, burn = 5, chains = 1,
                     verbose = FALSE)
  extreme <- d
  extreme$z[3:4] <- c(1e308, -1e308)
  d$oc <- as.character(d$o)
  edited <- fit
  edited$settings$draws <- 5L
  d$never <- factor(rep("no", nrow(d)), levels = c("no", "yes"))
  # A fit whose traces hold a NaN, made before the checksum covered them.
  legacy <- fit
  legacy$fit_checksum <- NULL
  legacy$chains[[1]]$tau[c(25, 30)] <- c(NaN, Inf)
  cases <- list(
    list(quote(guard_fit(y ~ x, ~ z, data = d[0, ])), "data has no rows"),
    list(quote(guard_fit(y ~ x, ~ z, data = d, subset = z > 2)),
         "subset selects none of the 60 rows of data"),
    list(quote(guard_fit(y ~ x, ~ z, data = extreme)),
         "modifier 'z' spans more than the largest double"),
    list(quote(loo::loo(one_draw)), "loo() needs at least 2 posterior draws; this fit has 1"),
    list(quote(loo::waic(one_draw)), "waic() needs at least 2 posterior draws"),
    list(quote(guard_fit(y ~ x + offset(oc), ~ z, data = d)),
         "the offset 'offset(oc)' must be numeric, but in data it is character"),
    list(quote(guard_fit(y ~ x, ~ z, data = d, subject = as.list(d$s), errors = "compound")),
         "subject must be a column name of data or a vector"),
    list(quote(guard_fit(y ~ x, ~ g, data = d,
                       graphs = list(g = data.frame(from = character(), to = character())))),
         "graphs$g has no edges"),
    list(quote(predict(edited, d[1:2, ])), "the fit's 'settings' no longer match"),
    list(quote(summary(edited)), "the fit's 'settings' no longer match"),
    list(quote(guard_fit(y ~ x, ~ z, data = d, cut_moves = 1)),
         paste("cut_moves = 1 leaves too few tree updates for grow and prune moves, the only",
               "ones that change a tree's size (with 1, 0% of updates; at 1 the trees never",
               "split): cut_moves must be at most 0.9")),
    list(quote(guard_fit(y ~ x, ~ z, data = d, cut_moves = 0.95)),
         "cut_moves = 0.95 leaves too few tree updates for grow and prune moves"),
    list(quote(guard_fit(never ~ x, ~ z, data = d, family = "probit")),
         paste("the outcome 'never' of a binomial fit must take two levels in the rows used;",
               "it takes 1: 'no' (of the factor's levels 'no', 'yes')")),
    list(quote(tidy(legacy, component = "shrinkage")),
         paste("the draws of 'tau' hold 2 values that are not finite numbers (NaN, Inf); the",
               "fit is damaged and cannot be summarised")))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  # The memory check counts what the native routines count (a chain's results twice, on
  # their way into R): a limit between the two estimates is refused in tarvel()'s words.
  old <- options(quorvane.memory_limit = 8e4)
  on.exit(options(old))
  expect_error(guard_fit(y ~ x, ~ z, data = d),
               paste("this fit would need about 109 kB of memory for its results (1 chain of",
                     "20 + 20 x 1 iterations, 5 trees per coefficient, 2 coefficients, 60",
                     "observations), more than the 80 kB available; use fewer trees, draws,",
                     "burn, thin or chains, or keep_draws = FALSE"), fixed = TRUE)
  options(old)
  # a cut move share that leaves grow and prune their room is fitted
  expect_s3_class(guard_fit(y ~ x, ~ z, data = d, cut_moves = 0.9), "tarvel")
  # 0-row newdata gives results with no rows, of the usual shape
  empty <- d[0, ]
  shapes <- list(
    list(predict(fit, empty), numeric(0)),
    list(dim(predict(fit, empty, interval = "credible")), c(0L, 3L)),
    list(dim(predict(fit, empty, interval = "prediction")), c(0L, 3L)),
    list(dim(predict(fit, empty, type = "coefficients")), c(0L, 2L)),
    list(dim(predict(fit, empty, type = "coefficients", interval = "credible")), c(0L, 2L, 3L)),
    list(dim(predict(fit, empty, summary = FALSE)), c(20L, 0L)),
    list(dim(posterior_epred(fit, newdata = empty)), c(20L, 0L)),
    list(dim(predictive_interval(fit, newdata = empty, prob = 0.8)), c(0L, 2L)),
    list(colnames(predictive_interval(fit, newdata = empty, prob = 0.8)), c("10%", "90%")))
  for (shape in shapes) expect_identical(shape[[1]], shape[[2]])
})

test_that("every element of a fit and of its chains is covered by the fit's checksum", {
  d <- guard_data()
  d$w <- runif(nrow(d), 0.5, 2)
  fit <- guard_fit(y ~ x + offset(o), ~ z + g, data = d, subject = "s", errors = "compound",
                 weights = w, linear = TRUE, chains = 2)
  # The change of any element: a value, or an attribute where there is no number to change.
  edit <- function(v) {
    if (is.null(v)) return(0L)
    if ((is.numeric(v) || is.logical(v)) && length(v) && is.null(dim(v)) && !is.factor(v)) {
      v[1L] <- if (is.na(v[1L])) 0 else v[1L] + 1
      return(v)
    }
    if (is.numeric(v) && length(v)) {
      v[1L] <- v[1L] + 1
      return(v)
    }
    attr(v, "edited") <- TRUE
    v
  }
  top <- setdiff(names(fit), "fit_checksum")
  per_chain <- setdiff(names(fit$chains[[1L]]), Quorvane:::unchecked_chain_elements)
  expect_true(all(c("coefficients", "threads", "call", "na.action", "scaling") %in% top))
  expect_true(all(c("tau", "linear", "monitor", "lambda", "coef_draws") %in% per_chain))
  cases <- c(lapply(top, function(e) list(function(f) { f[[e]] <- edit(f[[e]]); f }, e)),
             lapply(per_chain, function(e) list(function(f) {
               f$chains[[2L]][[e]] <- edit(f$chains[[2L]][[e]])
               f
             }, paste0("chains[[2]]$", e))),
             list(list(function(f) { f$chains[[1L]]$note <- 1; f }, "chains")))
  for (case in cases) {
    bad <- case[[1L]](fit)
    expect_error(coef(bad), paste0("the fit's '", case[[2L]], "'"), fixed = TRUE)
  }
  # The alterations that went unnoticed before, through the methods that read them.
  ok <- predict(fit, d[1:3, ])
  reads <- list(
    list(quote(predict(bad, d[1:3, ])), function(f) { f$chains[[1]]$linear[] <- 100; f },
         "chains[[1]]$linear"),
    list(quote(coef(bad)), function(f) { f$coefficients[] <- 0; f }, "coefficients"),
    list(quote(glance(bad)), function(f) {
      f$chains[[1]]$monitor$average[] <- 0
      f
    }, "chains[[1]]$monitor"),
    list(quote(tidy(bad, component = "shrinkage")), function(f) {
      f$chains[[1]]$tau[] <- NaN
      f
    }, "chains[[1]]$tau"),
    list(quote(predict(bad, d[1:3, ])), function(f) { f$threads <- 0L; f }, "threads"),
    list(quote(update(bad)), function(f) { f$call$draws <- 1e6; f }, "call"),
    list(quote(fitted(bad)), function(f) { f$na.action <- c(`3` = 3L); f }, "na.action"))
  for (case in reads) {
    bad <- case[[2L]](fit)
    expect_error(eval(case[[1L]]), paste0("the fit's '", case[[3L]], "' no longer match"),
                 fixed = TRUE)
  }
  # Saved and read back in this session, the fit is the same.
  file <- tempfile(fileext = ".rds")
  saveRDS(fit, file)
  expect_identical(predict(readRDS(file), d[1:3, ]), ok)
  # A fit sealed with the earlier checksum of named parts is checked as it was made.
  old <- fit
  old$fit_checksum <- Quorvane:::legacy_fit_checksums(old)
  expect_identical(predict(old, d[1:3, ]), ok)
  old$scaling$y_sd <- 2
  expect_error(predict(old, d[1:3, ]), "the fit's 'scaling' no longer match", fixed = TRUE)
})

test_that("checksums walk lists of any depth without recursion", {
  deep <- list()
  for (k in seq_len(1e6)) deep <- list(deep)
  # The trees' checksum and the general one answer (a recursive walk overflowed the C stack).
  expect_match(.Call("_Quorvane_tree_checksum", deep, PACKAGE = "Quorvane"), "^[0-9a-f]{16}$")
  expect_match(.Call("_Quorvane_object_checksum", deep, PACKAGE = "Quorvane"), "^[0-9a-f]{16}$")
  # Depth counts: one level more or less changes both.
  expect_false(identical(.Call("_Quorvane_object_checksum", list(deep), PACKAGE = "Quorvane"),
                         .Call("_Quorvane_object_checksum", deep, PACKAGE = "Quorvane")))
  # A fit whose trees were replaced by a deeply nested list (as deep as R assigns) is refused.
  fit <- guard_fit(y ~ x, ~ z, data = guard_data())
  nested <- list()
  for (k in seq_len(1e5)) nested <- list(nested)
  cases <- list(
    list(function(f) { f$chains[[1]]$trees[[1]] <- nested; f },
         "the stored trees of chain 1 no longer match the checksum"),
    list(function(f) {
      f$chains[[1]]$trees[[1]] <- nested
      f$tree_checksum <- f$fit_checksum <- NULL
      f
    }, "draw 0, ensemble 0 holds a list; stored trees of an ensemble are strings"),
    list(function(f) { f$chains[[1]]$monitor <- nested; f }, "the fit's 'chains[[1]]$monitor'"))
  for (case in cases) {
    expect_error(predict(case[[1]](fit), guard_data()[1:2, ]), case[[2]], fixed = TRUE)
  }
})

test_that("methods refuse arguments they do not use, naming them", {
  d <- guard_data()
  fit <- guard_fit(y ~ x, ~ z, data = d, chains = 2)
  cases <- list(
    list(quote(predict(fit, d[1:2, ], se.fit = TRUE)), "predict", "'se.fit'"),
    list(quote(coef(fit, complete = TRUE)), "coef", "'complete'"),
    list(quote(fitted(fit, type = "response")), "fitted", "'type'"),
    list(quote(residuals(fit, kind = "pearson")), "residuals", "'kind'"),
    list(quote(summary(fit, digits = 2)), "summary", "'digits'"),
    list(quote(print(fit, level = 0.9)), "print", "'level'"),
    list(quote(print(summary(fit), level = 0.9)), "print", "'level'"),
    list(quote(formula(fit, env = NULL)), "formula", "'env'"),
    list(quote(sigma(fit, newdata = d)), "sigma", "'newdata'"),
    list(quote(nobs(fit, 2)), "nobs", "1 unnamed argument"),
    list(quote(tidy(fit, conf.lvl = 0.9)), "tidy", "'conf.lvl'"),
    list(quote(glance(fit, newdata = d)), "glance", "'newdata'"),
    list(quote(posterior_epred(fit, nsamples = 10)), "posterior_epred", "'nsamples'"),
    list(quote(posterior_linpred(fit, new_data = d)), "posterior_linpred", "'new_data'"),
    list(quote(posterior_predict(fit, re_formula = NA)), "posterior_predict", "'re_formula'"),
    list(quote(predictive_interval(fit, level = 0.8)), "predictive_interval", "'level'"),
    list(quote(as_draws_df(fit, newdata = d)), "as_draws_df", "'newdata'"),
    list(quote(as.array(fit, ndraws = 10)), "as.array", "'ndraws'"),
    list(quote(plot(fit, type = "trace", col = "red")), "plot", "'col'"),
    list(quote(loo::loo(fit, save_psi = TRUE)), "loo", "'save_psi'"),
    list(quote(loo::waic(fit, cores = 2)), "waic", "'cores'"))
  for (case in cases) {
    expect_error(eval(case[[1]]), paste0(case[[2]], "() of a tarvel fit does not use ",
                                          if (!startsWith(case[[3]], "1 ")) "the argument ",
                                          case[[3]], "; its arguments are "),
                 fixed = TRUE)
  }
  # Arguments the generics pass, and those the method hands on, still work.
  expect_output(print(fit, digits = 2), "Coefficients averaged")
  expect_output(print(summary(fit), digits = 2), "Shrinkage scales")
  expect_identical(nobs(fit, use.fallback = TRUE), 60L)
  expect_equal(sigma(fit, use.fallback = TRUE), sigma(fit))
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_s3_class(plot(fit, "x", "z", col = "red", main = "slope"), "data.frame")
  expect_s3_class(suppressWarnings(loo::loo(fit, cores = 1)), "loo")
})

test_that("an interrupted multisession fit leaves no worker running its chains", {
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressMessages(library(Quorvane))",
    "options(quorvane.check_convergence = FALSE)",
    "future::plan(future::multisession, workers = 2)",
    "set.seed(1); n <- 300",
    "d <- data.frame(x = rnorm(n), z = runif(n)); d$y <- d$x + rnorm(n)",
    "me <- Sys.getpid()",
    "for (verbose in c(FALSE, TRUE)) {",
    "  job <- parallel::mcparallel({Sys.sleep(8); tools::pskill(me, tools::SIGINT)},",
    "                              detached = TRUE)",
    "  out <- tryCatch({",
    "    tarvel(y ~ x, ~ z, data = d, chains = 2, draws = 1e6, burn = 10, trees = 20,",
    "           keep_draws = FALSE, verbose = verbose)",
    "    'finished'",
    "  }, interrupt = function(cnd) 'interrupted',",
    "     error = function(cnd) paste('error', conditionMessage(cnd)))",
    "  Sys.sleep(1)",
    "  marks <- list.files(list.files(tempdir(), 'quorvane-chains-', full.names = TRUE),",
    "                      '^[0-9]+-')",
    "  pids <- unique(as.integer(sub('-.*', '', marks)))",
    "  running <- vapply(pids, function(p) file.exists(sprintf('/proc/%d', p)) &&",
    "    !any(grepl('^State:\\\\s+Z', readLines(sprintf('/proc/%d/status', p)))), TRUE)",
    "  start <- proc.time()[['elapsed']]",
    "  next_fit <- tarvel(y ~ x, ~ z, data = d, chains = 2, draws = 10, burn = 10, trees = 3,",
    "                     verbose = FALSE)",
    "  cat('verbose', verbose, ':', out, 'running', sum(running), 'next',",
    "      round(proc.time()[['elapsed']] - start), '\\n')",
    "  unlink(list.files(tempdir(), 'quorvane-chains-', full.names = TRUE), recursive = TRUE)",
    "}"), script)
  log <- tempfile()
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script, stdout = log,
                           stderr = log, timeout = 240, env = paste0("R_LIBS=", libs)))
  out <- readLines(log)
  for (verbose in c("FALSE", "TRUE")) {
    line <- grep(paste0("^verbose ", verbose, " :"), out, value = TRUE)
    expect_length(line, 1L)
    if (length(line) != 1L) next
    expect_match(line, "interrupted running 0 next", fixed = TRUE,
                 label = paste(out, collapse = "\n"))
    # the next fit does not wait for the interrupted chains (which run for hours)
    expect_lt(as.numeric(sub(".* next ", "", line)), 60)
  }
})

test_that("an error from a progress handler after an interrupt stays an interrupt", {
  skip_if_not_installed("progressr")
  failing <- progressr::make_progression_handler("failing", reporter = list(
    finish = function(...) stop("argument is of length zero")))
  old <- options(progressr.handlers = list(function(...) failing))
  on.exit(options(old))
  input <- list(iterations = 10L)
  interrupting <- function(progress) {
    progress(amount = 1, message = "chain 1", announce = TRUE)
    signalCondition(structure(class = c("interrupt", "condition"), list()))
    stop("argument is of length zero")
  }
  res <- tryCatch(Quorvane:::with_chain_progress(TRUE, 1L, input, interrupting),
                  interrupt = function(cnd) "interrupted",
                  error = function(cnd) conditionMessage(cnd))
  expect_identical(res, "interrupted")
  # without an interrupt an error is an error
  res <- tryCatch(Quorvane:::with_chain_progress(TRUE, 1L, input, function(progress) {
    stop("a real error")
  }), interrupt = function(cnd) "interrupted", error = function(cnd) conditionMessage(cnd))
  expect_identical(res, "a real error")
})

test_that("summary(fit)$convergence has plain numeric columns", {
  fit <- guard_fit(y ~ x, ~ z, data = guard_data(), chains = 2)
  conv <- summary(fit)$convergence
  for (column in c("sd", "rhat", "ess_bulk", "ess_tail", "badness")) {
    expect_identical(class(conv[[column]]), "numeric")
    expect_true(is.finite(stats::median(conv[[column]], na.rm = TRUE)))
    expect_length(stats::quantile(conv[[column]], na.rm = TRUE), 5L)
  }
  expect_identical(class(conv$variable), "character")
})

test_that("the rstantools generics, tidy, glance, nobs, formula and update work", {
  d <- guard_data()
  fit <- guard_fit(y ~ x, ~ z, data = d, chains = 2)
  comp <- guard_fit(y ~ x, ~ z, data = d, subject = "s", errors = "compound", chains = 2)
  new <- d[1:4, ]
  for (f in list(fit, comp)) {
    S <- 40L
    expect_identical(dim(posterior_epred(f)), c(S, 60L))
    expect_equal(posterior_epred(f), predict(f, summary = FALSE), ignore_attr = TRUE)
    expect_equal(posterior_linpred(f, newdata = new), predict(f, new, summary = FALSE),
                 ignore_attr = TRUE)
    expect_identical(posterior_linpred(f, transform = TRUE), posterior_epred(f))
    expect_identical(dim(posterior_epred(f, newdata = new, draws = 7)), c(7L, 4L))
    set.seed(1)
    yrep <- posterior_predict(f)
    expect_identical(dim(yrep), c(S, 60L))
    # new outcomes spread more than their means
    expect_gt(mean(apply(yrep, 2, stats::sd)), mean(apply(posterior_epred(f), 2, stats::sd)))
    pi <- predictive_interval(f, newdata = new, prob = 0.8)
    expect_identical(dim(pi), c(4L, 2L))
    expect_identical(colnames(pi), c("10%", "90%"))
    expect_true(all(pi[, 1] < pi[, 2]))
    expect_identical(dim(log_lik(f)), c(S, if (identical(f$errors, "compound")) 20L else 60L))
    expect_identical(nobs(f), 60L)
    expect_identical(formula(f), y ~ x)
  }
  expect_error(posterior_epred(fit, draws = 100), "draws = 100 is more than the 40 draws")
  skip_if_not_installed("bayesplot")
  expect_s3_class(bayesplot::pp_check(fit), "ggplot")
  expect_s3_class(bayesplot::pp_check(fit, type = "hist", ndraws = 5, binwidth = 0.5), "ggplot")
  expect_error(bayesplot::pp_check(fit, type = "nonsense"), "names no function of bayesplot")
  # tidy and glance
  td <- tidy(fit, conf.int = TRUE, conf.level = 0.9)
  expect_identical(names(td), c("component", "term", "estimate", "std.error", "conf.low",
                                "conf.high", "rhat", "ess_bulk", "ess_tail"))
  expect_identical(td$term, c("(Intercept)", "x", "sigma", "tau", "c2", "lambda[(Intercept)]",
                              "lambda[x]"))
  expect_equal(td$estimate[td$term == "sigma"], sigma(fit))
  expect_true(all(td$conf.low < td$conf.high))
  expect_identical(tidy(comp, component = "error")$term, c("sigma", "rho"))
  expect_error(tidy(fit, component = "all"), "component must hold some of")
  gl <- glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_identical(gl$nobs, 60L)
  expect_identical(gl$chains, 2L)
  expect_equal(gl$sigma, sigma(fit))
  expect_true(is.na(gl$rho))
  expect_true(is.logical(gl$converged))
  # update refits with changed arguments, as for lm
  direct <- tarvel(y ~ x, ~ z, data = d, trees = 3, draws = 10, burn = 10, chains = 1,
                   verbose = FALSE)
  up <- update(direct, draws = 5)
  expect_identical(up$settings$draws, 5L)
  expect_identical(formula(update(direct, . ~ . + o)), y ~ x + o)
})

#' Posterior draws of the mean, the linear predictor and new outcomes
#'
#' The generics of the rstantools package, for fits of [tarvel()], so that code written
#' for other Bayesian regression packages (and `bayesplot::pp_check(fit)`) works:
#' * `posterior_linpred()`: draws of the linear predictor
#'   \eqn{\sum_j x_j \beta_j(z)}{sum_j x_j beta_j(z)} (plus any offset);
#' * `posterior_epred()`: draws of the expected outcome, the mean of the outcome given the
#'   coefficients (for the Gaussian model of `tarvel()`, the linear predictor itself; for a
#'   binomial fit the probability \eqn{\Phi(\eta)}{Phi(eta)});
#' * `posterior_predict()`: draws of new outcomes, which add the error of every draw (with
#'   compound-symmetric errors, given the residuals of a subject seen in the fit, as
#'   `predict(interval = "prediction")`); for a binomial fit 0/1 draws, which under
#'   compound symmetry share their latent correlation within a subject (every subject,
#'   also one seen in the fit, is drawn as a new one: its own training outcomes are not
#'   conditioned on);
#' * `predictive_interval()`: central intervals of the draws of `posterior_predict()`;
#' * `log_lik()`: see [log_lik.tarvel()].
#'
#' Without `newdata` they are computed at the training observations (rows dropped by
#' `na.action` are left out), where the outcomes of `posterior_predict()` have the
#' observations' precision `weights`; at `newdata`, new outcomes are those of an
#' observation of weight 1. All draws are on the outcome's scale, with the chain of
#' every draw in the attribute `"chain"` (dropped when `draws` picks some).
#'
#' `ndraws` computes only some of the draws: that many evenly spaced ones among the kept
#' draws of all chains, as `predict(ndraws = )` does, at a fraction of the cost (draws
#' of the linear predictor and of the expected outcome are then the matching rows of the
#' full result). `draws` instead picks draws at random after computing all of them.
#'
#' `pp_check(fit)` (bayesplot) compares the outcome with `ndraws` draws of
#' `posterior_predict()`, by default as overlaid densities (`type`, a name of one of
#' bayesplot's `ppc_` functions without its prefix, chooses another display).
#'
#' @param object A fit returned by [tarvel()].
#' @param newdata `NULL` (the training data) or a data frame, as for [predict.tarvel()].
#' @param draws `NULL` for all draws, or the number of draws to return, picked at random
#'   (with R's random numbers) from all chains.
#' @param ndraws `NULL` for all draws, or the number of evenly spaced draws to compute
#'   (see Details); not together with `draws`. For `pp_check()`: the number of draws of
#'   new outcomes shown.
#' @param subject For compound-symmetric errors: the subject of every row of `newdata`,
#'   as for [predict.tarvel()].
#' @param threads `NULL` or a number of threads to evaluate the trees on, as for
#'   [predict.tarvel()].
#' @param transform For `posterior_linpred()`: `TRUE` gives the draws of
#'   `posterior_epred()` instead.
#' @param prob Probability of the central intervals.
#' @param type For `pp_check()`: the display.
#' @param ... Not taken (an argument the function does not use is an error naming it);
#'   for `pp_check()`, arguments of the bayesplot function.
#' @return A draws x observations matrix; for `predictive_interval()` an observations x 2
#'   matrix of interval ends; for `pp_check()` a ggplot object.
#' @examples
#' set.seed(7)
#' d <- data.frame(x = rnorm(100), z = runif(100))
#' d$y <- d$x * (d$z > 0.5) + rnorm(100, sd = 0.3)
#' fit <- tarvel(y ~ x, ~ z, data = d, trees = 10, draws = 100, burn = 100, chains = 2)
#' dim(posterior_epred(fit))
#' yrep <- posterior_predict(fit, draws = 50)
#' head(predictive_interval(fit, newdata = d[1:5, ]))
#' if (requireNamespace("bayesplot", quietly = TRUE)) bayesplot::pp_check(fit)
#' @name posterior_predict.tarvel
#' @importFrom rstantools posterior_predict posterior_epred posterior_linpred
#'   predictive_interval log_lik
NULL

#' @rdname posterior_predict.tarvel
#' @export
posterior_linpred.tarvel <- function(object, transform = FALSE, newdata = NULL, draws = NULL,
                                     ndraws = NULL, threads = NULL, ...) {
  check_dots_used("posterior_linpred", posterior_linpred.tarvel, ...)
  check_flag(transform, "transform")
  check_one_draw_choice(draws, ndraws)
  eta <- linpred_draws(object, newdata, ndraws, threads)
  if (transform) eta <- mean_from_linpred(object, eta)
  pick_draws(eta, draws)
}

#' @rdname posterior_predict.tarvel
#' @export
posterior_epred.tarvel <- function(object, newdata = NULL, draws = NULL, ndraws = NULL,
                                   threads = NULL, ...) {
  check_dots_used("posterior_epred", posterior_epred.tarvel, ...)
  check_one_draw_choice(draws, ndraws)
  pick_draws(mean_draws(object, newdata, ndraws, threads), draws)
}

#' @rdname posterior_predict.tarvel
#' @export
posterior_predict.tarvel <- function(object, newdata = NULL, draws = NULL, subject = NULL,
                                     ndraws = NULL, threads = NULL, ...) {
  check_dots_used("posterior_predict", posterior_predict.tarvel, ...)
  check_one_draw_choice(draws, ndraws)
  pick_draws(outcome_draws_at(object, newdata, subject, ndraws, threads), draws)
}

#' @rdname posterior_predict.tarvel
#' @export
predictive_interval.tarvel <- function(object, newdata = NULL, draws = NULL, prob = 0.9,
                                       subject = NULL, ndraws = NULL, threads = NULL, ...) {
  check_dots_used("predictive_interval", predictive_interval.tarvel, ...)
  check_level(prob)
  yrep <- posterior_predict.tarvel(object, newdata = newdata, draws = draws,
                                   subject = subject, ndraws = ndraws, threads = threads)
  yrep <- unclass_draws(yrep)
  # No rows: the intervals of no rows, with the columns any other call gives.
  if (!ncol(yrep)) return(rstantools::predictive_interval(matrix(0, 1L, 1L), prob = prob)[0L, ])
  rstantools::predictive_interval(yrep, prob = prob)
}

#' @rdname posterior_predict.tarvel
#' @exportS3Method bayesplot::pp_check
pp_check.tarvel <- function(object, type = "dens_overlay", ndraws = 50, ...) {
  if (!requireNamespace("bayesplot", quietly = TRUE)) {
    stop("pp_check() needs the bayesplot package; install it", call. = FALSE)
  }
  n <- check_whole(ndraws, "ndraws", 1)
  yrep <- posterior_predict.tarvel(object, draws = min(n, total_draws(object)))
  if (!is.character(type) || length(type) != 1L) {
    stop("type must be the name of a bayesplot ppc_ function, such as \"dens_overlay\"",
         call. = FALSE)
  }
  name <- if (startsWith(type, "ppc_")) type else paste0("ppc_", type)
  if (!name %in% getNamespaceExports("bayesplot")) {
    stop("type = \"", type, "\" names no function of bayesplot (", name, "); try ",
         "\"dens_overlay\", \"hist\", \"ecdf_overlay\" or \"stat\"", call. = FALSE)
  }
  fun <- getExportedValue("bayesplot", name)
  # The display's own arguments reach it; anything else would vanish into its `...`.
  check_dots_used("pp_check", pp_check.tarvel, ...,
                  allowed = setdiff(names(formals(fun)), c("y", "yrep", "...")))
  bayesplot::pp_check(object$y, unclass_draws(yrep), fun = fun, ...)
}

# The internal functions the generics share. A model with another outcome family (such
# as binary outcomes through a link) changes mean_from_linpred() and new_outcome_draws()
# only: the linear predictor is the same sum of covariates times coefficient functions.

# The family of a fit: "gaussian" for every fit that records none.
fit_family <- function(object) object$family %||% "gaussian"

# Draws x observations matrix of the linear predictor (offset included), of all draws or
# of `ndraws` evenly spaced ones.
linpred_draws <- function(object, newdata = NULL, ndraws = NULL, threads = NULL) {
  if (is.null(newdata)) {
    predict.tarvel(object, type = "link", summary = FALSE, ndraws = ndraws, threads = threads)
  } else {
    predict.tarvel(object, newdata, type = "link", summary = FALSE, ndraws = ndraws,
                   threads = threads)
  }
}

# `draws` picks draws at random after computing all, `ndraws` computes evenly spaced ones:
# one choice at a time.
check_one_draw_choice <- function(draws, ndraws) {
  if (!is.null(draws) && !is.null(ndraws)) {
    stop("give draws (a random subset) or ndraws (evenly spaced draws), not both",
         call. = FALSE)
  }
}

# The mean of the outcome given the linear predictor, draw by draw.
mean_from_linpred <- function(object, eta) {
  switch(fit_family(object),
         gaussian = eta,
         binomial = {
           eta[] <- stats::pnorm(eta)
           eta
         },
         stop("no mean function for the family '", fit_family(object), "'", call. = FALSE))
}

# Draws x observations matrix of the expected outcome.
mean_draws <- function(object, newdata = NULL, ndraws = NULL, threads = NULL) {
  mean_from_linpred(object, linpred_draws(object, newdata, ndraws, threads))
}

# Draws of new outcomes at the training data or at newdata.
outcome_draws_at <- function(object, newdata = NULL, subject = NULL, ndraws = NULL,
                             threads = NULL) {
  mu <- mean_draws(object, newdata, ndraws, threads)
  n <- ncol(mu)
  groups <- outcome_groups(object, newdata, subject, n)
  # At the training data every outcome has its observation's precision weight.
  weights <- if (is.null(newdata)) object$weights
  keep <- draw_subset(object, ndraws)
  new_outcome_draws(object, mu, groups, weights, keep, threads,
                    sd = if (is_variance_fit(object)) error_sd_draws_at(object, newdata, keep))
}

# New outcomes given draws of their means: for the Gaussian model, the error of every
# draw (see outcome_draws()), divided by the root of the weight when there is one. `keep`
# names the draws of mu among all draws (NULL: all).
new_outcome_draws <- function(object, mu, groups, weights = NULL, keep = NULL, threads = NULL,
                              sd = NULL) {
  switch(fit_family(object), gaussian = {
    chain <- attr(mu, "chain")
    mu <- unclass_draws(mu)
    out <- outcome_draws(object, mu, groups, keep, threads = threads, sd = sd)
    if (!is.null(weights)) out <- mu + sweep(out - mu, 2L, sqrt(weights), "/")
    attr(out, "centre") <- NULL
    structure(out, chain = chain)
  }, binomial = structure(binary_outcome_draws(object, unclass_draws(mu), groups, keep),
                          chain = attr(mu, "chain")),
  stop("no outcome distribution for the family '", fit_family(object), "'", call. = FALSE))
}

# 0/1 draws given draws of their probabilities p = Phi(eta). Under compound symmetry the
# latent errors of the rows of one group (subject) share a correlation rho: w = eta +
# sqrt(rho) u + sqrt(1 - rho) e with u per draw and group, e per draw and row; y = 1{w > 0}.
binary_outcome_draws <- function(object, p, groups, keep = NULL) {
  S <- nrow(p)
  n <- ncol(p)
  if (object$errors != "compound") {
    return(matrix(as.numeric(stats::runif(S * n) < p), S, n))
  }
  rho <- select_draws(trace_draws(object, "rho"), keep)
  used <- sort(unique(groups$group))
  u <- matrix(stats::rnorm(S * length(used)), S, length(used))[, match(groups$group, used),
                                                               drop = FALSE]
  w <- stats::qnorm(p) + sqrt(rho) * u + sqrt(1 - rho) * matrix(stats::rnorm(S * n), S, n)
  matrix(as.numeric(w > 0), S, n)
}

unclass_draws <- function(m) {
  attr(m, "chain") <- NULL
  attr(m, "centre") <- NULL
  m
}

# All draws, or `draws` of them at random (without their chain labels).
pick_draws <- function(m, draws) {
  if (is.null(draws)) return(m)
  S <- nrow(m)
  k <- check_draw_number(draws, S, "draws")
  unclass_draws(m)[sort(sample.int(S, k)), , drop = FALSE]
}

#' Tidy summaries of a fit (broom conventions)
#'
#' `tidy()` gives one row per scalar quantity of the fit: the coefficient functions
#' averaged over the training observations (`component = "coefficient"`, `term` the
#' covariate), the error standard deviation and, with compound-symmetric errors, the
#' within-subject correlation (`"error"`), and the shrinkage scales on the standardised
#' scale (`"shrinkage"`), as in [summary.tarvel()]. `glance()` gives one row describing
#' the fit.
#'
#' @param x A fit returned by [tarvel()].
#' @param conf.int Add the columns `conf.low` and `conf.high`: equal-tailed credible
#'   intervals of probability `conf.level`.
#' @param conf.level Probability of the intervals.
#' @param component Which rows: any of `"coefficient"`, `"error"` and `"shrinkage"`.
#' @param ... Not taken: an argument the method does not use (a misspelt one, say) is an
#'   error naming it.
#' @return `tidy()`: a data frame with columns `component`, `term`, `estimate` (posterior
#'   mean), `std.error` (posterior sd), optionally `conf.low` and `conf.high`, and `rhat`,
#'   `ess_bulk` and `ess_tail`. `glance()`: a one-row data frame with `nobs`, `chains`,
#'   `draws` (per chain), `burn`, `thin`, `trees`, `errors`, `sampler`, `family`
#'   (`"gaussian"` or `"binomial"`), `sigma` (posterior mean error sd; `NA` for a binomial
#'   fit, whose latent error sd is fixed at 1), `rho` (with compound-symmetric errors, else `NA`), `max_rhat`,
#'   `min_ess_bulk`, `min_ess_tail` (over every monitored quantity) and `converged`.
#' @examples
#' set.seed(8)
#' d <- data.frame(x = rnorm(100), z = runif(100))
#' d$y <- d$x * d$z + rnorm(100, sd = 0.3)
#' fit <- tarvel(y ~ x, ~ z, data = d, trees = 10, draws = 100, burn = 100, chains = 2)
#' tidy(fit)
#' tidy(fit, component = "coefficient", conf.int = TRUE)
#' glance(fit)
#' @name tidy.tarvel
#' @importFrom generics tidy glance
NULL

#' @rdname tidy.tarvel
#' @export
tidy.tarvel <- function(x, conf.int = FALSE, conf.level = 0.95,
                        component = c("coefficient", "error", "shrinkage"), ...) {
  check_dots_used("tidy", tidy.tarvel, ...)
  check_flag(conf.int, "conf.int")
  check_level(conf.level)
  parts <- c("coefficient", "error", "shrinkage")
  if (!is.character(component) || !length(component) || !all(component %in% parts)) {
    stop("component must hold some of ", quote_names(parts), ", not ", show_value(component),
         call. = FALSE)
  }
  s <- summary.tarvel(x, level = conf.level)
  tables <- list(coefficient = s$coefficients, error = s$error, shrinkage = s$shrinkage)
  # A binomial fit with independent errors has no error quantity (its latent sd is 1).
  present <- names(tables)[!vapply(tables, is.null, logical(1))]
  rows <- lapply(intersect(intersect(parts, component), present), function(part) {
    tab <- tables[[part]]
    out <- data.frame(component = part, term = rownames(tab), estimate = tab[, "Mean"],
                      std.error = tab[, "SD"], stringsAsFactors = FALSE)
    if (conf.int) {
      out$conf.low <- tab[, 3L]
      out$conf.high <- tab[, 4L]
    }
    out$rhat <- tab[, "Rhat"]
    out$ess_bulk <- tab[, "ESS"]
    out$ess_tail <- tab[, "Tail_ESS"]
    out
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

#' @rdname tidy.tarvel
#' @export
glance.tarvel <- function(x, ...) {
  check_dots_used("glance", glance.tarvel, ...)
  check_fit(x)
  conv <- convergence_table(x)
  s <- x$settings
  data.frame(nobs = length(x$y), chains = length(x$chains), draws = s$draws, burn = s$burn,
             thin = s$thin, trees = s$trees, errors = x$errors, sampler = sampler_name(s),
             family = fit_family(x),
             sigma = if (is_binary_fit(x)) NA_real_ else sigma.tarvel(x),
             rho = if (x$errors == "compound") {
               mean(combined_draws(x, trace_draws(x, "rho")))
             } else NA_real_,
             max_rhat = suppressWarnings(max(conv$rhat, na.rm = TRUE)),
             min_ess_bulk = suppressWarnings(min(conv$ess_bulk, na.rm = TRUE)),
             min_ess_tail = suppressWarnings(min(conv$ess_tail, na.rm = TRUE)),
             converged = !any(conv$poor_rhat | conv$poor_ess), stringsAsFactors = FALSE)
}

#' Methods for fitted varying-coefficient models
#'
#' `print` gives a short description of a fit, `summary` posterior summaries of every
#' coefficient function, of the error standard deviation (and correlation) and the
#' importance of each modifier for each coefficient; `coef`, `fitted` and `residuals`
#' return posterior means on the data's scale.
#'
#' The coefficient table summarises, for every coefficient function, its average over
#' the observations: posterior mean (`Mean`), standard deviation (`SD`) and equal-tailed
#' interval; `Spread` is the standard deviation over the observations of the posterior
#' mean function and `Min`/`Max` its range, so a coefficient that does not vary has a
#' spread near zero. `Rhat` is the rank-normalised split R-hat (with one chain, its
#' halves are compared), `ESS` and `Tail_ESS` the bulk and tail effective sample sizes,
#' all from the posterior package. The shrinkage table gives the global scale `tau`, the
#' slab variance `c2` and the local scale of every coefficient function.
#'
#' Convergence: after every fit, [tarvel()] computes these statistics for the error sd
#' (and correlation), the shrinkage scales, the averages of the coefficient functions and
#' the coefficient functions at 12 observations spread over the first modifier, and warns
#' when any has R-hat above 1.05 or a bulk or tail effective sample size below 100 per
#' chain, naming the worst. `summary` marks such rows with `*` and lists them at the end.
#' The warning is turned off with `options(quorvane.check_convergence = FALSE)`.
#'
#' The warning and the summary say which kind of problem the flagged quantities show, and
#' give the advice that helps with that kind:
#' * the chains mix slowly (`"slow"`): each chain's own effective sample size is low, the
#'   chains agree within their Monte Carlo errors, and longer chains (more `draws`, or
#'   `thin`) shrink those errors; a chain still drifting from its start needs a longer
#'   warm-up (`burn`);
#' * the chains settled into different fits (`"apart"`): they disagree, on the error sd
#'   or on most flagged quantities, enough to fail R-hat and beyond the Monte Carlo error
#'   that each chain's own autocorrelation gives. Running them longer does not bring them together; more chains
#'   do, combined by their predictive accuracy with [combine_chains()] (stacking), and
#'   [compare_chains()] shows each chain's fit;
#' * only coefficient functions at single observations are slow (`"pointwise"`): the
#'   error sd, the scales and the averaged coefficient functions passed, and the warning
#'   gives the pointwise values' Monte Carlo error as a share of their posterior sd.
#' Modifier importance is the share of the splits of each coefficient's trees that use
#' each modifier, over the kept iterations.
#'
#' `sigma(fit)` is the posterior mean of the error sd \eqn{\sigma}{sigma} (of an
#' observation of precision weight 1); for a fit with `variance` it is the error sd where
#' the variance trees' \eqn{s(w)} is at its prior centre 1, and
#' `predict(fit, type = "sd")` gives the error sd at given modifiers. With `variance`,
#' `summary` also gives the variance trees' share of splits per modifier, and the
#' convergence check includes the error sd at four of the monitored observations.
#'
#' @param x,object A fit returned by [tarvel()] (or its summary for `print`).
#' @param level Probability of the credible intervals.
#' @param type For `residuals`: `"response"` (the outcome minus the fitted values) or
#'   `"pearson"` (see Value).
#' @param digits Significant digits to print.
#' @param ... Not taken: an argument the method does not use (a misspelt one, say) is an
#'   error naming it; `nobs` and `sigma` accept stats' `use.fallback`. For `update`, the
#'   arguments of [tarvel()] to change.
#' @return `coef`: an observations x coefficients matrix of posterior mean coefficients.
#'   `residuals(type = "pearson")`: the residuals over each observation's posterior mean
#'   error sd (with `variance`, its own; with `weights`, divided by the root of its
#'   weight), or for a binomial fit over \eqn{\sqrt{p (1 - p)}}{sqrt(p (1 - p))}.
#'   `fitted`, `residuals`: vectors (padded with `NA` for rows dropped by
#'   `na.action = na.exclude`); for a binomial fit the fitted values are probabilities
#'   (the posterior mean of \eqn{\Phi(\eta)}{Phi(eta)}), the residuals the outcome (0/1)
#'   minus them, and the coefficients are on the probit scale. `summary`: an object of class `"summary.tarvel"` with
#'   elements `coefficients`, `error`, `shrinkage`, `convergence` (a plain data frame with
#'   the character column `variable`, the numeric columns `sd`, `rhat`, `ess_bulk`,
#'   `ess_tail` and `badness` and the logical flags `pointwise` (a coefficient function at
#'   one observation rather than a scalar quantity), `poor_rhat` and `poor_ess` for every
#'   monitored quantity, so that `median()` or `quantile()` work on them; also
#'   `ess_within`, the smallest effective sample size of any one chain by its own
#'   autocorrelation, `mcse_share`, the Monte Carlo error of the mean as a share of the
#'   posterior sd, `apart`, whether the chains' means differ beyond their own Monte Carlo
#'   errors, and `kind`, `"slow"` or `"apart"` for flagged quantities), `diagnosis` (the
#'   fit's kind of non-convergence: `"none"`, `"slow"`, `"apart"` or `"pointwise"`),
#'   `chains_table` (for several chains, [compare_chains()]'s table), `chain_weights`
#'   (the weights of chains combined by [combine_chains()], else `NULL`), `importance`,
#'   `acceptance` and, for fits with `linear = TRUE`, `trends` (each coefficient
#'   function's linear trend per unit of each continuous modifier, on the data's scale). `nobs`: the number of observations used; `formula`: the model
#'   formula. `update(fit, ...)` (stats) refits with changed arguments.
#' @examples
#' set.seed(3)
#' d <- data.frame(x = rnorm(100), z = runif(100))
#' d$y <- 2 * d$x * d$z + rnorm(100, sd = 0.3)
#' fit <- tarvel(y ~ x, ~ z, data = d, trees = 10, draws = 50, burn = 50)
#' print(fit)
#' summary(fit)$coefficients
#' head(coef(fit))
#' head(residuals(fit))
#' @name tarvel-methods
NULL

#' @rdname tarvel-methods
#' @export
print.tarvel <- function(x, digits = 3, ...) {
  check_dots_used("print", print.tarvel, ...)
  check_fit(x)
  s <- x$settings
  enc <- x$modifier_encoding
  cat("Varying-coefficient model (tarvel), ", model_kind(x), "\n", sep = "")
  cat("  formula:   ", deparse1(x$formula), "\n", sep = "")
  cat("  modifiers: ", deparse1(x$modifiers), " (", length(enc$cont$names), " continuous, ",
      length(enc$cat$names), " categorical)\n", sep = "")
  cat("  ", nrow(x$coefficients), " observations; ", length(x$chains), " chain",
      if (length(x$chains) > 1L) "s", " of ", s$draws, " draws (burn ", s$burn, ", thin ",
      s$thin, "); ", s$trees, " trees per coefficient\n", sep = "")
  cat("  sampler:   ", sampler_name(s),
      if (isTRUE(s$linear)) ", with linear trends in the continuous modifiers", "\n", sep = "")
  if (!is.null(x$control)) {
    changed <- control_changes(x$control)
    cat("  control:   ", if (length(changed)) control_call_text(changed) else
      "tarvel_control() defaults", "\n", sep = "")
  }
  if (!is.null(x$chain_weights)) {
    cat("  chains combined by stacking, weights ",
        paste(format(x$chain_weights, digits = 2), collapse = ", "), "\n", sep = "")
  }
  if (!is_binary_fit(x)) {
    cat("  error sd (posterior mean): ", format(sigma.tarvel(x), digits = digits),
        variance_note(x, digits), "\n", sep = "")
  }
  cat("Coefficients averaged over the observations", scale_note(x), ":\n", sep = "")
  print(colMeans(x$coefficients), digits = digits)
  invisible(x)
}

#' @rdname tarvel-methods
#' @export
coef.tarvel <- function(object, ...) {
  check_dots_used("coef", coef.tarvel, ...)
  check_fit(object)
  object$coefficients
}

#' @rdname tarvel-methods
#' @export
fitted.tarvel <- function(object, ...) {
  check_dots_used("fitted", fitted.tarvel, ...)
  check_fit(object)
  stats::naresid(object$na.action, object$fitted.values)
}

#' @rdname tarvel-methods
#' @export
residuals.tarvel <- function(object, type = c("response", "pearson"), ...) {
  check_dots_used("residuals", residuals.tarvel, ...)
  check_fit(object)
  type <- match.arg(type)
  r <- if (type == "response") object$residuals else pearson_residuals(object)
  stats::naresid(object$na.action, r)
}

#' @rdname tarvel-methods
#' @export
nobs.tarvel <- function(object, ...) {
  # stats' model-selection functions pass use.fallback to every nobs() method.
  check_dots_used("nobs", nobs.tarvel, ..., allowed = "use.fallback")
  check_fit(object)
  length(object$y)
}

#' @rdname tarvel-methods
#' @export
formula.tarvel <- function(x, ...) {
  check_dots_used("formula", formula.tarvel, ...)
  check_fit(x)
  x$formula
}

#' @rdname tarvel-methods
#' @export
update.tarvel <- function(object, ...) {
  # The call is what update() refits: it must be the one the fit was made by.
  check_fit(object)
  NextMethod()
}

#' @rdname tarvel-methods
#' @export
summary.tarvel <- function(object, level = 0.95, ...) {
  check_dots_used("summary", summary.tarvel, ...)
  check_level(level)
  check_fit(object)
  avg <- bind_chain_rows(lapply(object$chains, function(ch) ch$monitor$average))
  colnames(avg) <- coef_names(object)
  coefs <- cbind(draw_table(avg, object, level),
                 Spread = apply(object$coefficients, 2L, stats::sd),
                 Min = apply(object$coefficients, 2L, min),
                 Max = apply(object$coefficients, 2L, max))
  coefs <- coefs[, c("Mean", "SD", quantile_names(level), "Spread", "Min", "Max",
                     "Rhat", "ESS", "Tail_ESS"), drop = FALSE]
  # A binomial fit's latent error sd is fixed at 1; only the correlation is drawn.
  error <- if (!is_binary_fit(object)) cbind(sigma = error_sd_draws(object))
  if (object$errors == "compound") error <- cbind(error, rho = trace_draws(object, "rho"))
  p <- length(coef_names(object))
  lambda <- bind_chain_rows(lapply(object$chains, function(ch) {
    ch$lambda[saved_iterations(object$settings), , drop = FALSE]
  }))
  shrink <- cbind(tau = trace_draws(object, "tau"), c2 = trace_draws(object, "c2"),
                  matrix(lambda, ncol = p, dimnames = list(NULL, paste0("lambda[", coef_names(object), "]"))))
  structure(list(call = object$call, errors = object$errors, family = object$family,
                 kind = model_kind(object), scale_note = scale_note(object),
                 nobs = length(object$y),
                 settings = object$settings, chains = length(object$chains),
                 coefficients = coefs,
                 error = if (!is.null(error)) draw_table(error, object, level),
                 shrinkage = draw_table(shrink, object, level),
                 trends = if (!is.null(object$scaling$linear)) {
                   draw_table(linear_trend_draws(object), object, level)
                 },
                 convergence = conv <- convergence_table(object),
                 diagnosis = convergence_kind(conv[conv$poor_rhat | conv$poor_ess, ,
                                                   drop = FALSE]),
                 chains_table = if (length(object$chains) > 1L) chain_comparison(object),
                 chain_weights = object$chain_weights, importance = importance(object),
                 variance = if (is_variance_fit(object)) variance_split_shares(object),
                 acceptance = acceptance(object)),
            class = "summary.tarvel")
}

#' @rdname tarvel-methods
#' @export
print.summary.tarvel <- function(x, digits = 3, ...) {
  check_dots_used("print", print.summary.tarvel, ...)
  s <- x$settings
  cat("Varying-coefficient model (tarvel), ", x$kind %||% paste(x$errors, "errors"), "\n",
      sep = "")
  cat("Call: ", deparse1(x$call), "\n", sep = "")
  cat(x$nobs, " observations; ", x$chains, " chain", if (x$chains > 1L) "s", " of ",
      s$draws, " draws (burn ", s$burn, ", thin ", s$thin, "); ", s$trees,
      " trees per coefficient; ", sampler_name(s), " sampler",
      if (isTRUE(s$linear)) " with linear trends", "\n\n", sep = "")
  min_ess <- ess_per_chain * x$chains
  cat("Coefficient functions", x$scale_note, " (posterior of the average over the ",
      "observations;\n", "Spread, Min, Max: of the posterior mean over the observations):\n",
      sep = "")
  print_flagged(x$coefficients, digits, min_ess)
  if (identical(x$family, "binomial")) {
    if (!is.null(x$error)) {
      cat("\nWithin-subject correlation of the latent errors (sd fixed at 1):\n")
      print_flagged(x$error, digits, min_ess)
    }
  } else {
    cat("\nError", if (x$errors == "compound") " sd and within-subject correlation" else " sd",
        ":\n", sep = "")
    print_flagged(x$error, digits, min_ess)
  }
  if (!is.null(x$trends)) {
    cat("\nLinear trends (change of each coefficient function per unit of a modifier):\n")
    print_flagged(x$trends, digits, min_ess)
  }
  cat("\nShrinkage scales (standardised scale):\n")
  print_flagged(x$shrinkage, digits, min_ess)
  cat("\nModifier importance (share of splits):\n")
  print(round(x$importance, 3))
  if (!is.null(x$variance)) {
    cat("\nError variance trees (", s$variance$formula, ", ", s$variance$trees,
        " trees; share of splits):\n", sep = "")
    print(round(x$variance, 3))
  }
  cat("\nTree move acceptance rate: ", format(x$acceptance, digits = 2), "\n", sep = "")
  print_convergence(x$convergence, min_ess, x$settings, x$chains)
  if (!is.null(x$chains_table)) {
    cat("\nChains", if (!is.null(x$chain_weights)) " (combined by stacking)",
        ": posterior means, leave-one-out elpd and stacking weights\n", sep = "")
    tab <- x$chains_table
    shown <- tab
    num <- vapply(shown, is.numeric, TRUE)
    shown[num] <- lapply(shown[num], function(v) signif(v, digits))
    print(shown, row.names = FALSE)
  }
  invisible(x)
}

# Prints a summary table with a flag column: "*" where R-hat is above its limit or an
# effective sample size below its minimum.
print_flagged <- function(tab, digits, min_ess) {
  poor <- (!is.na(tab[, "Rhat"]) & tab[, "Rhat"] > rhat_limit) |
    (!is.na(tab[, "ESS"]) & tab[, "ESS"] < min_ess) |
    (!is.na(tab[, "Tail_ESS"]) & tab[, "Tail_ESS"] < min_ess)
  shown <- signif(tab, digits)
  shown[, c("ESS", "Tail_ESS")] <- round(tab[, c("ESS", "Tail_ESS")])
  rownames(shown) <- paste0(rownames(tab), ifelse(poor, " *", ""))
  print(shown)
}

print_convergence <- function(conv, min_ess, settings = NULL, chains = NULL) {
  poor <- conv[conv$poor_rhat | conv$poor_ess, , drop = FALSE]
  cat("\nConvergence (", nrow(conv), " monitored quantities, coefficient functions at ",
      "12 observations included): largest R-hat ", format_stat(max(conv$rhat, na.rm = TRUE), 3),
      ", smallest bulk ESS ", format_stat(min(conv$ess_bulk, na.rm = TRUE), 0),
      ", smallest tail ESS ", format_stat(min(conv$ess_tail, na.rm = TRUE), 0), ".\n", sep = "")
  if (!nrow(poor)) {
    cat("All have R-hat <= ", rhat_limit, " and bulk and tail ESS >= ", min_ess, ".\n", sep = "")
    return(invisible())
  }
  worst <- poor[order(-poor$badness), , drop = FALSE]
  cat("* Not converged (R-hat > ", rhat_limit, " or ESS < ", min_ess, "): ", nrow(poor),
      "; worst: ", paste(utils::head(worst$variable, 5), collapse = ", "), ".\n", sep = "")
  said <- kind_sentence(poor, chains)
  if (!is.null(settings)) said <- paste0(said, advice_sentence(poor, settings, chains))
  cat(strwrap(said, indent = 2, exdent = 2), sep = "\n")
}

quantile_names <- function(level) {
  paste0(format(100 * c((1 - level) / 2, (1 + level) / 2), trim = TRUE), "%")
}

# Posterior summary of the columns of a draws matrix whose rows are the kept draws of
# every chain in turn: rank-normalised split R-hat (also for one chain, split in halves)
# and bulk and tail effective sample sizes, from the posterior package.
draw_table <- function(draws, object, level) {
  chains <- length(object$chains)
  probs <- c((1 - level) / 2, (1 + level) / 2)
  combined <- weighted_draw_index(object)
  rows <- lapply(seq_len(ncol(draws)), function(j) {
    by_chain <- matrix(draws[, j], ncol = chains)
    # The posterior summaries of a combined fit are over its weighted draws; R-hat and the
    # effective sample sizes describe the chains as they were sampled.
    v <- select_draws(draws[, j], combined)
    # Draws that are not numbers cannot be summarised; fits are sealed by a checksum, so
    # only a damaged fit (or one made before the checksum) has them.
    if (!all(is.finite(draws[, j]))) {
      bad <- draws[, j][!is.finite(draws[, j])]
      stop("the draws of '", colnames(draws)[j], "' hold ",
           if (length(bad) > 1L) paste(length(bad), "values that are not finite numbers") else
             "a value that is not a finite number", " (",
           paste(unique(format(bad)), collapse = ", "), "); the fit is ",
           "damaged and cannot be summarised. Refit the model", call. = FALSE)
    }
    q <- stats::quantile(v, probs, names = FALSE)
    # Short or nearly independent chains make the estimators warn that they cap their
    # estimate; the capped value is the one to report.
    suppressWarnings(c(Mean = mean(v), SD = stats::sd(v), q[1L], q[2L],
                       Rhat = posterior::rhat(by_chain), ESS = posterior::ess_bulk(by_chain),
                       Tail_ESS = posterior::ess_tail(by_chain)))
  })
  tab <- do.call(rbind, rows)
  colnames(tab)[3:4] <- quantile_names(level)
  rownames(tab) <- colnames(draws)
  tab
}

# Stacks the per-chain draws x columns matrices of all chains.
bind_chain_rows <- function(parts) do.call(rbind, parts)

# Kept draws of one scalar trace, chains stacked.
trace_draws <- function(object, name) {
  keep <- saved_iterations(object$settings)
  unlist(lapply(object$chains, function(ch) ch[[name]][keep]), use.names = FALSE)
}

error_sd_draws <- function(object) trace_draws(object, "sigma") * sigma_scale(object)

# The factor from the sampler's error sd to that of an observation of weight 1 on the
# outcome's scale: the outcome's sd, times the root of the mean weight when the weights
# were normalised (see normalise_weights()).
sigma_scale <- function(object) {
  object$scaling$y_sd * sqrt(object$scaling$weight_scale %||% 1)
}

# Share of the splits of each coefficient's ensemble on each modifier, pooled over the
# kept iterations of all chains; modifiers in the order of the modifier formula.
importance <- function(object) {
  enc <- object$modifier_encoding
  keep <- saved_iterations(object$settings)
  counts <- Reduce(`+`, lapply(object$chains, function(ch) {
    apply(ch$var_count[keep, , , drop = FALSE], c(2L, 3L), sum)
  }))
  share <- t(counts) / pmax(colSums(counts), 1)
  dimnames(share) <- list(coef_names(object), c(enc$cont$names, enc$cat$names))
  share[, enc$names, drop = FALSE]
}

acceptance <- function(object) {
  mean(unlist(lapply(object$chains, `[[`, "total_accept"))) / object$settings$trees
}

# The sampler a fit ran; fits made before the choice existed ran the specified one.
sampler_name <- function(settings) settings$sampler %||% "specified"

# "independent errors", "compound errors", or for binomial fits "binary outcome (probit
# link), independent latent errors" and so on.
model_kind <- function(object) {
  if (!is_binary_fit(object)) return(paste(object$errors, "errors"))
  paste0("binary outcome (probit link), ", object$errors, " latent errors")
}

scale_note <- function(object) if (is_binary_fit(object)) " (probit scale)" else ""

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
#' spread near zero. With several chains `Rhat` (rank-normalised split R-hat) is shown;
#' `ESS` is the bulk effective sample size (both from the posterior package).
#' Modifier importance is the share of the splits of each coefficient's trees that use
#' each modifier, over the kept iterations.
#'
#' @param x,object A fit returned by [tarvel()] (or its summary for `print`).
#' @param level Probability of the credible intervals.
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @return `coef`: an observations x coefficients matrix of posterior mean coefficients.
#'   `fitted`, `residuals`: vectors (padded with `NA` for rows dropped by
#'   `na.action = na.exclude`). `summary`: an object of class `"summary.tarvel"` with
#'   elements `coefficients`, `error`, `importance` and `acceptance`.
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
  s <- x$settings
  enc <- x$modifier_encoding
  cat("Varying-coefficient model (tarvel), ", x$errors, " errors\n", sep = "")
  cat("  formula:   ", deparse1(x$formula), "\n", sep = "")
  cat("  modifiers: ", deparse1(x$modifiers), " (", length(enc$cont$names), " continuous, ",
      length(enc$cat$names), " categorical)\n", sep = "")
  cat("  ", nrow(x$coefficients), " observations; ", length(x$chains), " chain",
      if (length(x$chains) > 1L) "s", " of ", s$draws, " draws (burn ", s$burn, ", thin ",
      s$thin, "); ", s$trees, " trees per coefficient\n", sep = "")
  cat("  error sd (posterior mean): ", format(mean(error_sd_draws(x)), digits = digits),
      "\n", sep = "")
  cat("Coefficients averaged over the observations:\n")
  print(colMeans(x$coefficients), digits = digits)
  invisible(x)
}

#' @rdname tarvel-methods
#' @export
coef.tarvel <- function(object, ...) object$coefficients

#' @rdname tarvel-methods
#' @export
fitted.tarvel <- function(object, ...) stats::naresid(object$na.action, object$fitted.values)

#' @rdname tarvel-methods
#' @export
residuals.tarvel <- function(object, ...) stats::naresid(object$na.action, object$residuals)

#' @rdname tarvel-methods
#' @export
nobs.tarvel <- function(object, ...) length(object$y)

#' @rdname tarvel-methods
#' @export
formula.tarvel <- function(x, ...) x$formula

#' @rdname tarvel-methods
#' @export
summary.tarvel <- function(object, level = 0.95, ...) {
  check_level(level)
  beta <- training_draws(object)
  avg <- apply(beta, c(1L, 3L), mean)
  dim(avg) <- dim(beta)[c(1L, 3L)]
  colnames(avg) <- coef_names(object)
  coefs <- cbind(draw_table(avg, object, level),
                 Spread = apply(object$coefficients, 2L, stats::sd),
                 Min = apply(object$coefficients, 2L, min),
                 Max = apply(object$coefficients, 2L, max))
  coefs <- coefs[, c("Mean", "SD", quantile_names(level), "Spread", "Min", "Max",
                     intersect(c("Rhat", "ESS"), colnames(coefs))), drop = FALSE]
  error <- cbind(sigma = error_sd_draws(object))
  if (object$errors == "compound") error <- cbind(error, rho = trace_draws(object, "rho"))
  structure(list(call = object$call, errors = object$errors, nobs = nobs(object),
                 settings = object$settings, coefficients = coefs,
                 error = draw_table(error, object, level), importance = importance(object),
                 acceptance = acceptance(object)),
            class = "summary.tarvel")
}

#' @rdname tarvel-methods
#' @export
print.summary.tarvel <- function(x, digits = 3, ...) {
  s <- x$settings
  cat("Varying-coefficient model (tarvel), ", x$errors, " errors\n", sep = "")
  cat("Call: ", deparse1(x$call), "\n", sep = "")
  cat(x$nobs, " observations; ", s$chains, " chain", if (s$chains > 1L) "s", " of ",
      s$draws, " draws (burn ", s$burn, ", thin ", s$thin, "); ", s$trees,
      " trees per coefficient\n\n", sep = "")
  cat("Coefficient functions (posterior of the average over the observations;\n",
      "Spread, Min, Max: of the posterior mean over the observations):\n", sep = "")
  print(signif(x$coefficients, digits))
  cat("\nError", if (x$errors == "compound") " sd and within-subject correlation" else " sd",
      ":\n", sep = "")
  print(signif(x$error, digits))
  cat("\nModifier importance (share of splits):\n")
  print(round(x$importance, 3))
  cat("\nTree move acceptance rate: ", format(x$acceptance, digits = 2), "\n", sep = "")
  invisible(x)
}

quantile_names <- function(level) {
  paste0(format(100 * c((1 - level) / 2, (1 + level) / 2), trim = TRUE), "%")
}

# Posterior summary of the columns of a draws matrix whose rows are the kept draws of
# every chain in turn; R-hat only with several chains.
draw_table <- function(draws, object, level) {
  chains <- length(object$chains)
  probs <- c((1 - level) / 2, (1 + level) / 2)
  rows <- lapply(seq_len(ncol(draws)), function(j) {
    v <- draws[, j]
    by_chain <- matrix(v, ncol = chains)
    q <- stats::quantile(v, probs, names = FALSE)
    out <- c(Mean = mean(v), SD = stats::sd(v), q[1L], q[2L])
    if (chains > 1L) out <- c(out, Rhat = posterior::rhat(by_chain))
    # Short or nearly independent chains make ess_bulk warn that it caps its estimate;
    # the capped value is the one to report.
    c(out, ESS = suppressWarnings(posterior::ess_bulk(by_chain)))
  })
  tab <- do.call(rbind, rows)
  colnames(tab)[3:4] <- quantile_names(level)
  rownames(tab) <- colnames(draws)
  tab
}

# Kept draws of one scalar trace, chains stacked.
trace_draws <- function(object, name) {
  keep <- saved_iterations(object$settings)
  unlist(lapply(object$chains, function(ch) ch[[name]][keep]), use.names = FALSE)
}

error_sd_draws <- function(object) trace_draws(object, "sigma") * object$scaling$y_sd

# Coefficient draws at the training data: stored, or recomputed from the trees.
training_draws <- function(object) {
  if (!is.null(object$chains[[1L]]$coef_draws)) {
    return(stack_draws(lapply(object$chains, `[[`, "coef_draws")))
  }
  coefficient_draws(object, object$modifier_frame)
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

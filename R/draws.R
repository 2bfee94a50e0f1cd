#' Posterior draws of the scalar quantities in the posterior package's formats
#'
#' Converts the kept draws of the scalar quantities of a fit, with their chain dimension,
#' to the formats of the posterior package, so that `posterior::summarise_draws(fit)`
#' reports R-hat and effective sample sizes and the plots of bayesplot, such as
#' `bayesplot::mcmc_trace(fit)`, work directly on the fit.
#'
#' The variables, per chain and draw, are
#' * `sigma`: the error standard deviation, on the outcome's scale;
#' * `rho`: the within-subject correlation (compound-symmetric errors only);
#' * `beta[x]` for every covariate `x` (column of the design matrix, e.g.
#'   `beta[(Intercept)]`): the coefficient function of `x` averaged over the training
#'   observations, on the data's scale (in data of more than 2,000 observations, averaged
#'   over 2,000 evenly spaced ones);
#' * `tau`, `c2`: the global shrinkage scale and the slab variance, and `lambda[x]`: the
#'   local shrinkage scale of the coefficient function of `x` (all on the standardised
#'   scale on which the model is sampled).
#'
#' After every fit, [tarvel()] checks these quantities, and the coefficient functions at
#' twelve observations spread over the range of the first modifier, for convergence (see
#' [summary.tarvel()]).
#'
#' @param x A fit returned by [tarvel()].
#' @param ... Not taken: an argument the method does not use (a misspelt one, say) is an
#'   error naming it.
#' @return A `draws_array` (iterations x chains x variables), or the corresponding
#'   `draws_df`, `draws_matrix` or `draws_list`.
#' @examples
#' set.seed(5)
#' d <- data.frame(x = rnorm(100), z = runif(100))
#' d$y <- d$x * d$z + rnorm(100, sd = 0.3)
#' fit <- tarvel(y ~ x, ~ z, data = d, trees = 10, draws = 50, burn = 50, chains = 2)
#' posterior::summarise_draws(fit)
#' if (requireNamespace("bayesplot", quietly = TRUE)) {
#'   bayesplot::mcmc_trace(fit, pars = c("sigma", "beta[x]"))
#' }
#' @name as_draws.tarvel
#' @importFrom posterior as_draws as_draws_array as_draws_df as_draws_matrix as_draws_list
NULL

#' @rdname as_draws.tarvel
#' @export
as_draws_array.tarvel <- function(x, ...) {
  check_dots_used("as_draws_array", as_draws_array.tarvel, ...)
  check_fit(x)
  arr <- scalar_draws_array(x)
  w <- x$chain_weights
  if (is.null(w)) return(arr)
  # A combined fit's chains keep their draws; each draw carries its chain's weight shared
  # over the chain's draws (draws are numbered chain after chain).
  D <- x$settings$draws
  posterior::weight_draws(arr, rep(w / D, each = D))
}

#' @rdname as_draws.tarvel
#' @export
as_draws.tarvel <- function(x, ...) {
  check_dots_used("as_draws", as_draws.tarvel, ...)
  as_draws_array.tarvel(x)
}

#' @rdname as_draws.tarvel
#' @export
as_draws_df.tarvel <- function(x, ...) {
  check_dots_used("as_draws_df", as_draws_df.tarvel, ...)
  posterior::as_draws_df(as_draws_array.tarvel(x))
}

#' @rdname as_draws.tarvel
#' @export
as_draws_matrix.tarvel <- function(x, ...) {
  check_dots_used("as_draws_matrix", as_draws_matrix.tarvel, ...)
  posterior::as_draws_matrix(as_draws_array.tarvel(x))
}

#' @rdname as_draws.tarvel
#' @export
as_draws_list.tarvel <- function(x, ...) {
  check_dots_used("as_draws_list", as_draws_list.tarvel, ...)
  posterior::as_draws_list(as_draws_array.tarvel(x))
}

#' @rdname as_draws.tarvel
#' @export
as.array.tarvel <- function(x, ...) {
  check_dots_used("as.array", as.array.tarvel, ...)
  unclass(as_draws_array.tarvel(x))
}

#' Posterior draws of the scalar parameters in the posterior package's formats
#'
#' Converts the kept draws of the scalar parameters of a fit, with their chain dimension,
#' to the formats of the posterior package, so that, for example,
#' `posterior::summarise_draws(fit)` reports R-hat and effective sample sizes.
#'
#' The variables are `sigma`, the error standard deviation on the outcome's scale; `rho`,
#' the within-subject correlation (compound-symmetric errors only); and the shrinkage
#' scales of the standardised model: the global scale `tau`, the slab variance `c2` and
#' the local scale `lambda[j]` of every coefficient function j.
#'
#' @param x A fit returned by [tarvel()].
#' @param ... Unused.
#' @return A `draws_array` (iterations x chains x variables), or the corresponding
#'   `draws_df`, `draws_matrix` or `draws_list`.
#' @examples
#' set.seed(5)
#' d <- data.frame(x = rnorm(100), z = runif(100))
#' d$y <- d$x * d$z + rnorm(100, sd = 0.3)
#' fit <- tarvel(y ~ x, ~ z, data = d, trees = 10, draws = 50, burn = 50, chains = 2)
#' posterior::summarise_draws(posterior::as_draws(fit))
#' @name as_draws.tarvel
#' @importFrom posterior as_draws as_draws_array as_draws_df as_draws_matrix as_draws_list
NULL

#' @rdname as_draws.tarvel
#' @export
as_draws_array.tarvel <- function(x, ...) {
  keep <- saved_iterations(x$settings)
  p <- length(coef_names(x))
  per_chain <- lapply(x$chains, function(ch) {
    vars <- cbind(sigma = ch$sigma[keep] * x$scaling$y_sd)
    if (x$errors == "compound") vars <- cbind(vars, rho = ch$rho[keep])
    lambda <- matrix(ch$lambda[keep, ], length(keep), p)
    colnames(lambda) <- paste0("lambda[", seq_len(p), "]")
    cbind(vars, tau = ch$tau[keep], c2 = ch$c2[keep], lambda)
  })
  arr <- array(unlist(per_chain), c(length(keep), ncol(per_chain[[1L]]), length(per_chain)))
  arr <- aperm(arr, c(1L, 3L, 2L))
  dimnames(arr) <- list(iteration = NULL, chain = NULL,
                        variable = colnames(per_chain[[1L]]))
  posterior::as_draws_array(arr)
}

#' @rdname as_draws.tarvel
#' @export
as_draws.tarvel <- function(x, ...) as_draws_array.tarvel(x)

#' @rdname as_draws.tarvel
#' @export
as_draws_df.tarvel <- function(x, ...) posterior::as_draws_df(as_draws_array.tarvel(x))

#' @rdname as_draws.tarvel
#' @export
as_draws_matrix.tarvel <- function(x, ...) {
  posterior::as_draws_matrix(as_draws_array.tarvel(x))
}

#' @rdname as_draws.tarvel
#' @export
as_draws_list.tarvel <- function(x, ...) posterior::as_draws_list(as_draws_array.tarvel(x))

#' Compare the chains of a fit and combine them by stacking
#'
#' Tree-ensemble chains can settle into different fits of the same data: each chain
#' mixes well within itself, but the chains fit different handfuls of observations
#' closely, and running them longer does not bring them together. The convergence check
#' of [tarvel()] says when this happens ("the chains settled into different fits").
#' `compare_chains()` shows each chain's fit side by side; `combine_chains()` combines
#' the chains by their predictive accuracy instead of with equal weights.
#'
#' Stacking (Yao, Vehtari and Gelman, 2022) chooses weights \eqn{w_c \ge 0}{w_c >= 0},
#' summing to one, that maximise \eqn{\sum_i \log \sum_c w_c p_c(y_i \mid y_{-i})}{sum_i
#' log sum_c w_c p_c(y_i | y_-i)}, where \eqn{p_c(y_i \mid y_{-i})}{p_c(y_i | y_-i)} is
#' chain \eqn{c}'s leave-one-out predictive density of observation \eqn{i} by Pareto
#' smoothed importance sampling (of subject \eqn{i}'s observations under compound
#' symmetry), computed by [loo::loo()] and [loo::stacking_weights()]. A chain that fits
#' the data worse out of sample gets a smaller weight; chains that agree share the weight
#' evenly. When the chains sample one posterior, the weights are close to equal and
#' stacking changes little.
#'
#' [tarvel()] pools its chains with equal weights. On real data whose chains settled into
#' different fits, stacked chains predicted held-out data no better than pooled ones
#' (5-fold cross-validation, `bench/stacking.R`), so stacking is an option to try when
#' [compare_chains()] shows a chain whose leave-one-out fit is clearly worse (an
#' `elpd_diff` of several times its `se_diff`), not a default.
#'
#' In a stacked fit, every posterior summary is taken over the chains' draws in
#' proportion to their weights: `coef()`, `fitted()`, `residuals()`, `sigma()`,
#' `predict()` (means, credible and prediction intervals), `posterior_epred()`,
#' `posterior_predict()`, `posterior_linpred()`, `log_lik()`, `loo()`, `plot()` of the
#' coefficient functions and the tables of `summary()`. Draws are used in proportion to
#' the weights by taking, from each chain, a number of its draws proportional to its
#' weight (the same count of draws in all as the pooled fit, evenly spaced within each
#' chain, repeated where a chain's share exceeds its draws), so that results stay
#' reproducible. `posterior::as_draws()` keeps the chains as they are and adds each
#' draw's weight with [posterior::weight_draws()], which `posterior::summarise_draws()`
#' then uses where it can. The convergence diagnostics (R-hat, effective sample sizes,
#' traces) describe the chains themselves and are not weighted. `loo()` of a stacked fit
#' is optimistic as a comparison with other models, since the weights were chosen on
#' the same leave-one-out densities.
#'
#' @param object A fit returned by [tarvel()].
#' @param method `"stack"` to weight the chains by stacking, `"pool"` for equal weights
#'   (the fit as [tarvel()] returns it; undoes stacking).
#' @return `compare_chains()`: a data frame with a row per chain: `chain`, the posterior
#'   mean of the error sd `sigma` (Gaussian fits) and of the correlation `rho` (compound
#'   symmetry), `elpd_loo` (the chain's expected log predictive density by leave-one-out
#'   cross-validation) and its standard error `se_elpd`, the chain's difference to the
#'   best chain `elpd_diff` with its standard error `se_diff`, the stacking `weight`,
#'   the average number of `leaves` per tree over the chain's kept draws, and the
#'   chain's `seconds` of sampling. `combine_chains()`: the fit, its chains weighted.
#' @references Yao, Y., Vehtari, A. and Gelman, A. (2022). Stacking for non-mixing
#'   Bayesian computations: the curse and blessing of multimodal posteriors. Journal of
#'   Machine Learning Research 23(79), 1-45.
#' @examples
#' set.seed(4)
#' d <- data.frame(x = rnorm(150), z = runif(150))
#' d$y <- d$x * (d$z > 0.5) + rnorm(150, sd = 0.3)
#' fit <- tarvel(y ~ x, ~ z, data = d, trees = 10, draws = 100, burn = 100, chains = 3)
#' if (requireNamespace("loo", quietly = TRUE)) {
#'   compare_chains(fit)
#'   stacked <- combine_chains(fit)
#'   head(coef(stacked))
#' }
#' @export
combine_chains <- function(object, method = c("stack", "pool")) {
  method <- match.arg(method)
  check_fit(object)
  weights <- if (method == "stack") chain_weights_by_stacking(object)
  set_chain_weights(object, weights)
}

#' @rdname combine_chains
#' @export
compare_chains <- function(object) {
  check_fit(object)
  chain_comparison(object)
}

# The per-chain table, with the stacking weights; the leave-one-out columns are NA when
# the loo package is missing or a chain has fewer than two draws.
chain_comparison <- function(object) {
  C <- length(object$chains)
  keep <- saved_iterations(object$settings)
  tab <- data.frame(chain = seq_len(C))
  if (!is_binary_fit(object)) {
    tab$sigma <- vapply(object$chains, function(ch) mean(ch$sigma[keep]), 0) *
      sigma_scale(object)
  }
  if (object$errors == "compound") {
    tab$rho <- vapply(object$chains, function(ch) mean(ch$rho[keep]), 0)
  }
  lpd <- chain_loo(object)
  if (is.null(lpd)) {
    tab$elpd_loo <- tab$se_elpd <- tab$elpd_diff <- tab$se_diff <- tab$weight <- NA_real_
  } else {
    n <- nrow(lpd)
    tab$elpd_loo <- colSums(lpd)
    tab$se_elpd <- sqrt(n * apply(lpd, 2L, stats::var))
    best <- which.max(tab$elpd_loo)
    diff <- lpd - lpd[, best]
    tab$elpd_diff <- colSums(diff)
    tab$se_diff <- sqrt(n * apply(diff, 2L, stats::var))
    tab$weight <- stacking_weights_of(lpd)
  }
  tab$leaves <- vapply(object$chains, function(ch) mean_leaves(ch, keep, object$settings$trees), 0)
  tab$seconds <- vapply(object$chains, function(ch) as.numeric(ch$seconds %||% NA_real_), 0)
  tab
}

# Pointwise leave-one-out log predictive densities of every chain (observations, or
# subjects under compound symmetry, x chains), by Pareto smoothed importance sampling
# over the chain's own draws; NULL without the loo package or with too few draws.
chain_loo <- function(object) {
  if (!requireNamespace("loo", quietly = TRUE) || object$settings$draws < 2L) return(NULL)
  ll <- log_lik_draws(object, keep = NULL)
  chain <- draw_chain_index(object)
  out <- vapply(seq_along(object$chains), function(k) {
    part <- ll[chain == k, , drop = FALSE]
    r_eff <- loo::relative_eff(exp(part), chain_id = rep(1L, nrow(part)))
    res <- suppressWarnings(loo::loo(part, r_eff = r_eff))
    res$pointwise[, "elpd_loo"]
  }, numeric(ncol(ll)))
  matrix(out, ncol = length(object$chains))
}

stacking_weights_of <- function(lpd) {
  if (ncol(lpd) == 1L) return(1)
  as.numeric(loo::stacking_weights(lpd))
}

chain_weights_by_stacking <- function(object) {
  if (length(object$chains) < 2L) return(NULL)
  if (!requireNamespace("loo", quietly = TRUE)) {
    stop("combine_chains(method = \"stack\") needs the loo package; install it with ",
         "install.packages(\"loo\")", call. = FALSE)
  }
  if (object$settings$draws < 2L) {
    stop("combine_chains(method = \"stack\") needs at least 2 draws per chain; this fit ",
         "has ", object$settings$draws, call. = FALSE)
  }
  stacking_weights_of(chain_loo(object))
}

# Average leaves per tree of a chain over its kept iterations: one more than the splits
# per tree, from the splits the coefficients' trees make on every modifier.
mean_leaves <- function(ch, keep, trees) {
  counts <- ch$var_count
  if (is.null(counts) || !length(dim(counts))) return(NA_real_)
  per_iteration <- apply(counts[keep, , , drop = FALSE], 1L, sum)
  1 + mean(per_iteration) / (trees * dim(counts)[3L])
}

# Weights the chains of a fit (NULL: equal weights) and recomputes what the fit stores
# from its posterior means.
set_chain_weights <- function(object, weights) {
  object$chain_weights <- weights
  w <- weights %||% rep(1 / length(object$chains), length(object$chains))
  if (is.null(weights)) {
    coefs <- Reduce(`+`, lapply(object$chains, `[[`, "coef_mean")) / length(object$chains)
  } else {
    coefs <- Reduce(`+`, Map(function(ch, wc) wc * ch$coef_mean, object$chains, w))
  }
  object$coefficients <- coefs
  fitted <- rowSums(object$x * coefs)
  if (!is.null(object$offset)) fitted <- fitted + object$offset
  object$fitted.values <- fitted
  object$residuals <- object$y - fitted
  object <- seal_fit(object)
  if (is_binary_fit(object)) {
    object$linear.predictors <- fitted
    object$fitted.values <- predict.tarvel(object, type = "response")
    object$residuals <- object$y - object$fitted.values
    object <- seal_fit(object)
  }
  object
}

# The draws a stacked fit's summaries use, as indices among the kept draws of all chains
# (chain after chain): from chain c, a count of draws proportional to its weight (largest
# remainders, the total that of the pooled fit), evenly spaced over the chain and repeated
# where the count exceeds its draws. NULL for a pooled fit (every draw once).
weighted_draw_index <- function(object) {
  w <- object$chain_weights
  if (is.null(w)) return(NULL)
  D <- object$settings$draws
  C <- length(object$chains)
  S <- D * C
  exact <- S * w / sum(w)
  counts <- floor(exact)
  short <- S - sum(counts)
  if (short > 0) {
    extra <- order(-(exact - counts), seq_len(C))[seq_len(short)]
    counts[extra] <- counts[extra] + 1
  }
  unlist(lapply(seq_len(C), function(k) {
    if (counts[k] == 0) return(integer(0))
    (k - 1L) * D + as.integer(round(seq(1, D, length.out = counts[k])))
  }), use.names = FALSE)
}

# Posterior draws of a per-draw quantity (all chains, chain after chain) as a combined
# fit uses them.
combined_draws <- function(object, v) select_draws(v, weighted_draw_index(object))

#' Pointwise log-likelihood, approximate leave-one-out cross-validation and WAIC
#'
#' `log_lik()` gives the log-likelihood of every kept draw at every training observation
#' (independent errors) or at every subject's block of observations (compound-symmetric
#' errors, whose observations of one subject are not independent: leave-one-subject-out).
#' For binomial fits it is the Bernoulli log-likelihood (under compound symmetry the
#' probability of a subject's outcomes under its correlated latent errors, by quadrature).
#' `loo()` and `waic()` pass it to the loo package, with relative effective sample sizes
#' from the chains.
#'
#' With precision `weights`, observation i has error sd \eqn{\sigma / \sqrt{w_i}}{sigma / sqrt(w_i)}
#' (with compound symmetry, the errors times \eqn{\sqrt{w_i}}{sqrt(w_i)} share the
#' correlation), and its log-likelihood is that of this distribution. `loo()` and
#' `waic()` need at least two draws.
#'
#' With `variance` (see [tarvel()]), observation i's error sd is that of its own draw of
#' \eqn{\sigma \sqrt{s(w_i)}}{sigma sqrt(s(w_i))}.
#'
#' `log_lik(fit, newdata = )` gives the log density of held-out outcomes (the outcome
#' column of `newdata`) under every draw, for cross-validation by refitting on the other
#' rows: per row for independent errors (an observation of weight 1, with its error sd at
#' the row's modifiers), per subject of `newdata` for compound-symmetric Gaussian errors
#' (the block's joint density given the training residuals of a subject the fit has seen,
#' or as a new subject otherwise), and the Bernoulli log probability for binomial fits with
#' independent errors. The mean of `log(colMeans(exp(ll)))` over the held-out rows is the
#' log predictive density per row.
#'
#' The log-likelihood needs the regression function of every draw at every training
#' observation: from the kept coefficient draws, or recomputed from the trees. It is a
#' draws x observations matrix of doubles; fits whose matrix would exceed 1 GB are refused.
#'
#' @param x,object A fit returned by [tarvel()].
#' @param newdata `NULL` for the training data, or a data frame holding the outcome, the
#'   covariates and the modifiers (and the subject column for compound symmetry) of
#'   held-out rows.
#' @param ... Further arguments passed to [loo::loo()] or [loo::waic()]: those their
#'   method for a log-likelihood matrix takes (such as `cores` or `save_psis`); any other
#'   is an error naming it. `log_lik()` takes none.
#' @return `log_lik`: a draws x observations (or x subjects) matrix. `loo`, `waic`: the
#'   loo package's objects.
#' @examples
#' set.seed(6)
#' d <- data.frame(x = rnorm(100), z = runif(100))
#' d$y <- d$x * (d$z > 0.5) + rnorm(100, sd = 0.3)
#' fit <- tarvel(y ~ x, ~ z, data = d, trees = 10, draws = 100, burn = 100, chains = 2)
#' if (requireNamespace("loo", quietly = TRUE)) loo::loo(fit)
#' @name loo.tarvel
NULL

#' @rdname loo.tarvel
#' @export
log_lik.tarvel <- function(object, newdata = NULL, ...) {
  check_fit(object)
  check_dots_used("log_lik", log_lik.tarvel, ...)
  if (!is.null(newdata)) return(held_out_log_lik(object, newdata))
  log_lik_draws(object, weighted_draw_index(object))
}

# The log-likelihood of the draws `keep` selects among all kept draws (all, chain after
# chain, when NULL) at the training observations or subjects.
log_lik_draws <- function(object, keep = NULL) {
  S <- draw_count(object, keep)
  n <- length(object$y)
  if (8 * as.double(S) * n > 1e9) {
    stop("the log-likelihood of ", S, " draws at ", n, " observations would take ",
         format(8 * S * n / 2^30, digits = 2), " GB; refit with fewer draws", call. = FALSE)
  }
  mu <- if (!is.null(object$chains[[1L]]$coef_draws)) {
    beta <- stack_draws(lapply(object$chains, `[[`, "coef_draws"))
    if (!is.null(keep)) beta <- beta[keep, , , drop = FALSE]
    response_draws(beta, object$x, object$offset)
  } else {
    zframe <- object$modifier_frame
    response_draws(coefficient_draws(object, zframe, keep), object$x, object$offset)
  }
  if (is_binary_fit(object)) return(binary_log_lik(object, unclass(mu), keep))
  resid <- -sweep(unclass(mu), 2L, object$y)
  sigma <- if (is_variance_fit(object)) {
    error_sd_draws_at(object, keep = keep)
  } else {
    select_draws(error_sd_draws(object), keep)
  }
  # Precision weights: the error of observation i has sd sigma / sqrt(w_i); with compound
  # symmetry the errors times sqrt(w_i) share the correlation (the Jacobian adds
  # log(w_i) / 2 per observation).
  root_w <- if (is.null(object$weights)) NULL else sqrt(object$weights)
  if (object$errors != "compound") {
    if (is.null(root_w)) return(stats::dnorm(resid, 0, sigma, log = TRUE))
    return(stats::dnorm(sweep(resid, 2L, root_w, "*"), 0, sigma, log = TRUE) +
             rep(log(root_w), each = S))
  }
  jacobian <- 0
  if (!is.null(root_w)) {
    resid <- sweep(resid, 2L, root_w, "*")
    jacobian <- rep(as.numeric(rowsum(log(root_w), as.integer(object$subject))), each = S)
  }
  # Compound symmetry, per subject of n_s observations: log density of the block with
  # covariance sigma^2 ((1 - rho) I + rho J).
  rho <- select_draws(trace_draws(object, "rho"), keep)
  subject <- as.integer(object$subject)
  ns <- tabulate(subject, nlevels(object$subject))
  sums <- t(rowsum(t(resid), subject))
  squares <- t(rowsum(t(resid^2), subject))
  m <- outer(rep(1, S), ns)
  logdet <- m * log(sigma^2) + (m - 1) * log(1 - rho) + log(1 + (m - 1) * rho)
  quad <- (squares - rho / (1 + (m - 1) * rho) * sums^2) / (sigma^2 * (1 - rho))
  out <- -0.5 * (m * log(2 * pi) + logdet + quad) + jacobian
  colnames(out) <- levels(object$subject)
  out
}

# The log density of the held-out outcomes of newdata under every draw (see log_lik.tarvel).
held_out_log_lik <- function(object, newdata) {
  if (!is.data.frame(newdata)) {
    stop("newdata must be a data frame, not ", class(newdata)[1], call. = FALSE)
  }
  response <- deparse1(object$formula[[2L]])
  require_columns(newdata, all.vars(object$formula[[2L]]), object$columns, "outcome")
  y <- eval(object$formula[[2L]], newdata, environment(object$formula))
  if (is_binary_fit(object)) y <- binary_outcome(y, response)
  if (!is.numeric(y) || length(y) != nrow(newdata)) {
    stop("newdata: the outcome ", response, " must be numeric with one value per row",
         call. = FALSE)
  }
  # The draws predictions use (those of the combined chains when they are weighted).
  keep <- weighted_draw_index(object)
  mu <- unclass_draws(predict.tarvel(object, newdata, type = "link", summary = FALSE))
  if (is_binary_fit(object)) {
    if (object$errors == "compound") {
      stop("log_lik(newdata = ) is not available for binomial fits with errors = ",
           "\"compound\"", call. = FALSE)
    }
    return(bernoulli_log_lik(mu, as.numeric(y)))
  }
  resid <- -sweep(mu, 2L, as.numeric(y))
  sd <- error_sd_draws_at(object, newdata, keep)
  if (object$errors != "compound") return(stats::dnorm(resid, 0, sd, log = TRUE))
  # Compound symmetry: the rows of one subject given the training residuals r of that
  # subject (n of them; none for a new subject) are normal with mean shifted by
  # rho sum(r) / (1 - rho + n rho) and covariance a I + b J, a = sigma^2 (1 - rho),
  # b = sigma^2 rho (1 - rho) / (1 - rho + n rho) (see outcome_draws()).
  groups <- outcome_groups(object, newdata, NULL, nrow(newdata))
  rho <- select_draws(trace_draws(object, "rho"), keep)
  used <- sort(unique(groups$group))
  shrink <- 1 - rho + outer(rho, residual_counts(object, groups$seen[used]))
  shift <- rho * residual_sums(object, groups$seen[used], keep) / shrink
  k <- match(groups$group, used)
  d <- resid - shift[, k, drop = FALSE]
  a <- sd[, 1L]^2 * (1 - rho)
  b <- sd[, 1L]^2 * rho * (1 - rho) / shrink
  m <- outer(rep(1, nrow(d)), tabulate(k, length(used)))
  sums <- t(rowsum(t(d), k))
  squares <- t(rowsum(t(d^2), k))
  logdet <- m * log(a) + log(1 + m * b / a)
  quad <- (squares - b / (a + m * b) * sums^2) / a
  out <- -0.5 * (m * log(2 * pi) + logdet + quad)
  column <- object$subject_column
  colnames(out) <- if (is.character(column) && length(column) == 1L &&
                       column %in% names(newdata)) {
    as.character(newdata[[column]])[match(used, groups$group)]
  } else {
    as.character(used)
  }
  out
}

# Binomial fits: the Bernoulli log-likelihood log Phi(+-eta) per observation, or under
# compound symmetry the probability of every subject's outcomes. With latent errors
# e_i = sqrt(rho) u + sqrt(1 - rho) v_i (u, v_i standard normal), the subject's outcomes are
# independent given u, so their probability is the integral over u of
# prod_i Phi(s_i (eta_i + sqrt(rho) u) / sqrt(1 - rho)), s_i = +-1, done by Gauss-Hermite
# quadrature.
binary_log_lik <- function(object, eta, keep = NULL) {
  y <- object$y
  if (object$errors != "compound") return(bernoulli_log_lik(eta, y))
  rho <- select_draws(trace_draws(object, "rho"), keep)
  subject <- as.integer(object$subject)
  sign <- rep(2 * y - 1, each = nrow(eta))
  rule <- hermite_rule(40L)
  per_node <- lapply(rule$nodes, function(u) {
    t(rowsum(t(stats::pnorm(sign * (eta + sqrt(rho) * u) / sqrt(1 - rho), log.p = TRUE)),
             subject))
  })
  top <- Reduce(pmax, per_node)
  total <- Reduce(`+`, Map(function(l, w) w * exp(l - top), per_node, rule$weights))
  out <- top + log(total)
  colnames(out) <- levels(object$subject)
  out
}

# Nodes and weights of the n-point Gauss-Hermite rule for the standard normal density
# (Golub-Welsch: eigenvalues of the Jacobi matrix of the Hermite polynomials).
hermite_rule <- function(n) {
  jacobi <- matrix(0, n, n)
  off <- sqrt(seq_len(n - 1L))
  jacobi[cbind(seq_len(n - 1L), seq_len(n - 1L) + 1L)] <- off
  jacobi[cbind(seq_len(n - 1L) + 1L, seq_len(n - 1L))] <- off
  e <- eigen(jacobi, symmetric = TRUE)
  list(nodes = e$values, weights = e$vectors[1L, ]^2)
}

#' @rdname loo.tarvel
#' @exportS3Method loo::loo
loo.tarvel <- function(x, ...) {
  check_dots_used("loo", loo.tarvel, ..., allowed = loo_arguments("loo"))
  check_loo_draws(x, "loo")
  ll <- log_lik.tarvel(x)
  # The relative efficiencies come from the chains as sampled; a stacked fit's draws are
  # those chains' draws in proportion to their weights.
  all <- if (is.null(x$chain_weights)) ll else log_lik_draws(x)
  r_eff <- loo::relative_eff(exp(all), chain_id = draw_chain_index(x))
  loo::loo(ll, r_eff = r_eff, ...)
}

#' @rdname loo.tarvel
#' @exportS3Method loo::waic
waic.tarvel <- function(x, ...) {
  check_dots_used("waic", waic.tarvel, ..., allowed = loo_arguments("waic"))
  check_loo_draws(x, "waic")
  loo::waic(log_lik.tarvel(x), ...)
}

# The arguments the loo package's method for a log-likelihood matrix takes besides the
# matrix and what the fit supplies (r_eff); that method ignores any other.
loo_arguments <- function(what) {
  method <- utils::getS3method(what, "matrix", envir = asNamespace("loo"))
  setdiff(names(formals(method)), c("x", "...", "r_eff"))
}

# loo and waic estimate variances over the draws: one draw is not enough.
check_loo_draws <- function(x, what) {
  if (total_draws(x) < 2L) {
    stop(what, "() needs at least 2 posterior draws; this fit has ", total_draws(x),
         " (draws = ", x$settings$draws, ", chains = ", length(x$chains), "). Refit with ",
         "more draws, e.g. update(fit, draws = 1000)", call. = FALSE)
  }
}

# An error variance that changes with the modifiers: observation i's error sd is
# sigma * sqrt(s(w_i)), s a product of regression trees over the variance's modifiers w,
# each leaf a positive factor with an inverse-gamma prior (the sampler's
# sampler/variance_step.cpp). The trees are kept as text like the coefficient trees, with
# each leaf's log factor as its value, so the same routines evaluate log s at any modifiers.

# The spread of the variance's prior: a number > 1.
check_variance_spread <- function(spread) {
  if (!is.numeric(spread) || length(spread) != 1L || !is.finite(spread) || spread <= 1) {
    stop("variance_spread must be a single number > 1, not ", show_value(spread),
         call. = FALSE)
  }
  as.double(spread)
}

# The prior of every leaf factor f, IG(a, b), for H trees and the spread k: log s(w) is the
# sum of H independent log f (one leaf per tree at any w), and log f = log b - log G with
# G ~ Gamma(a, 1), of mean log b - digamma(a) and variance trigamma(a). So b = exp(digamma(a))
# centres log s at 0 (s(w) = 1 is the prior's centre, which ties sigma down: sigma is the
# error sd where s is at its centre), and trigamma(a) = (2 log k / qnorm(0.975))^2 / H gives
# the sd ratio sqrt(s(w)) a 95% prior interval of (1 / k, k), exactly so for a normal log s
# and closely for a sum of H >= 5 such terms.
variance_prior <- function(spread, trees) {
  target <- (2 * log(spread) / stats::qnorm(0.975))^2 / trees
  a <- exp(stats::uniroot(function(l) trigamma(exp(l)) - target, c(-10, 25),
                          tol = 1e-12)$root)
  list(a = a, b = exp(digamma(a)))
}

# The variance model of a fit: NULL (one error variance), or the modifiers w of the
# formula `variance` (all modifiers for ~ .), the splitting probabilities of the trees over
# the sampler's modifiers (continuous first) and their prior.
variance_model <- function(variance, enc, errors, binary, sampler, settings) {
  if (is.null(variance)) return(NULL)
  if (!inherits(variance, "formula") || length(variance) != 2L) {
    stop("variance must be NULL or a one-sided formula of modifiers such as ~ w1 + w2 ",
         "(~ . for all modifiers), not ", show_value(variance), call. = FALSE)
  }
  if (!identical(sampler, "extended")) {
    stop("variance needs sampler = \"extended\"", call. = FALSE)
  }
  if (errors == "compound") {
    stop("variance = ", deparse1(variance), " with errors = \"compound\" is not available: ",
         "with errors correlated within a subject the variance's leaf factors have no exact ",
         "(conjugate) draw; use errors = \"independent\" or drop variance", call. = FALSE)
  }
  if (binary) {
    stop("variance = ", deparse1(variance), " is for Gaussian outcomes: a binomial ",
         "fit's latent error sd is fixed at 1", call. = FALSE)
  }
  vars <- if ("." %in% all.vars(variance)) {
    enc$names
  } else {
    attr(stats::terms(variance), "term.labels")
  }
  unknown <- setdiff(vars, enc$names)
  if (length(unknown) || !length(vars)) {
    stop("variance: ", if (length(unknown)) quote_names(unknown) else "the formula",
         " must name modifiers of the fit (", quote_names(enc$names), "); add a variable ",
         "to modifiers to let the error variance change with it", call. = FALSE)
  }
  prior <- variance_prior(settings$variance_spread, settings$variance_trees)
  order <- c(enc$cont$names, enc$cat$names)
  # The formula as text: a fit is plain data, and its checksum must not see an environment.
  list(formula = deparse1(variance), vars = order[order %in% vars],
       theta = as.numeric(order %in% vars), trees = settings$variance_trees,
       spread = settings$variance_spread, a = prior$a, b = prior$b)
}

# The settings of the chain routine (NULL: none).
variance_input <- function(model) {
  if (is.null(model)) return(NULL)
  list(variance_theta = model$theta, variance_trees = as.integer(model$trees),
       variance_a = model$a, variance_b = model$b)
}

is_variance_fit <- function(object) !is.null(object$settings$variance)

# Draws x rows matrix of log s at the modifiers of zframe (no missing values), from the
# variance trees of the draws of `chains`, chain after chain; `keep` picks draws by their
# index among them (in its order, repeats included: chains combined with weights repeat
# draws).
variance_log_draws <- function(object, zframe, keep = NULL, chains = seq_along(object$chains)) {
  trees <- unlist(lapply(chains, function(k) object$chains[[k]]$variance_trees),
                  recursive = FALSE)
  if (!is.null(keep)) trees <- trees[keep]
  forest <- .Call("_Quorvane_read_forest", lapply(trees, list), 1L,
                  as.integer(object$settings$variance$trees), PACKAGE = "Quorvane")
  enc <- object$modifier_encoding
  zmat <- encode_modifiers(zframe, enc)
  n <- nrow(zframe)
  z_cont <- if (length(enc$cont$names)) zmat$z_cont else matrix(0, 0L, n)
  z_cat <- if (length(enc$cat$names)) zmat$z_cat else matrix(0L, 0L, n)
  out <- .Call("_Quorvane_predict_forest", forest, z_cont, z_cat,
               prediction_threads(object), PACKAGE = "Quorvane")
  matrix(out, dim(out)[1L], n)
}

# The error sd of every draw at the rows of `newdata` (the training rows when NULL, or the
# modifier frame `zframe`) as a draws x rows matrix: sigma for a fit with one error
# variance, sigma times the square root of the variance trees' s(w) with `variance`; for an
# observation of precision weight 1. Rows with missing or infinite modifiers give NA. The
# interval, posterior-predictive and log-likelihood code takes the error sd from here.
error_sd_draws_at <- function(object, newdata = NULL, keep = NULL, zframe = NULL) {
  sigma <- select_draws(error_sd_draws(object), keep)
  unusable <- FALSE
  if (is.null(zframe)) {
    if (is.null(newdata)) {
      zframe <- object$modifier_frame
    } else {
      new <- prediction_data(object, newdata, "coefficients")
      zframe <- new$zframe
      unusable <- new$unusable
    }
  }
  n <- nrow(zframe)
  if (!is_variance_fit(object)) return(matrix(sigma, length(sigma), n))
  ok <- stats::complete.cases(zframe) & !unusable
  num <- vapply(zframe, is.numeric, logical(1))
  if (any(num)) ok <- ok & rowSums(!is.finite(as.matrix(zframe[num]))) == 0
  out <- matrix(NA_real_, length(sigma), n)
  if (any(ok)) {
    out[, ok] <- sigma * exp(0.5 * variance_log_draws(object, zframe[ok, , drop = FALSE], keep))
  }
  out
}

# predict(type = "sd"): the error sd at newdata (the training rows when missing), as draws
# or as the posterior mean with a credible interval.
sd_prediction <- function(object, newdata, interval, level, summary, keep) {
  if (is_binary_fit(object)) {
    stop("type = \"sd\" is for Gaussian fits; a binomial fit's latent error sd is fixed at 1",
         call. = FALSE)
  }
  if (interval == "prediction") {
    stop("interval = \"prediction\" is for new outcomes; type = \"sd\" takes \"credible\" ",
         "or \"none\"", call. = FALSE)
  }
  sd <- error_sd_draws_at(object, newdata, keep)
  if (!summary) return(structure(sd, chain = select_draws(draw_chain_index(object), keep)))
  fit <- colMeans(sd)
  if (interval == "none") return(fit)
  probs <- c((1 - level) / 2, (1 + level) / 2)
  band <- apply(sd, 2L, stats::quantile, probs = probs, names = FALSE, na.rm = TRUE)
  band[, is.na(fit)] <- NA_real_
  cbind(fit = fit, lwr = band[1L, ], upr = band[2L, ])
}

# The error sd at a few monitored training rows, per kept draw of chain ch, named
# sd[row]; NULL for a fit with one error variance.
variance_monitor <- function(object, k) {
  if (!is_variance_fit(object)) return(NULL)
  ch <- object$chains[[k]]
  rows <- ch$monitor$point_rows
  rows <- rows[unique(round(seq(1, length(rows), length.out = min(4L, length(rows)))))]
  keep <- saved_iterations(object$settings)
  log_s <- variance_log_draws(object, object$modifier_frame[rows, , drop = FALSE],
                              chains = k)
  out <- ch$sigma[keep] * sigma_scale(object) * exp(0.5 * log_s)
  colnames(out) <- paste0("sd[", rownames(object$modifier_frame)[rows], "]")
  out
}

# Shares of the variance trees' splits per modifier, averaged over the kept draws of all
# chains (named by modifier, in the sampler's order).
variance_split_shares <- function(object) {
  keep <- saved_iterations(object$settings)
  counts <- Reduce(`+`, lapply(object$chains, function(ch) {
    colSums(ch$variance_count[keep, , drop = FALSE])
  }))
  enc <- object$modifier_encoding
  names(counts) <- c(enc$cont$names, enc$cat$names)
  if (sum(counts) > 0) counts / sum(counts) else counts
}

# The per-row error sd for outcome draws at the rows of zframe: NULL (one sd per draw) for a
# fit with one error variance.
row_error_sd <- function(object, zframe, keep = NULL) {
  if (!is_variance_fit(object)) return(NULL)
  error_sd_draws_at(object, keep = keep, zframe = zframe)
}

# What plot.tarvel() passes for the error sd's panel in place of a covariate.
error_sd_panel <- structure("error sd", class = "error_sd_panel")

# The modifier of plot(fit, type = "sd") when none is given: the variance trees' most used
# one (the first modifier for a fit with one error variance).
sd_plot_modifier <- function(object) {
  if (!is_variance_fit(object)) return(object$modifier_encoding$names[1L])
  share <- variance_split_shares(object)
  if (sum(share) > 0) names(share)[which.max(share)] else object$settings$variance$vars[1L]
}

# Residuals over each observation's posterior mean error sd (Gaussian) or the binomial sd.
pearson_residuals <- function(object) {
  if (is_binary_fit(object)) {
    p <- object$fitted.values
    return(object$residuals / sqrt(p * (1 - p)))
  }
  sd <- colMeans(error_sd_draws_at(object, keep = weighted_draw_index(object)))
  if (!is.null(object$weights)) sd <- sd / sqrt(object$weights)
  object$residuals / sd
}

# For print(): where the error sd is sigma at the variance trees' centre, the range of the
# posterior mean error sd over the training observations.
variance_note <- function(object, digits) {
  if (!is_variance_fit(object)) return("")
  sd <- range(colMeans(error_sd_draws_at(object, keep = weighted_draw_index(object))))
  paste0(" where s(w) = 1; over the observations from ", format(sd[1L], digits = digits),
         " to ", format(sd[2L], digits = digits), " (variance ", object$settings$variance$formula,
         ")")
}

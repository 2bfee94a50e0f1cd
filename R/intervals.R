# Predictions as draws or summaries: the regression function or the coefficients at new
# modifiers, and new outcomes, which add the error of every draw (with compound symmetry,
# given the residuals of a subject seen in the fit): as draws, or as exact quantiles of
# their posterior predictive distribution.

# Draws (summary = FALSE) or summaries of predictions at the rows of zframe (and x).
# Summaries are made a block of rows at a time so that memory stays bounded.
# `new` holds the modifier frame, the design and the offset of the rows (see
# prediction_data()); rows marked unusable there, or with missing values, give NA.
prediction_output <- function(object, new, type, interval, level, summary, groups,
                              inverse_link = NULL, keep = NULL, trees = NULL) {
  if (is.null(trees)) trees <- read_trees(object, keep)
  zframe <- new$zframe
  x <- if (type == "response") new$x
  offset <- if (type == "response") new$offset
  ok <- stats::complete.cases(zframe) & !(new$unusable %||% FALSE)
  if (!is.null(x)) ok <- ok & stats::complete.cases(x) & !is.na(offset %||% 0)
  at <- function(rows) {
    out <- draws_at(object, zframe[rows, , drop = FALSE],
                    if (!is.null(x)) x[rows, , drop = FALSE], ok[rows], type, offset[rows],
                    keep, trees)
    if (interval == "prediction") {
      rows_groups <- list(group = groups$group[rows], seen = groups$seen)
      sd <- row_error_sd(object, zframe[rows, , drop = FALSE], keep)
      if (summary) {
        m <- outcome_moments(object, out, rows_groups, keep, trees, sd = sd)
        return(outcome_intervals(m, level, trees$threads %||% 1L))
      }
      out <- outcome_draws(object, out, rows_groups, keep, trees, sd = sd)
    }
    if (!is.null(inverse_link)) out[] <- inverse_link(out)
    out
  }
  if (!summary) {
    out <- at(seq_len(nrow(zframe)))
    attr(out, "centre") <- NULL
    return(structure(out, chain = select_draws(draw_chain_index(object), keep)))
  }
  n <- nrow(zframe)
  # With several threads, enough rows per block to keep each busy (the routine hands out
  # 128 rows at a time).
  threads <- trees$threads %||% 1L
  size <- block_rows(draw_count(object, keep), length(coef_names(object)),
                     if (threads > 1L) 256L * threads else 2L)
  summarise <- if (interval == "prediction") at else {
    function(rows) summarise_predictions(at(rows), type, interval, level)
  }
  parts <- lapply(split(seq_len(n), (seq_len(n) - 1L) %/% size), summarise)
  bind_rows_of(parts)
}

# Coefficient draws at the rows marked ok (NA elsewhere), and for type "response" the
# regression function plus the offset (NULL: none).
draws_at <- function(object, zframe, x, ok, type, offset = NULL, keep = NULL, trees = NULL) {
  S <- draw_count(object, keep)
  if (all(ok)) {
    beta <- coefficient_draws(object, zframe, keep, trees)
  } else {
    beta <- array(NA_real_, c(S, nrow(zframe), length(coef_names(object))))
    if (any(ok)) {
      beta[, ok, ] <- coefficient_draws(object, zframe[ok, , drop = FALSE], keep, trees)
    }
  }
  dimnames(beta) <- list(NULL, NULL, coef_names(object))
  if (type == "coefficients") beta else response_draws(beta, x, offset)
}

# Binds summaries of consecutive blocks of rows: vectors, matrices or arrays whose first
# dimension is the rows.
bind_rows_of <- function(parts) {
  if (length(parts) == 1L) return(parts[[1L]])
  first <- parts[[1L]]
  if (is.null(dim(first))) return(unlist(parts, use.names = FALSE))
  if (length(dim(first)) == 2L) return(do.call(rbind, parts))
  d <- dim(first)
  rows <- vapply(parts, function(a) dim(a)[1L], 1L)
  out <- array(NA_real_, c(sum(rows), d[-1L]), c(list(NULL), dimnames(first)[-1L]))
  at <- 0L
  for (k in seq_along(parts)) {
    out[at + seq_len(rows[k]), , ] <- parts[[k]]
    at <- at + rows[k]
  }
  out
}

#' @importFrom stats sigma
#' @rdname tarvel-methods
#' @export
sigma.tarvel <- function(object, ...) {
  check_dots_used("sigma", sigma.tarvel, ..., allowed = "use.fallback")
  check_fit(object)
  mean(combined_draws(object, error_sd_draws(object)))
}

# The subject of every row to predict, as a group index with the number of the subject's
# training observations (0 for a new subject): a list of `group` (one per row) and
# `seen` (per group, the subject's level in the fit or NA).
outcome_groups <- function(object, newdata, subject, n) {
  if (object$errors != "compound") return(list(group = seq_len(n), seen = rep(NA, n)))
  if (is.null(subject)) {
    # The subject column the fit was given (its evaluated value); fits made before it was
    # recorded name it in their call.
    column <- if (!is.null(object$fit_checksum)) object$subject_column else object$call$subject
    subject <- if (is.null(newdata)) {
      as.character(object$subject)
    } else if (is.character(column) && length(column) == 1L && column %in% names(newdata)) {
      newdata[[column]]
    }
  }
  if (is.null(subject)) subject <- rep(NA, n)
  if (length(subject) != n || !is.null(dim(subject))) {
    stop("subject must have one entry per row of newdata (got ", length(subject),
         " for ", n, " rows)", call. = FALSE)
  }
  label <- as.character(subject)
  key <- unique(label[!is.na(label)])
  group <- match(label, key)
  # Rows without a subject are new subjects of their own.
  alone <- is.na(group)
  group[alone] <- length(key) + seq_len(sum(alone))
  list(group = group, seen = c(match(key, levels(object$subject)), rep(NA, sum(alone))))
}

# The distribution of new outcomes given every draw: normal, with the draw's regression
# function as mean, or with compound symmetry (correlation rho, error sd sigma) the mean
# and variance given the training residuals r of the row's subject. For a subject with n
# training residuals the new errors are, given r, normal with mean
# rho * sum(r) / (1 - rho + n rho), variance sigma^2 (1 - rho) for each and a shared
# part of variance sigma^2 rho (1 - rho) / (1 - rho + n rho); a new subject (n = 0) has
# the shared part rho sigma^2. Independent errors are the case rho = 0.
# A list of draws x rows matrices `centre` (the conditional means) and `within` (the sd of
# each row's own part), draws x groups `shared` (the sd of the part shared by the rows of a
# group, NULL without compound symmetry) and `group`, the column of `shared` of every row.
# `sd`: the error sd of every draw (a vector) or of every draw and row (a matrix); NULL
# looks it up with new_error_sd().
outcome_moments <- function(object, mu, groups, keep = NULL, trees = NULL, threads = NULL,
                            sd = NULL) {
  sd <- sd %||% new_error_sd(object, ncol(mu), keep)
  if (is.null(dim(sd))) sd <- matrix(rep(sd, ncol(mu)), nrow(mu), ncol(mu))
  if (object$errors != "compound") return(list(centre = mu, within = sd))
  sigma <- select_draws(error_sd_draws(object), keep)
  rho <- select_draws(trace_draws(object, "rho"), keep)
  group <- groups$group
  used <- sort(unique(group))
  n_seen <- residual_counts(object, groups$seen[used])
  resid_sum <- residual_sums(object, groups$seen[used], keep, trees, threads)
  shrink <- 1 - rho + outer(rho, n_seen)
  shift <- rho * resid_sum / shrink
  k <- match(group, used)
  list(centre = mu + shift[, k, drop = FALSE], within = sd * sqrt(1 - rho),
       shared = sigma * sqrt(rho * (1 - rho) / shrink), group = k)
}

# Draws x rows matrix of the error sd of a new outcome at each of `n` rows under every
# draw `keep` selects, for a fit with one error variance: the draw's error sd for every
# row (that of an observation of weight 1). Fits with a variance model pass each row's
# sd from row_error_sd() instead.
new_error_sd <- function(object, n, keep = NULL) {
  sigma <- select_draws(error_sd_draws(object), keep)
  matrix(rep(sigma, n), length(sigma), n)
}

# Draws of new outcomes: to every draw of the regression function its error (see
# outcome_moments()), drawn with R's random numbers. The attribute "centre" holds the
# draws of the outcomes' conditional means.
outcome_draws <- function(object, mu, groups, keep = NULL, trees = NULL, threads = NULL,
                          sd = NULL) {
  S <- nrow(mu)
  n_rows <- ncol(mu)
  z <- matrix(stats::rnorm(S * n_rows), S, n_rows)
  m <- outcome_moments(object, mu, groups, keep, trees, threads, sd)
  out <- m$centre + m$within * z
  if (!is.null(m$shared)) {
    u <- matrix(stats::rnorm(S * ncol(m$shared)), S, ncol(m$shared))
    out <- out + (m$shared * u)[, m$group, drop = FALSE]
  }
  structure(out, centre = m$centre)
}

# Point predictions and prediction intervals of new outcomes, the same on every call: the
# posterior mean of the conditional means, and the exact equal-tailed quantiles of the
# posterior predictive distribution, per row the mixture over the draws of the normals of
# outcome_moments() (the shared and own parts of a row's error add their variances).
outcome_intervals <- function(m, level, threads = 1L) {
  sd <- if (is.null(m$shared)) {
    m$within
  } else {
    sqrt(m$within^2 + m$shared[, m$group, drop = FALSE]^2)
  }
  probs <- c((1 - level) / 2, (1 + level) / 2)
  centre <- m$centre
  storage.mode(centre) <- "double"
  storage.mode(sd) <- "double"
  q <- .Call("_Quorvane_mixture_quantiles", centre, sd, probs, threads, PACKAGE = "Quorvane")
  q[is.nan(q)] <- NA_real_
  cbind(fit = colMeans(centre), lwr = q[, 1L], upr = q[, 2L])
}

# Training observations of each subject (NA: a new subject, none).
residual_counts <- function(object, seen) {
  counts <- tabulate(as.integer(object$subject), nlevels(object$subject))
  ifelse(is.na(seen), 0, counts[seen])
}

# Draws x subjects matrix of the sums of the training residuals of each subject (0 for a
# new subject), from the regression function of every draw at its training observations.
# `trees` as read by read_trees(), or NULL to read them (on `threads` threads).
residual_sums <- function(object, seen, keep = NULL, trees = NULL, threads = NULL) {
  out <- matrix(0, draw_count(object, keep), length(seen))
  known <- which(!is.na(seen))
  if (!length(known)) return(out)
  rows <- which(as.integer(object$subject) %in% seen[known])
  if (is.null(trees)) trees <- read_trees(object, keep, threads)
  beta <- coefficient_draws(object, object$modifier_frame[rows, , drop = FALSE], keep, trees)
  resid <- -response_draws(beta, object$x[rows, , drop = FALSE], object$offset[rows]) +
    rep(object$y[rows], each = nrow(out))
  # With precision weights the errors times sqrt(w) share the correlation; a new outcome
  # is one of weight 1.
  if (!is.null(object$weights)) resid <- sweep(resid, 2L, sqrt(object$weights[rows]), "*")
  sums <- t(rowsum(t(resid), as.integer(object$subject)[rows]))
  out[, known] <- sums[, match(seen[known], as.integer(colnames(sums))), drop = FALSE]
  out
}

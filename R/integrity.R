# The checksum of everything prediction (and the summaries) read from a fit besides the
# trees, whose own checksum is tree_checksum: the modifier encoding, the scaling, the
# settings, the formulas and factor levels, the training data and the error draws. A fit
# edited after it was made (or damaged) would otherwise give other numbers, or NA, without
# a message. Fits made before this checksum existed have none and are used as before.

# The parts the checksum covers, by name (formulas and terms without their environments,
# which are not part of the model and change with the session).
fit_checksum_parts <- function(object) {
  strip <- function(f) {
    if (!is.null(f)) attr(f, ".Environment") <- NULL
    f
  }
  parts <- list(
    trees = unname(object$tree_checksum),
    chains = length(object$chains),
    error_draws = lapply(object$chains, function(ch) list(ch$sigma, ch$rho)),
    settings = object$settings,
    modifier_encoding = object$modifier_encoding,
    scaling = object$scaling,
    formula = strip(object$formula),
    modifiers = strip(object$modifiers),
    terms = strip(object$terms),
    xlevels = object$xlevels,
    contrasts = object$contrasts,
    columns = object$columns,
    errors = object$errors,
    subject = object$subject,
    subject_column = object$subject_column,
    data = list(y = object$y, x = object$x, offset = object$offset,
                weights = object$weights),
    modifier_frame = object$modifier_frame,
    coefficient_names = colnames(object$coefficients),
    family = object$family)
  # Weights of chains combined by stacking (a pooled fit has none, as fits made before
  # chains could be combined).
  if (!is.null(object$chain_weights)) parts$chain_weights <- object$chain_weights
  parts
}

fit_checksums <- function(object) {
  vapply(fit_checksum_parts(object), digest::digest, character(1), algo = "xxhash64")
}

# Records the checksum in a finished fit.
seal_fit <- function(object) {
  object$fit_checksum <- fit_checksums(object)
  object
}

# Refuses a fit whose parts no longer match their recorded checksum (naming the parts),
# and a fit whose settings disagree with what its chains hold (also one made before the
# checksum existed).
check_fit <- function(object) {
  if (!inherits(object, "tarvel") || !is.list(object$chains) || !length(object$chains)) {
    stop("not a fit made by tarvel(): it has no chains", call. = FALSE)
  }
  recorded <- object$fit_checksum
  if (!is.null(recorded)) {
    now <- fit_checksums(object)
    parts <- union(names(recorded), names(now))
    changed <- parts[is.na(now[parts]) | is.na(recorded[parts]) |
                       now[parts] != recorded[parts]]
    if (length(changed)) {
      stop("the fit's ", quote_names(changed), " no longer match", if (length(changed) == 1L) "es",
           " the checksum recorded when the fit was made; the fit has been altered and ",
           "cannot be used. Refit the model (update(fit) refits it)", call. = FALSE)
    }
  }
  check_fit_structure(object)
  invisible(object)
}

# The settings every method relies on must agree with the chains: the kept draws of each
# chain and the length of its traces.
check_fit_structure <- function(object) {
  s <- object$settings
  ok_count <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v >= 0
  if (!ok_count(s$draws) || !ok_count(s$burn) || !ok_count(s$thin) || s$draws < 1 ||
      s$thin < 1 || !ok_count(s$trees) || s$trees < 1) {
    stop("the fit's settings (draws, burn, thin, trees) are damaged; refit the model",
         call. = FALSE)
  }
  iterations <- s$burn + (s$draws - 1) * s$thin + 1
  for (k in seq_along(object$chains)) {
    ch <- object$chains[[k]]
    if (length(ch$trees) != s$draws || length(ch$sigma) != iterations) {
      stop("the fit's settings say ", s$draws, " draws (burn ", s$burn, ", thin ", s$thin,
           ") per chain, but chain ", k, " holds ", length(ch$trees), " draws and ",
           length(ch$sigma), " iterations: the fit has been altered; refit the model",
           call. = FALSE)
    }
  }
  invisible(object)
}

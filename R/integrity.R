# The checksum of a fit: every element of the fit and of each of its chains has its own, so
# that a refusal names what changed. Methods read nearly every part (coefficients, fitted
# values, traces, monitored draws, linear trends, settings, threads, the call update()
# refits), and a fit edited after it was made (or damaged) would otherwise give other
# numbers, or NA, without a message. The rule is structural: everything is covered except
# the elements listed here, so an element added to fits later is covered as well; one
# added to a fit after it was made counts as an alteration. Left out are the checksum
# itself, each chain's tree strings, whose own checksum (tree_checksum, a covered element)
# is verified where they are read (read_trees()), and each chain's running time, which no
# method reads (so that fits made with the same seed have the same checksum).
# Environments (of formulas, terms and functions) count only as environments: they belong
# to the session, not to the model. Fits made before this checksum existed have none and
# are used as before; fits made with the earlier checksum of named parts are checked as
# they were made (legacy_fit_checksums()).
unchecked_fit_elements <- "fit_checksum"
unchecked_chain_elements <- c("trees", "seconds")

fit_checksum_tag <- "fnv64:"

object_checksum <- function(x) {
  paste0(fit_checksum_tag, .Call("_Quorvane_object_checksum", x, PACKAGE = "Quorvane"))
}

# One checksum per element of the fit ("coefficients", "call", ...) and per element of
# each chain ("chains[[2]]$tau"), and one of the chains' shape ("chains").
fit_checksums <- function(object) {
  object <- unclass(object)
  top <- setdiff(names(object), c(unchecked_fit_elements, "chains"))
  sums <- vapply(object[top], object_checksum, character(1))
  chains <- object$chains
  per_chain <- lapply(seq_along(chains), function(k) {
    ch <- chains[[k]]
    if (!is.list(ch)) return(stats::setNames(object_checksum(ch), paste0("chains[[", k, "]]")))
    parts <- setdiff(names(ch), unchecked_chain_elements)
    stats::setNames(vapply(ch[parts], object_checksum, character(1)),
                    paste0("chains[[", k, "]]$", parts))
  })
  # The chains' shape: their number, and the attributes (element names first) of the list
  # of chains and of every chain.
  shape <- object_checksum(list(attributes(chains), lapply(chains, function(ch) {
    if (is.list(ch)) attributes(ch) else ch
  })))
  c(sums, chains = shape, unlist(per_chain))
}

# The checksum of fits made before every element was covered: digests of the parts
# prediction and the summaries then read (formulas and terms without their environments).
legacy_fit_checksum_parts <- function(object) {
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

legacy_fit_checksums <- function(object) {
  vapply(legacy_fit_checksum_parts(object), digest::digest, character(1), algo = "xxhash64")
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
    current <- isTRUE(all(startsWith(as.character(recorded), fit_checksum_tag)))
    now <- if (current) fit_checksums(object) else legacy_fit_checksums(object)
    parts <- union(names(recorded), names(now))
    changed <- parts[is.na(now[parts]) | is.na(recorded[parts]) |
                       now[parts] != recorded[parts]]
    if (length(changed)) {
      shown <- quote_names(utils::head(changed, 6))
      if (length(changed) > 6L) shown <- paste0(shown, " and ", length(changed) - 6L, " more")
      stop("the fit's ", shown, " no longer match", if (length(changed) == 1L) "es",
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

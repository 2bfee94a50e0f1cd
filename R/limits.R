# Limits checked before a fit starts, so that an absurd size fails at once with a message
# saying why instead of hanging or failing deep inside the sampler, and the checksum that
# ties a fit to the trees it stored.

# Bytes a stored tree string takes in R at the least: the string's header and a few short
# lines of text.
tree_string_bytes <- 100

# Estimated memory (bytes) of a fit: per chain the traces of every iteration (error sd,
# correlation, shrinkage scales, split counts and splitting probabilities), the kept
# draws of the coefficients and fitted values, and the tree strings of every kept draw,
# plus one chain's more for the copy a chain's results make on their way into R (the
# native fit routines count a chain's results twice for it, so a fit this estimate lets
# through is never refused by them with their own argument names); once, the sampler's
# own state (every tree routes every observation).
fit_memory <- function(settings, N, p, R) {
  settings[] <- lapply(settings, function(v) if (is.integer(v)) as.double(v) else v)
  iterations <- settings$burn + (settings$draws - 1) * settings$thin + 1
  traces <- 8 * iterations * (4 + p + 2 * R * p)
  kept <- if (settings$keep_draws) 8 * settings$draws * N * (p + 1) else 0
  trees <- settings$draws * p * settings$trees * tree_string_bytes
  working <- p * settings$trees * (4 * N + 200)
  (settings$chains + 1) * (traces + kept + trees + 8 * settings$draws * p) + working
}

# Memory the fit may use: the option quorvane.memory_limit (bytes) when set, else the
# memory the system reports available (Linux), else no limit.
memory_limit <- function() {
  limit <- getOption("quorvane.memory_limit")
  if (!is.null(limit)) return(as.double(limit))
  info <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character())
  avail <- grep("^MemAvailable:", info, value = TRUE)
  if (length(avail) != 1L) return(Inf)
  1024 * as.double(gsub("[^0-9]", "", avail))
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  k <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1000))))
  paste(format(signif(bytes / 1000^k, 3)), units[k + 1])
}

# The number of iterations of a chain, refused when it does not fit in an integer.
check_iterations <- function(settings) {
  iterations <- settings$burn + (settings$draws - 1) * settings$thin + 1
  if (iterations > .Machine$integer.max) {
    stop("burn + (draws - 1) * thin + 1 = ", format(iterations, big.mark = ","),
         " iterations exceed the largest possible count (",
         format(.Machine$integer.max, big.mark = ","), ")", call. = FALSE)
  }
  iterations
}

# Refuses fits whose results would not fit in memory.
check_fit_size <- function(settings, N, p, R) {
  need <- fit_memory(settings, N, p, R)
  limit <- memory_limit()
  if (need > limit) {
    stop("this fit would need about ", format_bytes(need), " of memory for its results ",
         "(", settings$chains, " chain", if (settings$chains > 1L) "s", " of ",
         settings$burn, " + ", settings$draws, " x ", settings$thin, " iterations, ",
         settings$trees, " trees per coefficient, ", p, " coefficient",
         if (p > 1L) "s", ", ", N, " observations), more than the ", format_bytes(limit),
         " available; use fewer trees, draws, burn, thin or chains",
         if (settings$keep_draws) ", or keep_draws = FALSE", call. = FALSE)
  }
  invisible(need)
}

# Sampling a split that follows a level graph draws random spanning trees, whose cost
# grows with the square of the number of levels or faster: beyond this many levels a fit
# would take hours.
max_graph_levels <- 500L

check_graph_sizes <- function(enc) {
  has_graph <- !vapply(enc$cat$graphs, is.null, logical(1))
  big <- has_graph & lengths(enc$cat$levels) > max_graph_levels
  if (any(big)) {
    stop("graphs: modifier ", quote_names(enc$cat$names[big]), " has ",
         paste(lengths(enc$cat$levels)[big], collapse = ", "), " levels; splits along a ",
         "level graph are supported for at most ", max_graph_levels, " levels (their ",
         "cost grows with the square of the number of levels). Merge levels, or leave ",
         "the graph out", call. = FALSE)
  }
}

# Checksum of every tree string of a fit, one per chain, computed natively over the
# strings (serialising them for a general-purpose digest took seconds per fit). The tag
# tells these from the digests of fits made before, which are still checked as they were
# made.
tree_checksum_tag <- "fnv64:"
tree_checksums <- function(chains) {
  vapply(chains, function(ch) {
    paste0(tree_checksum_tag, .Call("_Quorvane_tree_checksum", ch$trees, PACKAGE = "Quorvane"))
  }, character(1))
}
legacy_tree_checksums <- function(chains) {
  vapply(chains, function(ch) digest::digest(ch$trees, algo = "xxhash64"), character(1))
}

# Stored trees are read back for every prediction; an altered string would give other
# numbers (or NaN) without any other sign, so a fit whose trees no longer match the
# checksums recorded when it was made is refused.
# Returns the trees' current checksums (tree_checksums()), which identify them for the
# cache of read trees.
check_tree_checksum <- function(object) {
  recorded <- object$tree_checksum
  fresh <- tree_checksums(object$chains)
  if (is.null(recorded)) return(invisible(fresh))
  current <- all(startsWith(as.character(recorded), tree_checksum_tag))
  now <- if (current) fresh else legacy_tree_checksums(object$chains)
  if (!identical(unname(now), unname(recorded))) {
    which_trees <- if (length(now) == length(recorded)) {
      paste0("of chain ", paste(which(now != recorded), collapse = ", "))
    } else {
      paste0("(", length(now), " chains where the fit made ", length(recorded), ")")
    }
    stop("the stored trees ", which_trees, " no longer match the checksum recorded when ",
         "the fit was made; the fit has been altered and cannot be used for prediction",
         call. = FALSE)
  }
  invisible(fresh)
}

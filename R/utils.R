# Small helpers shared by the fitting function and its methods: argument checks whose
# messages name the argument and the offending value, and quoting of names in messages.

quote_names <- function(x) paste0("'", x, "'", collapse = ", ")

show_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (length(x) != 1L) return(paste0("an object of length ", length(x)))
  if (is.character(x)) return(paste0("\"", x, "\""))
  format(x)
}

check_whole <- function(x, name, min) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == round(x) && x >= min
  if (!ok) {
    stop(name, " must be a single whole number >= ", min, ", not ", show_value(x),
         call. = FALSE)
  }
  if (x > .Machine$integer.max) {
    stop(name, " = ", show_value(x), " is too large: it must be at most ",
         .Machine$integer.max, call. = FALSE)
  }
  as.integer(x)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop(name, " must be TRUE or FALSE, not ", show_value(x), call. = FALSE)
  }
  x
}

check_positive <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0) {
    stop(name, " must be a single positive number, not ", show_value(x), call. = FALSE)
  }
  as.double(x)
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 ||
      level >= 1) {
    stop("level must be a single number between 0 and 1, not ", show_value(level),
         call. = FALSE)
  }
  level
}

# Picks one coefficient (covariate) or modifier by name or position.
match_one <- function(x, choices, what) {
  if (is.numeric(x) && length(x) == 1L && x == round(x) && x >= 1 && x <= length(choices)) {
    return(choices[x])
  }
  if (is.character(x) && length(x) == 1L && x %in% choices) return(x)
  stop(what, " must be one of ", quote_names(choices), ", not ", show_value(x), call. = FALSE)
}

# Number of kept draws over all chains and the chain each belongs to.
draw_chain_index <- function(object) {
  rep(seq_along(object$chains), each = object$settings$draws)
}

# The draws a prediction uses: NULL for all of them, else the indices (among the draws of
# all chains, stacked chain after chain) of `ndraws` evenly spaced ones, the first and the
# last always among them. A fit whose chains are combined with weights uses its weighted
# draws (weighted_draw_index()), and `ndraws` evenly spaced ones among those.
draw_subset <- function(object, ndraws) {
  combined <- weighted_draw_index(object)
  if (is.null(ndraws)) return(combined)
  S <- total_draws(object)
  k <- check_draw_number(ndraws, S, "ndraws")
  picked <- as.integer(round(seq(1, S, length.out = k)))
  if (is.null(combined)) picked else combined[picked]
}

# A number of draws out of the S of a fit: a whole number from 1 to S.
check_draw_number <- function(k, S, name) {
  k <- check_whole(k, name, 1)
  if (k > S) {
    stop(name, " = ", k, " is more than the ", S, " draws of the fit", call. = FALSE)
  }
  k
}

# Number of draws a prediction uses.
draw_count <- function(object, keep) if (is.null(keep)) total_draws(object) else length(keep)

# Draws of a per-draw vector (or the rows of a draws x ... matrix) that `keep` selects.
select_draws <- function(v, keep) {
  if (is.null(keep)) return(v)
  if (is.null(dim(v))) v[keep] else v[keep, , drop = FALSE]
}

# Saved iterations inside the per-iteration traces (which include the warm-up).
saved_iterations <- function(settings) {
  settings$burn + 1L + (seq_len(settings$draws) - 1L) * settings$thin
}

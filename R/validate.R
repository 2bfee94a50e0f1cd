# Checks of the inputs of tarvel() that are not about one argument's type alone: rows of
# the data, sizes of the fit, the spread of the weights and of single values, and the
# normalisation of the weights. Each refusal names the argument and what to do.

# Largest values of the size arguments. Beyond them a fit would run for days (or could
# not be stored) on any machine, so they are refused before anything is computed; the
# memory check (check_fit_size) then refuses what does not fit in memory.
size_limits <- c(trees = 10000, draws = 1e7, burn = 1e8, thin = 1e5, chains = 1000,
                 warm_start = 1000, tree_updates = 100, iterations = 1e8)

size_advice <- c(
  trees = "200 trees per coefficient are plenty for most data",
  draws = "a few thousand draws per chain describe a posterior well",
  burn = "use a longer warm-up only when the convergence check asks for it",
  thin = "thinning beyond a few hundred only discards work",
  chains = "4 chains suffice for the convergence checks",
  warm_start = "each sweep costs about 20 iterations; 10 sweeps are a long warm start",
  tree_updates = paste("three updates per tree and iteration already take about twice the",
                       "time of one; run more iterations instead"),
  iterations = "use fewer draws, a shorter warm-up or less thinning")

# Refuses a size argument beyond its limit, naming it and the limit.
check_size_limits <- function(settings) {
  values <- list(trees = settings$trees, draws = settings$draws, burn = settings$burn,
                 thin = settings$thin, chains = settings$chains,
                 warm_start = settings$warm_start %||% 0L,
                 tree_updates = settings$tree_updates %||% 1L)
  # The default number of trees is known once the data are (and is within the limit).
  values <- Filter(Negate(is.null), values)
  for (name in names(values)) {
    if (as.double(values[[name]]) > size_limits[[name]]) {
      stop(name, " = ", format(values[[name]], big.mark = ",", scientific = FALSE),
           " is more than the ",
           format(size_limits[[name]], big.mark = ",", scientific = FALSE),
           " supported; ", size_advice[[name]], call. = FALSE)
    }
  }
  iterations <- as.double(settings$burn) + (settings$draws - 1) * as.double(settings$thin) + 1
  if (iterations > size_limits[["iterations"]]) {
    stop("burn + (draws - 1) * thin + 1 = ",
         format(iterations, big.mark = ",", scientific = FALSE),
         " iterations per chain is more than the ",
         format(size_limits[["iterations"]], big.mark = ",", scientific = FALSE),
         " supported; ", size_advice[["iterations"]], call. = FALSE)
  }
  invisible(settings)
}

# data must have rows; after `subset`, some must be left.
check_data_rows <- function(data, rows = NULL) {
  if (is.null(rows) && nrow(data) == 0L) {
    stop("data has no rows; tarvel() needs a data frame with at least two rows",
         call. = FALSE)
  }
  if (!is.null(rows) && length(rows) == 0L) {
    stop("subset selects none of the ", nrow(data), " rows of data; give a subset that ",
         "keeps at least two rows", call. = FALSE)
  }
}

# A subject is a column name or an atomic vector (numbers, strings, a factor).
check_subject_argument <- function(subject) {
  if (is.null(subject)) return(invisible())
  if (!is.atomic(subject)) {
    stop("subject must be a column name of data or a vector (numbers, strings or a ",
         "factor) with one entry per row of data, not ", class(subject)[1],
         if (is.list(subject)) "; turn a list into a vector with unlist()", call. = FALSE)
  }
  invisible()
}

# The name of the subject column when `subject` named one (the evaluated value, not the
# call), else NULL: prediction looks for that column in new data.
subject_column_name <- function(subject, data) {
  if (is.character(subject) && length(subject) == 1L && nrow(data) != 1L &&
      subject %in% names(data)) {
    return(subject)
  }
  NULL
}

# Precision weights enter the sampler divided by their median, so that weights that are
# all equal (whatever their size) give the fit of unit weights, and tiny or huge weights
# keep the standardised scale on which the priors are set (the median rather than the
# mean, so that a few very large weights do not push the typical observation's weight,
# and the scale of its error, towards zero). The error sd the sampler draws is then that
# of an observation of median weight; the reported one, of an observation of weight 1,
# is sqrt(median weight) times it (sigma_scale()).
normalise_weights <- function(weights) {
  if (is.null(weights)) return(NULL)
  m <- stats::median(weights)
  list(weights = weights / m, scale = m)
}

# Weights whose ratio is beyond this are refused: the rows of smallest weight would count
# for nothing next to those of largest, and the sampler's linear algebra breaks down.
max_weight_ratio <- 1e12

check_weight_spread <- function(weights, rows) {
  if (is.null(weights) || !length(weights)) return(invisible())
  hi <- which.max(weights)
  lo <- which.min(weights)
  if (weights[hi] / weights[lo] > max_weight_ratio) {
    stop("weights span more than a factor of ", format(max_weight_ratio), ": row ",
         rows[hi], " of data has weight ", format(weights[hi], digits = 3), ", row ",
         rows[lo], " has ", format(weights[lo], digits = 3), "; a fit cannot weigh ",
         "observations that differently. Check those weights, or drop the rows",
         call. = FALSE)
  }
  invisible()
}

# One value far outside all others makes a variable's scaling (a covariate's sd, a
# modifier's range) so wide that every other value collapses to nearly one number, and
# the fit silently loses the variable's effect on every other row. Extreme: farther from
# the median than this many times the sd of the other values (the 1% farthest left out).
extreme_value_ratio <- 1e4

# The rows (indices into v) whose value is extreme in that sense, or integer(0).
extreme_rows <- function(v) {
  v <- as.numeric(v)
  n <- length(v)
  if (n < 3L) return(integer(0))
  centre <- stats::median(v)
  dist <- abs(v - centre)
  far <- largest_rows(dist, max(1L, floor(n / 100)))
  rest_sd <- safe_sd(v[-far])
  if (!is.finite(rest_sd) || rest_sd <= 0) return(integer(0))
  which(dist / rest_sd > extreme_value_ratio)
}

# The rows of the k largest values of dist, ties broken by row order as by
# order(dist, decreasing = TRUE)[1:k], found by a partial sort instead of a full one.
largest_rows <- function(dist, k) {
  n <- length(dist)
  if (anyNA(dist)) return(order(dist, decreasing = TRUE)[seq_len(k)])
  kth <- sort(dist, partial = n - k + 1L)[n - k + 1L]
  above <- which(dist > kth)
  c(above, which(dist == kth)[seq_len(k - length(above))])
}

# Warns, naming the column and the rows, for every covariate column of the design and
# every continuous modifier with extreme single values.
warn_extreme_values <- function(x, zframe, row_names) {
  check <- function(values, name, what, effect) {
    rows <- extreme_rows(values)
    if (!length(rows)) return(invisible())
    others <- range(values[-rows])
    warning(what, " '", name, "' has ", if (length(rows) > 1L) "extreme values" else
            "an extreme value", " in row ", paste(utils::head(row_names[rows], 5),
            collapse = ", "), if (length(rows) > 5L) ", ...", " of data (",
            paste(format(utils::head(values[rows], 3), digits = 3), collapse = ", "),
            ", while the other values lie in [", format(others[1L], digits = 3), ", ",
            format(others[2L], digits = 3), "]): its scaling makes all other values ",
            "nearly equal, so the fit loses ", effect, ". Check that value, or ",
            "transform or cap the variable", call. = FALSE)
  }
  for (j in seq_len(ncol(x))) {
    v <- x[, j]
    if (all(v == v[1L])) next
    check(v, colnames(x)[j], "covariate", "its effect on the other rows")
  }
  for (name in names(zframe)) {
    v <- zframe[[name]]
    if (is.numeric(v) && is.null(dim(v))) {
      check(v, name, "modifier", "how it modifies the effects of the other rows")
    }
  }
  invisible()
}

# A continuous modifier must span a finite range: its values are mapped to [-1, 1].
check_modifier_ranges <- function(enc) {
  width <- enc$cont$upper - enc$cont$lower
  bad <- !is.finite(width)
  if (any(bad)) {
    k <- which(bad)[1L]
    stop("modifier '", enc$cont$names[k], "' spans more than the largest double (from ",
         format(enc$cont$lower[k], digits = 3), " to ", format(enc$cont$upper[k], digits = 3),
         "); rescale it (or drop the extreme rows)", call. = FALSE)
  }
  invisible()
}

# A method refuses arguments it does not use: a misspelt or unsupported argument (newdata
# where a method takes none, ndraws, level, se.fit) would otherwise vanish into `...` and
# the result would silently be other than what was asked for. `method` names the generic,
# `fun` is the method (its own arguments are listed in the message), `allowed` holds names
# that callers of the generic pass to every method and that this one may ignore.
check_dots_used <- function(method, fun, ..., allowed = character()) {
  n <- ...length()
  if (n == 0L) return(invisible())
  given <- ...names() %||% rep("", n)
  given[is.na(given)] <- ""
  unused <- given[!given %in% allowed | !nzchar(given)]
  if (!length(unused)) return(invisible())
  named <- unused[nzchar(unused)]
  unnamed <- sum(!nzchar(unused))
  what <- c(if (length(named)) paste0("the argument", if (length(named) > 1L) "s", " ",
                                      quote_names(named)),
            if (unnamed) paste0(unnamed, " unnamed argument", if (unnamed > 1L) "s"))
  own <- union(setdiff(names(formals(fun)), "..."), allowed)
  stop(method, "() of a tarvel fit does not use ", paste(what, collapse = " and "),
       "; its arguments are ", quote_names(own), call. = FALSE)
}

# A cut move keeps a tree's size, as does a change move (a quarter of the other updates);
# only grow and prune moves change it. Cut moves may take at most this share of the tree
# updates, leaving 0.75 * (1 - 0.9) = 7.5% of them to grow or prune. Measured on 60 rows
# (100 trees, two updates per tree, three data sets): after 50 iterations the trees held
# 243 splits at 0.9 as at 0 to 0.75 (245-260), but 214 at 0.95 and 98 at 0.99; at 1 none
# ever split. The native fit routine has the same limit.
max_cut_moves <- 0.9

check_cut_moves <- function(x) {
  share <- check_share(x, "cut_moves")
  if (share > max_cut_moves) {
    stop("cut_moves = ", format(share), " leaves too few tree updates for grow and prune ",
         "moves, the only ones that change a tree's size (with ", format(share), ", ",
         format(100 * 0.75 * (1 - share)), "% of updates; at 1 the trees never split): ",
         "cut_moves must be at most ", max_cut_moves, call. = FALSE)
  }
  share
}

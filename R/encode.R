# Encoding of the effect modifiers for the sampler and for prediction.
#
# Continuous modifiers are mapped linearly from their training range to [-1, 1], the
# interval the sampler draws uniform cutpoints from (and that random combinations of
# modifiers assume). Categorical modifiers are coded 0..K-1 in the order of their levels.
# A level graph becomes a two-column matrix of level codes, or three columns when weighted.

is_categorical_modifier <- function(v) is.factor(v) || is.character(v) || is.logical(v)

modifier_levels <- function(v) {
  if (is.factor(v)) return(levels(v))
  if (is.logical(v)) return(c("FALSE", "TRUE"))
  sort(unique(as.character(v[!is.na(v)])))
}

to_unit_range <- function(x, lower, upper) 2 * (x - lower) / (upper - lower) - 1

# Builds the encoding from the training modifier frame (one column per modifier, no
# missing values): names, kinds, ranges, levels; cutpoints and graphs are added later.
modifier_encoding <- function(zframe) {
  bad <- vapply(zframe, function(v) !is.null(dim(v)) && NCOL(v) != 1L, logical(1))
  if (any(bad)) {
    stop("each modifier must be a single column; ", quote_names(names(zframe)[bad]),
         " has several", call. = FALSE)
  }
  is_cat <- vapply(zframe, is_categorical_modifier, logical(1))
  is_num <- vapply(zframe, is.numeric, logical(1))
  odd <- !is_cat & !is_num
  if (any(odd)) {
    stop("modifiers must be numeric, factor, character or logical; ",
         quote_names(names(zframe)[odd]), " is not", call. = FALSE)
  }
  cont <- names(zframe)[!is_cat]
  lower <- vapply(zframe[cont], function(v) min(v), numeric(1))
  upper <- vapply(zframe[cont], function(v) max(v), numeric(1))
  flat <- cont[upper <= lower]
  if (length(flat)) {
    stop("modifier ", quote_names(flat), " is constant in the data and cannot modify ",
         "an effect", call. = FALSE)
  }
  check_modifier_ranges(list(cont = list(names = cont, lower = lower, upper = upper)))
  cat_names <- names(zframe)[is_cat]
  lev <- lapply(zframe[cat_names], modifier_levels)
  single <- cat_names[lengths(lev) < 2L]
  if (length(single)) {
    stop("categorical modifier ", quote_names(single), " needs at least two levels",
         call. = FALSE)
  }
  list(names = names(zframe),
       cont = list(names = cont, lower = lower, upper = upper,
                   unif = rep(TRUE, length(cont)), cutpoints = vector("list", length(cont))),
       cat = list(names = cat_names, levels = lev, graphs = vector("list", length(cat_names))))
}

# Cutpoint sets on the [-1, 1] scale. NULL: uniform cutpoints for every continuous
# modifier. A single whole number n: n evenly spaced cutpoints inside the training range
# of every continuous modifier. A named list: per modifier NULL (uniform), a whole number
# (grid size) or a numeric vector of cutpoints on the data's scale. The ends of the range
# are added to every set so that the sampler, which uses the smallest and largest member
# of a set as bounds, can choose every supplied cutpoint.
add_cutpoints <- function(enc, cutpoints) {
  cont <- enc$cont$names
  if (is.null(cutpoints)) return(enc)
  if (!length(cont)) {
    stop("cutpoints were given but there are no continuous modifiers", call. = FALSE)
  }
  if (is.numeric(cutpoints) && length(cutpoints) == 1L) {
    cutpoints <- stats::setNames(rep(list(cutpoints), length(cont)), cont)
  }
  if (!is.list(cutpoints) || is.null(names(cutpoints)) || any(names(cutpoints) == "")) {
    stop("cutpoints must be NULL, a single whole number or a named list with one entry ",
         "per continuous modifier", call. = FALSE)
  }
  unknown <- setdiff(names(cutpoints), cont)
  if (length(unknown)) {
    stop("cutpoints: ", quote_names(unknown), " is not a continuous modifier (those are ",
         quote_names(cont), ")", call. = FALSE)
  }
  for (name in names(cutpoints)) {
    k <- match(name, cont)
    mapped <- cutpoint_set(cutpoints[[name]], name, enc$cont$lower[k], enc$cont$upper[k])
    if (is.null(mapped)) next
    enc$cont$unif[k] <- FALSE
    enc$cont$cutpoints[[k]] <- sort(unique(c(-1, mapped, 1)))
  }
  enc
}

# Resolves one modifier's cutpoint entry to NULL (uniform) or cutpoints on the [-1, 1]
# scale.
cutpoint_set <- function(value, name, lower, upper) {
  if (is.null(value)) return(NULL)
  where <- paste0("cutpoints$", name)
  if (!is.numeric(value) || any(!is.finite(value))) {
    stop(where, " must be a whole number of grid points or finite numeric cutpoints",
         call. = FALSE)
  }
  n <- if (length(value) == 1L) check_whole(value, where, 1) else length(unique(value))
  if (n > max_cutpoints) {
    stop(where, " asks for ", n, " cutpoints; at most ", max_cutpoints, " per modifier ",
         "are supported (every proposed split copies the admissible ones)", call. = FALSE)
  }
  if (length(value) == 1L) return(seq(-1, 1, length.out = n + 2L)[-c(1L, n + 2L)])
  if (n < 2L) {
    stop(where, " needs at least two distinct cutpoints", call. = FALSE)
  }
  mapped <- to_unit_range(value, lower, upper)
  inside <- mapped > -1 & mapped < 1
  if (!any(inside)) {
    stop(where, ": no cutpoint lies inside the range of modifier '", name, "' in the data (",
         format(lower), " to ", format(upper), "), so it could never split; give cutpoints ",
         "inside the range", call. = FALSE)
  }
  if (!all(inside)) {
    warning(where, ": ", sum(!inside), " of ", length(value), " cutpoints lie outside the ",
            "range of modifier '", name, "' in the data (", format(lower), " to ",
            format(upper), ") and cannot split it", call. = FALSE)
  }
  mapped
}

# Every proposed split on a cutpoint grid copies the cutpoints admissible at its node;
# more than this many per modifier would make each proposal slow.
max_cutpoints <- 10000L

# Reads the graphs argument: a named list with an adjacency matrix (level names as
# dimnames) or a data frame of level-name pairs (optional third column of weights) per
# categorical modifier.
add_graphs <- function(enc, graphs) {
  if (is.null(graphs)) return(enc)
  if (!is.list(graphs) || is.data.frame(graphs) || is.null(names(graphs)) ||
      any(names(graphs) == "")) {
    stop("graphs must be a named list with one entry per categorical modifier",
         call. = FALSE)
  }
  unknown <- setdiff(names(graphs), enc$cat$names)
  if (length(unknown)) {
    stop("graphs: ", quote_names(unknown), " is not a categorical modifier",
         call. = FALSE)
  }
  for (name in names(graphs)) {
    k <- match(name, enc$cat$names)
    enc$cat$graphs[[k]] <- edge_matrix(graphs[[name]], enc$cat$levels[[k]], name)
  }
  enc
}

edge_matrix <- function(g, levels, name) {
  where <- paste0("graphs$", name)
  if (is.matrix(g) && is.numeric(g) || is.matrix(g) && is.logical(g)) {
    edges <- adjacency_edges(g, where)
  } else if (is.data.frame(g) && ncol(g) %in% c(2L, 3L)) {
    edges <- data.frame(from = as.character(g[[1]]), to = as.character(g[[2]]),
                        weight = if (ncol(g) == 3L) g[[3]] else rep(1, nrow(g)),
                        stringsAsFactors = FALSE)
  } else {
    stop(where, " must be a symmetric adjacency matrix with level names as dimnames ",
         "or a data frame of level pairs (two columns, optionally a third of weights)",
         call. = FALSE)
  }
  if (!nrow(edges)) {
    stop(where, " has no edges; a level graph needs at least one edge between levels of '",
         name, "'. Leave '", name, "' out of graphs to split its levels freely",
         call. = FALSE)
  }
  unknown <- setdiff(unique(c(edges$from, edges$to)), levels)
  if (length(unknown)) {
    stop(where, ": unknown level ", quote_names(unknown), " of modifier '", name,
         "' (its levels are ", quote_names(levels), ")", call. = FALSE)
  }
  if (!is.numeric(edges$weight) || any(!is.finite(edges$weight) | edges$weight <= 0)) {
    stop(where, ": edge weights must be positive numbers", call. = FALSE)
  }
  codes <- cbind(match(edges$from, levels) - 1, match(edges$to, levels) - 1)
  if (all(edges$weight == 1)) return(codes)
  cbind(codes, edges$weight)
}

adjacency_edges <- function(g, where) {
  rn <- rownames(g)
  cn <- colnames(g)
  if (nrow(g) != ncol(g) || is.null(rn %||% cn)) {
    stop(where, " must be a square adjacency matrix with the level names as dimnames",
         call. = FALSE)
  }
  nm <- rn %||% cn
  if (!is.null(rn) && !is.null(cn) && !identical(rn, cn)) {
    stop(where, ": row and column names of the adjacency matrix differ", call. = FALSE)
  }
  g[is.na(g)] <- 0
  if (!isSymmetric(unname(g + 0))) stop(where, " must be symmetric", call. = FALSE)
  idx <- which(upper.tri(g) & g != 0, arr.ind = TRUE)
  data.frame(from = nm[idx[, 1]], to = nm[idx[, 2]], weight = as.numeric(g[idx]),
             stringsAsFactors = FALSE)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Encodes a modifier frame for the native routines: a numeric matrix of continuous values
# on the [-1, 1] scale and an integer matrix of level codes, both with one column per
# observation; a 1 x 1 matrix stands for a kind of modifier the model does not have.
encode_modifiers <- function(zframe, enc) {
  cont <- enc$cont$names
  cats <- enc$cat$names
  z_cont <- matrix(0, 1, 1)
  z_cat <- matrix(0L, 1, 1)
  if (length(cont)) {
    vals <- lapply(seq_along(cont), function(k) {
      v <- zframe[[cont[k]]]
      if (!is.numeric(v)) {
        stop("modifier '", cont[k], "' was numeric in the fit but is ", class(v)[1],
             " here", call. = FALSE)
      }
      to_unit_range(as.numeric(v), enc$cont$lower[k], enc$cont$upper[k])
    })
    z_cont <- do.call(rbind, vals)
  }
  if (length(cats)) {
    codes <- lapply(seq_along(cats), function(k) level_codes(zframe[[cats[k]]], cats[k],
                                                             enc$cat$levels[[k]]))
    z_cat <- do.call(rbind, codes)
  }
  list(z_cont = z_cont, z_cat = z_cat)
}

level_codes <- function(v, name, levels) {
  v <- as.character(v)
  code <- match(v, levels)
  new <- unique(v[is.na(code) & !is.na(v)])
  if (length(new)) {
    stop("modifier '", name, "' has level ", quote_names(new), " not seen in the fit ",
         "(its levels are ", quote_names(levels), ")", call. = FALSE)
  }
  storage.mode(code) <- "integer"
  code - 1L
}

# From the user's formula, modifier formula, data and subject to the numbers a fit needs:
# outcome, design matrix, offset, modifier frame and subject codes, with the rows that have
# a missing value handled by na.action.

build_frames <- function(formula, modifiers, data, subject, na.action, weights = NULL,
                         binary = FALSE) {
  check_columns(modifiers, data, "modifier")
  mf <- stats::model.frame(formula, data = data, na.action = stats::na.pass)
  zf <- stats::model.frame(modifiers, data = data, na.action = stats::na.pass)
  subj <- subject_vector(subject, data)
  incomplete <- !stats::complete.cases(mf, zf)
  if (!is.null(subj)) incomplete <- incomplete | is.na(subj)
  if (!is.null(weights)) incomplete <- incomplete | is.na(weights)
  kept <- apply_na_action(incomplete, na.action)
  rows <- kept$rows
  if (length(rows) < 2L) {
    stop("fewer than two usable rows: ", length(rows), " of ", nrow(data),
         " rows are complete in the variables of formula, modifiers and subject",
         call. = FALSE)
  }
  terms <- attr(mf, "terms")
  mf <- mf[rows, , drop = FALSE]
  # A binary outcome is read before unused levels are dropped, so that a refusal can name
  # the levels the rows used leave out.
  if (binary) y_binary <- binary_outcome(stats::model.response(mf), deparse(formula[[2L]]))
  mf[] <- lapply(mf, function(v) if (is.factor(v)) droplevels(v) else v)
  y <- if (binary) y_binary else stats::model.response(mf)
  if (!is.numeric(y) || !is.null(dim(y))) {
    stop("the outcome '", deparse(formula[[2L]]), "' must be a numeric vector, not ",
         class(y)[1], call. = FALSE)
  }
  x <- stats::model.matrix(terms, mf)
  if (ncol(x) == 0L) stop("formula has no covariates", call. = FALSE)
  offset <- model_offset(mf, "data")
  zf <- zf[rows, , drop = FALSE]
  attr(zf, "terms") <- NULL
  numeric_z <- as.matrix(zf[vapply(zf, is.numeric, logical(1))])
  check_finite(cbind(y, x), rows, "the outcome or a covariate")
  if (!is.null(offset)) check_finite(cbind(offset), rows, "the offset")
  check_finite(numeric_z, rows, "a continuous modifier")
  list(y = as.numeric(y), x = x, offset = offset, weights = weights[rows], terms = terms,
       xlevels = stats::.getXlevels(terms, mf), contrasts = attr(x, "contrasts"),
       zframe = zf, subject = if (!is.null(subj)) droplevels(factor(subj[rows])),
       na.action = kept$na.action, n_dropped = nrow(data) - length(rows),
       columns = intersect(c(all.vars(formula), all.vars(modifiers)), names(data)))
}

# Precision weights: NULL, or one positive finite number (or NA) per row of data.
check_weights <- function(weights, data) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || !is.null(dim(weights)) || length(weights) != nrow(data)) {
    stop("weights must be a numeric vector with one entry per row of data (got ",
         class(weights)[1], " of length ", length(weights), " for ", nrow(data), " rows)",
         call. = FALSE)
  }
  bad <- which(!is.na(weights) & !(is.finite(weights) & weights > 0))
  if (length(bad)) {
    stop("weights must be positive and finite; row ", paste(utils::head(bad, 10),
         collapse = ", "), if (length(bad) > 10) ", ...", " of data ",
         if (length(bad) > 1L) "have" else "has", " ", show_value(weights[bad[1L]]),
         if (length(bad) > 1L) " and others", call. = FALSE)
  }
  as.double(weights)
}

# The sum of the offset() terms of a model frame, or NULL without any; a numeric vector
# with one entry per row.
model_offset <- function(mf, where) {
  at <- attr(attr(mf, "terms"), "offset")
  for (k in at) {
    v <- mf[[k]]
    if (!is.numeric(v)) {
      stop("the offset '", names(mf)[k], "' must be numeric, but in ", where, " it is ",
           class(v)[1], "; convert it with as.numeric()", call. = FALSE)
    }
  }
  off <- stats::model.offset(mf)
  if (is.null(off)) return(NULL)
  if (!is.numeric(off) || NROW(off) != nrow(mf) || NCOL(off) != 1L) {
    stop("the offset must be a numeric vector with one entry per row of ", where,
         call. = FALSE)
  }
  as.numeric(off)
}

# `~ .` among the modifiers stands for every column of data that is not the outcome, a
# variable of formula (covariates and offsets), the subject column or a variable of the
# weights.
expand_modifiers <- function(modifiers, formula, data, subject, weight_vars = NULL) {
  if (!"." %in% all.vars(modifiers)) return(modifiers)
  taken <- c(all.vars(formula), weight_vars)
  if (is.character(subject) && length(subject) == 1L) taken <- c(taken, subject)
  rest <- data[setdiff(names(data), taken)]
  if (!ncol(rest)) {
    stop("modifiers = ~ . leaves no columns: every column of data is the outcome, a ",
         "variable of formula or the subject", call. = FALSE)
  }
  labels <- attr(stats::terms(modifiers, data = rest), "term.labels")
  if (!length(labels)) {
    stop("modifiers ", deparse1(modifiers), " leaves no modifiers", call. = FALSE)
  }
  stats::reformulate(labels, env = environment(modifiers))
}

# The rows of data that `subset` (evaluated in data, as in lm) keeps: a logical vector
# (NA counts as FALSE), positive or negative row numbers, or row names.
subset_rows <- function(subset, data) {
  n <- nrow(data)
  if (is.logical(subset)) {
    if (length(subset) != n) {
      stop("subset must be a logical vector with one entry per row of data (got ",
           length(subset), " for ", n, " rows) or row numbers", call. = FALSE)
    }
    return(which(subset & !is.na(subset)))
  }
  if (is.character(subset)) {
    rows <- match(subset, rownames(data))
    if (anyNA(rows)) {
      stop("subset names rows not in data: ", quote_names(utils::head(subset[is.na(rows)], 5)),
           call. = FALSE)
    }
    return(rows)
  }
  if (is.numeric(subset) && !anyNA(subset) && all(subset == round(subset))) {
    if (all(subset <= 0) || all(subset >= 0)) {
      if (any(abs(subset) > n)) {
        stop("subset has row numbers beyond the ", n, " rows of data", call. = FALSE)
      }
      return(seq_len(n)[subset])
    }
  }
  stop("subset must be a logical vector, row numbers (all positive or all negative) or ",
       "row names, not ", show_value(subset), call. = FALSE)
}

# Infinite values would make every fitted value, or the modifier ranges, meaningless.
check_finite <- function(values, rows, what) {
  bad <- rows[rowSums(!is.finite(values)) > 0]
  if (length(bad)) {
    stop(what, " is infinite in row ", paste(utils::head(bad, 10), collapse = ", "),
         if (length(bad) > 10) ", ...", " of data", call. = FALSE)
  }
}

# Every variable of a formula must be a column of data or visible from the formula.
check_columns <- function(f, data, what) {
  vars <- setdiff(all.vars(f), ".")
  env <- environment(f) %||% globalenv()
  absent <- vars[!vars %in% names(data) &
                   !vapply(vars, exists, logical(1), envir = env)]
  if (length(absent)) {
    stop(what, " ", quote_names(absent), " not found in data", call. = FALSE)
  }
}

subject_vector <- function(subject, data) {
  if (is.null(subject)) return(NULL)
  if (is.character(subject) && length(subject) == 1L && nrow(data) != 1L) {
    if (!subject %in% names(data)) {
      stop("subject column '", subject, "' not found in data", call. = FALSE)
    }
    return(data[[subject]])
  }
  if (length(subject) != nrow(data) || !is.null(dim(subject))) {
    stop("subject must be a column name or a vector with one entry per row of data ",
         "(got ", length(subject), " entries for ", nrow(data), " rows)", call. = FALSE)
  }
  subject
}

# Lets na.action decide which rows stay: it sees a one-column frame of row numbers with
# NA where a row is incomplete, as it would see the model frame. It may only drop rows:
# fitted values and residuals are padded back by position, which a reordering or a
# repetition would silently misalign.
apply_na_action <- function(incomplete, na.action) {
  fun <- if (is.character(na.action)) get(na.action, mode = "function") else na.action
  if (!is.function(fun)) stop("na.action must be a function or its name", call. = FALSE)
  probe <- data.frame(row = ifelse(incomplete, NA_integer_, seq_along(incomplete)))
  res <- fun(probe)
  if (!is.data.frame(res) || !is.numeric(res$row)) {
    stop("na.action must return the data frame it is given, less some rows", call. = FALSE)
  }
  if (anyNA(res$row)) {
    stop("na.action must remove the rows with missing values; the sampler cannot ",
         "use them", call. = FALSE)
  }
  if (is.unsorted(res$row, strictly = TRUE)) {
    stop("na.action reordered or repeated rows; it may only remove rows (such as ",
         "na.omit or na.exclude)", call. = FALSE)
  }
  list(rows = res$row, na.action = attr(res, "na.action"))
}

# What prediction needs from new data: the modifier frame, and for the response the
# design and the offset. Every variable the fit took from its data must be a column of
# newdata (never found elsewhere), with the kind of values the fit had; factor levels are
# checked against the fit. Rows with an infinite covariate, offset or modifier are marked
# unusable (their predictions are NA) with a warning naming the column.
prediction_data <- function(object, newdata, type) {
  if (!is.data.frame(newdata)) {
    stop("newdata must be a data frame, not ", class(newdata)[1], call. = FALSE)
  }
  require_columns(newdata, all.vars(object$modifiers), object$columns, "modifier")
  if (type == "response") {
    require_columns(newdata, all.vars(stats::delete.response(object$terms)), object$columns,
                    "covariate")
  }
  zf <- stats::model.frame(object$modifiers, data = newdata, na.action = stats::na.pass)
  attr(zf, "terms") <- NULL
  check_modifier_kinds(zf, object$modifier_encoding)
  out <- list(zframe = zf, x = NULL, offset = NULL)
  unusable <- infinite_rows(zf[vapply(zf, is.numeric, logical(1))], "modifier")
  if (type == "response") {
    tt <- stats::delete.response(object$terms)
    check_covariate_kinds(stats::model.frame(tt, newdata, na.action = stats::na.pass),
                          attr(object$terms, "dataClasses"))
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = object$xlevels)
    out$x <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
    out$offset <- model_offset(mf, "newdata")
    unusable <- unusable | infinite_rows(mf[vapply(mf, is.numeric, logical(1))], "covariate")
  }
  out$unusable <- unusable
  out
}

# The variables that the fit took from its data (all of them for a fit that did not record
# which) must be columns of new data.
require_columns <- function(newdata, vars, from_data, what) {
  absent <- setdiff(intersect(vars, from_data %||% vars), names(newdata))
  if (length(absent)) {
    stop("newdata lacks the ", what, " column", if (length(absent) > 1L) "s", " ",
         quote_names(absent), call. = FALSE)
  }
}

# Flags the rows with an infinite value, warning with the columns they are in.
infinite_rows <- function(frame, what) {
  bad <- vapply(frame, function(v) any(is.infinite(v)), logical(1))
  rows <- rep(FALSE, nrow(frame))
  if (!any(bad)) return(rows)
  for (v in frame[bad]) rows <- rows | rowSums(is.infinite(as.matrix(v))) > 0
  warning("newdata has infinite values in the ", what, " ", quote_names(names(frame)[bad]),
          " (rows ", paste(utils::head(which(rows), 10), collapse = ", "),
          if (sum(rows) > 10) ", ...", "); their predictions are NA", call. = FALSE)
  rows
}

# A continuous modifier must be numeric in new data, a categorical one categorical (its
# levels are checked when it is encoded).
check_modifier_kinds <- function(zf, enc) {
  for (name in enc$cont$names) {
    if (!is.numeric(zf[[name]])) {
      stop("newdata column '", name, "' is ", class(zf[[name]])[1], ", but the modifier was ",
           "numeric in the fit", call. = FALSE)
    }
  }
  for (name in enc$cat$names) {
    if (!is_categorical_modifier(zf[[name]])) {
      stop("newdata column '", name, "' is ", class(zf[[name]])[1], ", but the modifier was ",
           "categorical in the fit", call. = FALSE)
    }
  }
}

# Covariates must keep the kind of values of the fit: numbers stay numbers (with the same
# number of columns), factors and character vectors stay categorical.
check_covariate_kinds <- function(mf, classes) {
  if (is.null(classes)) return(invisible())
  kind <- function(cl) if (cl %in% c("factor", "ordered", "character")) "categorical" else cl
  for (name in intersect(names(classes), names(mf))) {
    now <- stats::.MFclass(mf[[name]])
    if (kind(now) != kind(classes[[name]])) {
      stop("newdata column '", name, "' is ", now, ", but the covariate was ",
           classes[[name]], " in the fit", call. = FALSE)
    }
  }
}

# From the user's formula, modifier formula, data and subject to the numbers a fit needs:
# outcome, design matrix, modifier frame and subject codes, with the rows that have a
# missing value handled by na.action.

build_frames <- function(formula, modifiers, data, subject, na.action) {
  check_columns(modifiers, data, "modifier")
  mf <- stats::model.frame(formula, data = data, na.action = stats::na.pass)
  zf <- stats::model.frame(modifiers, data = data, na.action = stats::na.pass)
  subj <- subject_vector(subject, data)
  incomplete <- !stats::complete.cases(mf, zf)
  if (!is.null(subj)) incomplete <- incomplete | is.na(subj)
  kept <- apply_na_action(incomplete, na.action)
  rows <- kept$rows
  if (length(rows) < 2L) {
    stop("fewer than two usable rows: ", length(rows), " of ", nrow(data),
         " rows are complete in the variables of formula, modifiers and subject",
         call. = FALSE)
  }
  terms <- attr(mf, "terms")
  mf <- mf[rows, , drop = FALSE]
  mf[] <- lapply(mf, function(v) if (is.factor(v)) droplevels(v) else v)
  y <- stats::model.response(mf)
  if (!is.numeric(y) || !is.null(dim(y))) {
    stop("the outcome '", deparse(formula[[2L]]), "' must be a numeric vector, not ",
         class(y)[1], call. = FALSE)
  }
  x <- stats::model.matrix(terms, mf)
  if (ncol(x) == 0L) stop("formula has no covariates", call. = FALSE)
  zf <- zf[rows, , drop = FALSE]
  attr(zf, "terms") <- NULL
  numeric_z <- as.matrix(zf[vapply(zf, is.numeric, logical(1))])
  check_finite(cbind(y, x), rows, "the outcome or a covariate")
  check_finite(numeric_z, rows, "a continuous modifier")
  list(y = as.numeric(y), x = x, terms = terms,
       xlevels = stats::.getXlevels(terms, mf), contrasts = attr(x, "contrasts"),
       zframe = zf, subject = if (!is.null(subj)) droplevels(factor(subj[rows])),
       na.action = kept$na.action, n_dropped = nrow(data) - length(rows))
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
# NA where a row is incomplete, as it would see the model frame.
apply_na_action <- function(incomplete, na.action) {
  fun <- if (is.character(na.action)) get(na.action, mode = "function") else na.action
  if (!is.function(fun)) stop("na.action must be a function or its name", call. = FALSE)
  probe <- data.frame(row = ifelse(incomplete, NA_integer_, seq_along(incomplete)))
  res <- fun(probe)
  if (anyNA(res$row)) {
    stop("na.action must remove the rows with missing values; the sampler cannot ",
         "use them", call. = FALSE)
  }
  list(rows = res$row, na.action = attr(res, "na.action"))
}

# Modifier frame of new data, for prediction: the modifier columns must all be present.
new_modifier_frame <- function(object, newdata) {
  vars <- all.vars(object$modifiers)
  absent <- vars[!vars %in% names(newdata) &
                   !vapply(vars, exists, logical(1),
                           envir = environment(object$modifiers) %||% globalenv())]
  if (length(absent)) {
    stop("newdata lacks the modifier column ", quote_names(absent), call. = FALSE)
  }
  zf <- stats::model.frame(object$modifiers, data = newdata, na.action = stats::na.pass)
  attr(zf, "terms") <- NULL
  zf
}

# Design matrix of new data with the terms, factor levels and contrasts of the fit.
new_design <- function(object, newdata) {
  tt <- stats::delete.response(object$terms)
  mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = object$xlevels)
  stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
}

#' Predictions and coefficient functions at new data
#'
#' Evaluates the coefficient functions of every kept draw at the modifiers of `newdata`,
#' from the stored trees, and combines them with the covariates for the mean response.
#'
#' @param object A fit returned by [tarvel()].
#' @param newdata A data frame with the modifier columns (and, for
#'   `type = "response"`, the covariate columns). Defaults to the data of the fit.
#' @param type `"response"` for the regression function
#'   \eqn{\sum_j x_j \beta_j(z)}{sum_j x_j beta_j(z)} (for a binomial fit the probability
#'   \eqn{\Phi(\sum_j x_j \beta_j(z))}{Phi(sum_j x_j beta_j(z))}, its posterior mean and
#'   intervals from the probabilities of the draws), `"link"` for the regression function
#'   itself (on the probit scale for a binomial fit; the same as `"response"` for a
#'   Gaussian one), `"coefficients"` for the coefficient functions
#'   \eqn{\beta_j(z)}{beta_j(z)} (on the probit scale for a binomial fit), `"sd"` for the
#'   error sd at the rows of `newdata` (Gaussian fits; with `interval = "credible"` its
#'   credible interval): \eqn{\sigma \sqrt{s(w)}}{sigma sqrt(s(w))} of a fit with
#'   `variance` (see [tarvel()]), \eqn{\sigma}{sigma} at every row otherwise, for an
#'   observation of precision weight 1. Prediction intervals, [posterior_predict()] and
#'   [log_lik()] use each row's error sd.
#' @param interval `"credible"` adds equal-tailed posterior intervals of probability
#'   `level` for the regression function (or the coefficients); `"prediction"` gives
#'   intervals for new outcomes (`type = "response"` of Gaussian fits only), which include
#'   the error: with
#'   compound-symmetric errors, the new outcome of a subject seen in the fit is predicted
#'   given that subject's residuals (its correlation `rho` with them), that of a new
#'   subject with the full error variance. The point prediction (`fit`) is then the
#'   posterior mean of the new outcome, and the interval ends are the exact quantiles of
#'   its posterior predictive distribution (for each row the average over the draws of
#'   the normal distributions of the outcome given each draw), found numerically to far
#'   better than 1e-8 relative precision rather than drawn: the same on every call.
#' @param level Probability of the intervals.
#' @param summary `TRUE` for posterior summaries, `FALSE` for all draws; with
#'   `interval = "prediction"`, draws of new outcomes (drawn with R's random numbers:
#'   use [set.seed()] to reproduce them).
#' @param subject For compound-symmetric errors and `interval = "prediction"`: the subject
#'   of every row of `newdata` (a vector). By default the column of `newdata` named by the
#'   fit's `subject` argument when it named one, or for the training data their subjects.
#'   Rows of the same subject share their within-subject error; subjects not in the fit
#'   (or `NA`) are new.
#' @param ndraws `NULL` to use every kept draw, or a number of draws: that many evenly
#'   spaced draws among the kept draws of all chains (stacked chain after chain, the first
#'   and last always included), so that a quick prediction costs a fraction of the full
#'   one. Summaries are then computed from those draws, and with `summary = FALSE` the
#'   result holds the matching rows of the full result (the attribute `"chain"` says
#'   which chain each comes from).
#' @param threads `NULL` or the number of threads that evaluate the trees (a whole
#'   number >= 1). `NULL` takes the fit's own `threads` setting when it has one, else 1.
#'   The rows to predict are split over the threads in blocks; every row's value is
#'   computed the same way whichever thread takes it, so the result is identical, bit
#'   for bit, for every number of threads.
#' @param ... Not taken: an argument the method does not use (a misspelt one, say) is an
#'   error naming it.
#'
#' @details The stored trees of the draws used are read once per call into a flat form
#'   (rules as arrays of split column, cutpoint or level table and child index) and then
#'   evaluated a block of 256 rows at a time, every tree in turn on all rows of the block,
#'   the trees of an ensemble summed in a fixed order. A rule compares its column for all
#'   rows of the block at once (in the processor's AVX2 or AVX-512 registers where it has
#'   them), keeping the rows that reach each node as bits, and each leaf adds its value to
#'   the rows that reach it; a tree whose rules are those of the draw before (most are:
#'   the sampler often redraws only the leaves) reuses the rows' routes. Trees of a fitted
#'   model are evaluated at about a billion (tree, row) pairs per second per thread: on a
#'   shared 2-core machine the trees of a fit with 1,000 draws of 3 ensembles of 50 trees
#'   predicted 10,000 new rows in 1.7 s of CPU time (2.9 s before this way of evaluating;
#'   `bench/predict.R`). `ndraws` and `threads` make a quick prediction quicker. Summaries
#'   at many rows (a million, say) are computed a block of rows at a time (about 16 MB of
#'   draws; another size with `options(quorvane.block_bytes = )`), so memory holds the
#'   read trees and one block. Reading the stored trees takes about a second for a default
#'   fit; the trees read last are kept (those of one fit and one choice of draws), so
#'   further predictions from the same fit skip it. They take about as much memory as the
#'   fit's stored trees (250 MB for 4 chains of 1,000 draws of 3 ensembles of 100 trees)
#'   until another fit's trees are read; `options(quorvane.keep_trees = FALSE)` frees them
#'   at the next prediction and reads the trees afresh every time.
#'
#' @return With `summary = TRUE`: for `"response"` a vector of posterior means, or with
#'   intervals a matrix with columns `fit`, `lwr` and `upr`; for `"coefficients"` an
#'   observations x coefficients matrix of posterior means, or with intervals an array
#'   observations x coefficients x (`fit`, `lwr`, `upr`). With `summary = FALSE`: a
#'   draws x observations matrix (`"response"`) or a draws x observations x coefficients
#'   array (`"coefficients"`), with the chain of every draw in the attribute `"chain"`.
#'   Rows of `newdata` with a missing modifier or covariate give `NA`; rows with an
#'   infinite one give `NA` with a warning naming the column.
#'
#'   Summaries are computed a block of observations at a time, so that predicting at
#'   many observations needs memory for one block of draws only.
#'
#'   Every variable the fit took from its data must be a column of `newdata` (it is never
#'   looked up elsewhere) holding the same kind of values: numbers where the fit had
#'   numbers, factors or character vectors where it had categories. A categorical modifier
#'   or factor covariate must only take levels seen in the fit; new levels are an error
#'   naming the column and the levels. An offset in the formula is evaluated in `newdata`
#'   and added to the response. A fit whose stored trees no longer match the checksum
#'   recorded when it was made is refused.
#' @seealso [tarvel()]
#' @examples
#' set.seed(2)
#' d <- data.frame(x = rnorm(100), z = runif(100))
#' d$y <- d$x * (d$z > 0.5) + rnorm(100, sd = 0.2)
#' fit <- tarvel(y ~ x, ~ z, data = d, trees = 10, draws = 50, burn = 50)
#' new <- data.frame(x = 1, z = c(0.2, 0.8))
#' predict(fit, new, interval = "credible")
#' predict(fit, new, interval = "prediction")
#' predict(fit, new, type = "coefficients")
#' @export
predict.tarvel <- function(object, newdata, type = c("response", "link", "coefficients", "sd"),
                           interval = c("none", "credible", "prediction"), level = 0.95,
                           summary = TRUE, subject = NULL, ndraws = NULL, threads = NULL,
                           ...) {
  check_dots_used("predict", predict.tarvel, ...)
  type <- match.arg(type)
  interval <- match.arg(interval)
  check_level(level)
  check_flag(summary, "summary")
  check_fit(object)
  keep <- draw_subset(object, ndraws)
  threads <- prediction_threads(object, threads)
  if (type == "sd") {
    return(sd_prediction(object, if (!missing(newdata)) newdata, interval, level, summary, keep))
  }
  # Binomial fits: "response" is the probability Phi(eta) of every draw, "link" eta itself;
  # for Gaussian fits the two are the same.
  inverse_link <- if (is_binary_fit(object) && type == "response") stats::pnorm
  if (type == "link") type <- "response"
  if (interval == "prediction" && is_binary_fit(object)) {
    stop("interval = \"prediction\" is for Gaussian fits; the outcome of a binomial fit ",
         "is 0 or 1 (its probability is type = \"response\")", call. = FALSE)
  }
  if (missing(newdata) || is.null(newdata)) {
    new <- list(zframe = object$modifier_frame, x = object$x, offset = object$offset)
  } else {
    new <- prediction_data(object, newdata, type)
  }
  if (interval == "prediction" && type != "response") {
    stop("interval = \"prediction\" is for new outcomes: use it with type = \"response\"",
         call. = FALSE)
  }
  if (nrow(new$zframe) == 0L) return(empty_prediction(object, type, interval, summary, keep))
  groups <- if (interval == "prediction") {
    outcome_groups(object, if (missing(newdata)) NULL else newdata, subject, nrow(new$zframe))
  }
  prediction_output(object, new, type, interval, level, summary, groups, inverse_link, keep,
                    read_trees(object, keep, threads))
}

coef_names <- function(object) colnames(object$coefficients)

# The result of predicting at no rows: of the shape of any other result, with no rows.
empty_prediction <- function(object, type, interval, summary, keep = NULL) {
  p <- coef_names(object)
  if (!summary) {
    S <- draw_count(object, keep)
    out <- if (type == "response") {
      matrix(numeric(0), S, 0L)
    } else {
      array(numeric(0), c(S, 0L, length(p)), list(NULL, NULL, p))
    }
    return(structure(out, chain = select_draws(draw_chain_index(object), keep)))
  }
  cols <- c("fit", "lwr", "upr")
  if (type == "response") {
    if (interval == "none") return(numeric(0))
    return(matrix(numeric(0), 0L, 3L, dimnames = list(NULL, cols)))
  }
  if (interval == "none") return(matrix(numeric(0), 0L, length(p), dimnames = list(NULL, p)))
  array(numeric(0), c(0L, length(p), 3L), list(NULL, p, cols))
}

total_draws <- function(object) object$settings$draws * length(object$chains)

# Coefficient draws on the data's scale, all chains stacked (draws x observations x
# coefficients), from the stored trees of every chain at the modifiers of `zframe` (no
# missing values); `keep` picks draws by their index among the draws of all chains.
# `trees` are the draws' trees read by read_trees() (read here when NULL): a prediction
# made a block of rows at a time reads them once.
coefficient_draws <- function(object, zframe, keep = NULL, trees = NULL) {
  if (is.null(trees)) trees <- read_trees(object, keep)
  zmat <- encode_modifiers(zframe, object$modifier_encoding)
  n <- nrow(zframe)
  enc <- object$modifier_encoding
  # A kind of modifier the fit does not have is a matrix without rows.
  z_cont <- if (length(enc$cont$names)) zmat$z_cont else matrix(0, 0L, n)
  z_cat <- if (length(enc$cat$names)) zmat$z_cat else matrix(0L, 0L, n)
  std <- .Call("_Quorvane_predict_forest", trees$forest, z_cont, z_cat, trees$threads,
               PACKAGE = "Quorvane")
  # A combined fit uses some draws more than once: their trees are read once.
  if (!is.null(trees$expand)) std <- std[trees$expand, , , drop = FALSE]
  if (!is.null(object$scaling$linear)) {
    std <- add_linear_part(std, linear_basis(z_cont, object$scaling$linear),
                           linear_draws(object, keep))
  }
  out <- rescale_draws(std, object$scaling)
  dimnames(out) <- list(NULL, NULL, coef_names(object))
  out
}

# The stored trees of the draws `keep` selects (all when NULL), chain after chain, read
# once into the flat form the prediction routine evaluates, with the number of threads
# to evaluate them on (see prediction_threads()).
read_trees <- function(object, keep = NULL, threads = NULL) {
  sums <- check_tree_checksum(object)
  threads <- prediction_threads(object, threads)
  p <- length(coef_names(object))
  M <- object$settings$trees
  # Reading the text of every stored tree takes about a second per default fit, and plots
  # and summaries predict from the same fit again and again: the trees last read are kept,
  # found again by their checksums (verified just above), the draws and the dimensions.
  key <- paste(c(sums, p, M, if (is.null(keep)) "all" else
    digest::digest(as.integer(keep), algo = "xxhash64")), collapse = "/")
  cache_on <- isTRUE(getOption("quorvane.keep_trees", TRUE))
  if (!cache_on) rm(list = intersect(c("key", "forest"), ls(forest_cache)), envir = forest_cache)
  # Draws used more than once, or out of order, are read once each, in order.
  expand <- NULL
  if (!is.null(keep)) {
    distinct <- sort(unique(keep))
    if (!identical(as.integer(keep), as.integer(distinct))) expand <- match(keep, distinct)
    keep <- distinct
  }
  if (cache_on && identical(forest_cache$key, key)) {
    return(list(forest = forest_cache$forest, threads = threads, expand = expand))
  }
  index <- split(seq_len(total_draws(object)), draw_chain_index(object))
  trees <- lapply(seq_along(object$chains), function(k) {
    trees <- object$chains[[k]]$trees
    if (is.null(keep)) trees else trees[which(index[[k]] %in% keep)]
  })
  forest <- .Call("_Quorvane_read_forest", unlist(trees, recursive = FALSE), p, M,
                  PACKAGE = "Quorvane")
  if (cache_on) {
    forest_cache$key <- key
    forest_cache$forest <- forest
  }
  list(forest = forest, threads = threads, expand = expand)
}

# The trees read last (one fit's), and what identifies them.
forest_cache <- new.env(parent = emptyenv())

# Threads for evaluating trees: `threads` when given, else those the fit was made with
# (`object$threads`), else 1; at most this machine's cores, as for tarvel() (the results
# are the same for any number), with a message when more were asked for.
prediction_threads <- function(object, threads = NULL) {
  asked <- !is.null(threads)
  if (!asked) threads <- object$threads %||% 1L
  threads <- check_whole(threads, "threads", 1)
  cores <- max(1L, as.integer(parallelly::availableCores()))
  if (threads <= cores) return(threads)
  if (asked) {
    message("predict: ", threads, " threads asked for, but ", cores, " cores are available; ",
            "using ", cores, " (the results are the same for any number of threads)")
  }
  cores
}

# Stacks draws x observations x coefficients arrays along their first dimension.
stack_draws <- function(parts) {
  d <- dim(parts[[1L]])
  out <- array(0, c(sum(vapply(parts, function(a) dim(a)[1L], 1)), d[2L], d[3L]))
  at <- 0L
  for (a in parts) {
    out[at + seq_len(dim(a)[1L]), , ] <- a
    at <- at + dim(a)[1L]
  }
  out
}

# Regression function draws: the offset (if any) plus the sum over coefficients of
# covariate times coefficient.
response_draws <- function(beta, x, offset = NULL) {
  d <- dim(beta)
  out <- if (is.null(offset)) 0 else rep(offset, each = d[1L])
  for (j in seq_len(d[3L])) out <- out + beta[, , j] * rep(x[, j], each = d[1L])
  if (length(out) != d[1L] * d[2L]) out <- rep(out, length.out = d[1L] * d[2L])
  dim(out) <- d[1:2]
  out
}

# Posterior means (for new outcomes: of their conditional means) with equal-tailed
# intervals from the draws.
summarise_predictions <- function(out, type, interval, level) {
  probs <- c((1 - level) / 2, (1 + level) / 2)
  if (type == "response") {
    fit <- colMeans(attr(out, "centre") %||% out)
    if (interval == "none") return(fit)
    q <- apply(out, 2L, stats::quantile, probs = probs, na.rm = TRUE, names = FALSE)
    return(cbind(fit = fit, lwr = q[1L, ], upr = q[2L, ]))
  }
  fit <- apply(out, c(2L, 3L), mean)
  dim(fit) <- dim(out)[2:3]
  dimnames(fit) <- list(NULL, dimnames(out)[[3L]])
  if (interval == "none") return(fit)
  lwr <- apply(out, c(2L, 3L), stats::quantile, probs = probs[1L], na.rm = TRUE,
               names = FALSE)
  upr <- apply(out, c(2L, 3L), stats::quantile, probs = probs[2L], na.rm = TRUE,
               names = FALSE)
  res <- array(c(fit, lwr, upr), c(dim(fit), 3L),
               list(NULL, dimnames(out)[[3L]], c("fit", "lwr", "upr")))
  res
}

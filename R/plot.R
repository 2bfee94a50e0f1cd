#' Plot coefficient functions, or traces of the chains
#'
#' `plot(fit)` draws an overview on one page: every coefficient function against each
#' modifier that matters for it, by its share of the splits of the coefficient's trees
#' (at least 10%, and always the modifier with the largest share), with credible bands,
#' the posterior mean coefficients at the training observations as points and a rug of
#' the observed modifier values. `plot(fit, covariate, modifier)` draws one such panel;
#' with only `covariate` (or only `modifier`) given, the overview is restricted to it.
#' `plot(fit, type = "trace")` draws the traces of the scalar quantities of
#' [as_draws.tarvel()] (error sd, correlation, coefficient averages, shrinkage scales),
#' one line per chain.
#'
#' Each panel is a partial dependence curve, in base graphics: at each value of the
#' chosen modifier, the coefficient averaged over the other modifiers' values at (up to
#' `nobs`) training observations, draw by draw, with a band (continuous modifier) or
#' intervals per level (categorical modifier).
#'
#' @param x A fit returned by [tarvel()].
#' @param covariate `NULL`, or name or position of the coefficient (column of the design
#'   matrix).
#' @param modifier `NULL`, or name or position of the modifier.
#' @param type `"effects"` for coefficient functions, `"trace"` for traces, `"sd"` for
#'   the error sd against `modifier` (by default the variance trees' most used one), as a
#'   partial dependence curve with its band and the posterior mean sd at the training
#'   observations as points; `plot(fit, "sd", modifier)` is the same when no coefficient
#'   is called `sd`. For a fit without `variance` the curve is flat at sigma.
#' @param level Probability of the credible band.
#' @param grid Number of values of a continuous modifier at which the curve is drawn.
#' @param ndraws Largest number of draws used (evenly spaced over all kept draws).
#' @param nobs Largest number of training observations averaged over.
#' @param points Add the posterior mean coefficients at the training observations (up to
#'   5,000 of them, evenly spaced).
#' @param ... Further graphical parameters passed to [graphics::plot()] (for a single
#'   panel; with an overview or traces they are an error naming them).
#' @return Invisibly: for one panel a data frame with the modifier values (`value`), the
#'   posterior mean (`fit`) and the band (`lwr`, `upr`); for an overview a list of such
#'   data frames named `"covariate ~ modifier"`; for traces the draws array.
#' @examples
#' set.seed(4)
#' d <- data.frame(x = rnorm(150), z = runif(150), g = factor(sample(letters[1:3], 150, TRUE)))
#' d$y <- d$x * cos(3 * d$z) + (d$g == "c") + rnorm(150, sd = 0.3)
#' fit <- tarvel(y ~ x, ~ z + g, data = d, trees = 10, draws = 50, burn = 50, chains = 2)
#' plot(fit)
#' plot(fit, "x", "z")
#' plot(fit, "(Intercept)", "g")
#' plot(fit, type = "trace")
#' @export
plot.tarvel <- function(x, covariate = NULL, modifier = NULL,
                        type = c("effects", "trace", "sd"), level = 0.95, grid = 40,
                        ndraws = 200, nobs = 100, points = TRUE, ...) {
  type <- match.arg(type)
  check_fit(x)
  # Graphical parameters reach the plot of a single panel only.
  if (type == "trace" || is.null(covariate) || is.null(modifier)) {
    check_dots_used("plot", plot.tarvel, ...)
  }
  if (type == "trace") return(invisible(trace_plot(x)))
  # plot(fit, "sd", modifier): the error sd, unless a coefficient is called "sd".
  if (identical(covariate, "sd") && !"sd" %in% coef_names(x)) {
    type <- "sd"
    covariate <- NULL
  }
  check_level(level)
  grid <- check_whole(grid, "grid", 2)
  ndraws <- check_whole(ndraws, "ndraws", 1)
  nobs <- check_whole(nobs, "nobs", 1)
  check_flag(points, "points")
  if (!is.null(covariate)) covariate <- match_one(covariate, coef_names(x), "covariate")
  if (!is.null(modifier)) {
    modifier <- match_one(modifier, x$modifier_encoding$names, "modifier")
  }
  if (type == "sd") {
    if (is_binary_fit(x)) {
      stop("the error sd of a binomial fit is fixed at 1; plot(type = \"sd\") is for ",
           "Gaussian fits", call. = FALSE)
    }
    modifier <- modifier %||% sd_plot_modifier(x)
    return(invisible(effect_panel(x, error_sd_panel, modifier, level, grid, ndraws, nobs,
                                  points, list(...))))
  }
  if (!is.null(covariate) && !is.null(modifier)) {
    return(invisible(effect_panel(x, covariate, modifier, level, grid, ndraws, nobs, points,
                                  list(...))))
  }
  pairs <- panels_that_matter(x, covariate, modifier)
  old <- graphics::par(mfrow = grDevices::n2mfrow(nrow(pairs)), mar = c(4, 4, 2.5, 1),
                       mgp = c(2.2, 0.7, 0))
  on.exit(graphics::par(old))
  curves <- lapply(seq_len(nrow(pairs)), function(k) {
    main <- sprintf("%s by %s (%.0f%% of splits)", pairs$covariate[k], pairs$modifier[k],
                    100 * pairs$share[k])
    effect_panel(x, pairs$covariate[k], pairs$modifier[k], level, grid, ndraws, nobs, points,
                 list(main = main, cex.main = 1))
  })
  names(curves) <- paste(pairs$covariate, "~", pairs$modifier)
  invisible(curves)
}

# The (covariate, modifier) pairs of the overview: for every coefficient the modifiers
# with at least 10% of its splits, and always its most used one; at most 16 panels.
panels_that_matter <- function(object, covariate, modifier) {
  share <- importance(object)
  rows <- list()
  for (j in if (is.null(covariate)) rownames(share) else covariate) {
    s <- stats::setNames(share[j, ], colnames(share))
    keep <- names(s)[s >= 0.1 | seq_along(s) == which.max(s)]
    if (!is.null(modifier)) keep <- modifier
    keep <- keep[order(-s[keep])]
    rows[[j]] <- data.frame(covariate = j, modifier = keep, share = unname(s[keep]),
                            stringsAsFactors = FALSE)
  }
  pairs <- do.call(rbind, rows)
  rownames(pairs) <- NULL
  if (nrow(pairs) > 16L) {
    message("plot: showing the 16 panels with the largest split shares of ", nrow(pairs),
            "; choose others with covariate = or modifier =")
    pairs <- pairs[order(-pairs$share)[1:16], ]
  }
  pairs
}

# One panel: the partial dependence of a coefficient on a modifier with its band, the
# posterior mean coefficients at (up to 5,000) training observations and a rug.
effect_panel <- function(x, covariate, modifier, level, grid, ndraws, nobs, points, dots) {
  curve <- partial_dependence(x, covariate, modifier, level, grid, ndraws, nobs)
  shown <- unique(round(seq(1, nrow(x$coefficients), length.out = min(5000L,
                                                                       nrow(x$coefficients)))))
  zvals <- x$modifier_frame[[modifier]][shown]
  sd <- inherits(covariate, "error_sd_panel")
  bvals <- if (sd) colMeans(error_sd_draws_at(x))[shown] else x$coefficients[shown, covariate]
  ylim <- range(curve$lwr, curve$upr, if (points) bvals)
  labels <- list(xlab = modifier, ylim = ylim,
                 ylab = if (sd) "error sd" else paste0("coefficient of ", covariate, scale_note(x)))
  args <- c(dots, labels[setdiff(names(labels), names(dots))])
  dot_col <- grDevices::adjustcolor("grey30", 0.4)
  if (is.numeric(curve$value)) {
    do.call(graphics::plot, c(list(curve$value, curve$fit, type = "n"), args))
    graphics::polygon(c(curve$value, rev(curve$value)), c(curve$lwr, rev(curve$upr)),
                      col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
    if (points) graphics::points(zvals, bvals, pch = 16, cex = 0.5, col = dot_col)
    graphics::lines(curve$value, curve$fit, lwd = 2, col = "steelblue4")
    graphics::rug(zvals, col = dot_col)
  } else {
    at <- seq_along(curve$value)
    do.call(graphics::plot, c(list(at, curve$fit, type = "n", xaxt = "n",
                                   xlim = c(0.5, length(at) + 0.5)), args))
    graphics::axis(1L, at = at, labels = curve$value)
    if (points) graphics::points(jitter(match(as.character(zvals), curve$value), 0.5), bvals,
                                 pch = 16, cex = 0.5, col = dot_col)
    graphics::segments(at, curve$lwr, at, curve$upr, lwd = 3, col = "steelblue")
    graphics::points(at, curve$fit, pch = 19, col = "steelblue4")
  }
  curve
}

# Traces of the scalar quantities, a panel per quantity and a line per chain; the
# shrinkage scales, whose draws are heavy-tailed, on a log scale.
trace_plot <- function(object) {
  arr <- scalar_draws_array(object)
  vars <- posterior::variables(arr)
  chains <- posterior::nchains(arr)
  cols <- grDevices::hcl.colors(max(chains, 2L), "Dark 3")[seq_len(chains)]
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(vars)), mar = c(3, 4, 2, 1),
                       mgp = c(2, 0.7, 0), oma = c(1.5, 0, 0, 0))
  on.exit(graphics::par(old))
  iter <- saved_iterations(object$settings)
  for (v in vars) {
    m <- matrix(unclass(arr)[, , v], ncol = chains)
    scale <- v %in% c("tau", "c2") || startsWith(v, "lambda[")
    graphics::matplot(iter, m, type = "l", lty = 1, col = grDevices::adjustcolor(cols, 0.8),
                      log = if (scale) "y" else "", xlab = "iteration", ylab = v,
                      main = if (scale) paste(v, "(log scale)") else v, cex.main = 1)
  }
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
  graphics::plot.new()
  graphics::legend("bottom", legend = paste("chain", seq_len(chains)), col = cols, lty = 1,
                   lwd = 2, horiz = TRUE, bty = "n", cex = 0.9)
  arr
}

# Posterior of the coefficient averaged over reference observations, at each value of
# one modifier (a grid over its range, or its levels).
partial_dependence <- function(object, covariate, modifier, level, grid, ndraws, nobs) {
  zframe <- object$modifier_frame
  enc <- object$modifier_encoding
  k <- match(modifier, enc$cont$names)
  values <- if (is.na(k)) enc$cat$levels[[match(modifier, enc$cat$names)]] else
    seq(enc$cont$lower[k], enc$cont$upper[k], length.out = grid)
  ref <- if (ncol(zframe) == 1L) 1L else
    unique(round(seq(1, nrow(zframe), length.out = min(nobs, nrow(zframe)))))
  rows <- zframe[rep(ref, times = length(values)), , drop = FALSE]
  rows[[modifier]] <- rep(values, each = length(ref))
  if (is.factor(zframe[[modifier]])) {
    rows[[modifier]] <- factor(rows[[modifier]], levels = levels(zframe[[modifier]]))
  }
  total <- total_draws(object)
  keep <- unique(round(seq(1, total, length.out = min(ndraws, total))))
  beta <- if (inherits(covariate, "error_sd_panel")) {
    error_sd_draws_at(object, keep = keep, zframe = rows)
  } else {
    matrix(coefficient_draws(object, rows, keep)[, , covariate], length(keep))
  }
  avg <- vapply(seq_along(values), function(v) {
    rowMeans(beta[, (v - 1L) * length(ref) + seq_along(ref), drop = FALSE])
  }, numeric(length(keep)))
  avg <- matrix(avg, length(keep))
  probs <- c((1 - level) / 2, (1 + level) / 2)
  q <- apply(avg, 2L, stats::quantile, probs = probs, names = FALSE)
  data.frame(value = values, fit = colMeans(avg), lwr = q[1L, ], upr = q[2L, ],
             stringsAsFactors = FALSE)
}

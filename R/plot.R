#' Plot a coefficient function against one modifier
#'
#' Draws the posterior mean of one coefficient function against one modifier with a
#' credible band (continuous modifier) or intervals per level (categorical modifier),
#' in base graphics. With several modifiers the curve is the partial dependence: at each
#' value of the chosen modifier, the coefficient averaged over the other modifiers'
#' values at (up to `nobs`) training observations, draw by draw. The posterior mean
#' coefficients at the training observations are added as points.
#'
#' @param x A fit returned by [tarvel()].
#' @param covariate Name or position of the coefficient (column of the design matrix).
#' @param modifier Name or position of the modifier.
#' @param level Probability of the credible band.
#' @param grid Number of values of a continuous modifier at which the curve is drawn.
#' @param ndraws Largest number of draws used (evenly spaced over all kept draws).
#' @param nobs Largest number of training observations averaged over.
#' @param points Add the posterior mean coefficients at the training observations.
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return Invisibly, a data frame with the modifier values (`value`), the posterior mean
#'   (`fit`) and the band (`lwr`, `upr`).
#' @examples
#' set.seed(4)
#' d <- data.frame(x = rnorm(150), z = runif(150), g = factor(sample(letters[1:3], 150, TRUE)))
#' d$y <- d$x * cos(3 * d$z) + (d$g == "c") + rnorm(150, sd = 0.3)
#' fit <- tarvel(y ~ x, ~ z + g, data = d, trees = 10, draws = 50, burn = 50)
#' plot(fit, "x", "z")
#' plot(fit, "(Intercept)", "g")
#' @export
plot.tarvel <- function(x, covariate = 1, modifier = 1, level = 0.95, grid = 40,
                        ndraws = 200, nobs = 100, points = TRUE, ...) {
  covariate <- match_one(covariate, coef_names(x), "covariate")
  modifier <- match_one(modifier, x$modifier_encoding$names, "modifier")
  check_level(level)
  curve <- partial_dependence(x, covariate, modifier, level,
                              check_whole(grid, "grid", 2), check_whole(ndraws, "ndraws", 1),
                              check_whole(nobs, "nobs", 1))
  zvals <- x$modifier_frame[[modifier]]
  bvals <- x$coefficients[, covariate]
  ylim <- range(curve$lwr, curve$upr, if (points) bvals)
  labels <- list(xlab = modifier, ylab = paste0("coefficient of ", covariate), ylim = ylim)
  dots <- list(...)
  args <- c(dots, labels[setdiff(names(labels), names(dots))])
  if (is.numeric(curve$value)) {
    do.call(graphics::plot, c(list(curve$value, curve$fit, type = "n"), args))
    graphics::polygon(c(curve$value, rev(curve$value)), c(curve$lwr, rev(curve$upr)),
                      col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
    if (points) graphics::points(zvals, bvals, pch = 16, cex = 0.5,
                                 col = grDevices::adjustcolor("grey30", 0.4))
    graphics::lines(curve$value, curve$fit, lwd = 2, col = "steelblue4")
  } else {
    at <- seq_along(curve$value)
    do.call(graphics::plot, c(list(at, curve$fit, type = "n", xaxt = "n",
                                   xlim = c(0.5, length(at) + 0.5)), args))
    graphics::axis(1L, at = at, labels = curve$value)
    if (points) graphics::points(jitter(match(as.character(zvals), curve$value), 0.5), bvals,
                                 pch = 16, cex = 0.5, col = grDevices::adjustcolor("grey30", 0.4))
    graphics::segments(at, curve$lwr, at, curve$upr, lwd = 2, col = "steelblue")
    graphics::points(at, curve$fit, pch = 19, col = "steelblue4")
  }
  invisible(curve)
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
  beta <- coefficient_draws(object, rows, keep)[, , covariate]
  beta <- matrix(beta, length(keep))
  avg <- vapply(seq_along(values), function(v) {
    rowMeans(beta[, (v - 1L) * length(ref) + seq_along(ref), drop = FALSE])
  }, numeric(length(keep)))
  avg <- matrix(avg, length(keep))
  probs <- c((1 - level) / 2, (1 + level) / 2)
  q <- apply(avg, 2L, stats::quantile, probs = probs, names = FALSE)
  data.frame(value = values, fit = colMeans(avg), lwr = q[1L, ], upr = q[2L, ],
             stringsAsFactors = FALSE)
}

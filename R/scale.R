# The sampler sees a standardised outcome and standardised covariates, so that its priors
# (leaf scales, error variance) mean the same for every data set. Coefficients come back
# to the data's scale through the rescaling routines.
#
# With an intercept (column 1 of the design), the outcome and every non-constant covariate
# are centred and divided by their standard deviation; the centring is absorbed by the
# intercept. Without an intercept nothing can absorb a shift, so the outcome and the
# covariates are only divided by their root mean square. With centre = FALSE the covariates
# keep their origin (they are only divided by their standard deviation), so the intercept
# function is the outcome at covariates zero rather than at their means.

standardisation <- function(y, x, intercept, centre = TRUE) {
  p <- ncol(x)
  x_mean <- numeric(p)
  x_sd <- rep(1, p)
  if (intercept) {
    y_mean <- safe_mean(y)
    y_sd <- safe_sd(y)
    for (j in seq_len(p)[-1L]) {
      s <- safe_sd(x[, j])
      if (s > 0) {
        if (centre) x_mean[j] <- safe_mean(x[, j])
        x_sd[j] <- s
      }
    }
  } else {
    y_mean <- 0
    y_sd <- safe_rms(y)
    for (j in seq_len(p)) {
      s <- safe_rms(x[, j])
      if (s > 0) x_sd[j] <- s
    }
  }
  if (!(y_sd > 0)) {
    stop("the outcome is constant; there is nothing to model", call. = FALSE)
  }
  if (!is.finite(y_sd) || !all(is.finite(x_sd))) {
    stop("the outcome or a covariate spreads over more than the largest double ",
         "(", format(.Machine$double.xmax), "); rescale it", call. = FALSE)
  }
  # A coefficient is a standardised one times y_sd / x_sd: beyond the largest double the
  # covariate's effect could not be reported on the data's scale.
  huge <- !is.finite(y_sd / x_sd)
  if (any(huge)) {
    stop("the covariate ", quote_names(colnames(x)[huge]), " is too small against the ",
         "outcome (its spread ", format(x_sd[huge], digits = 3), ", the outcome's ",
         format(y_sd, digits = 3), "): its coefficient would exceed the largest double; ",
         "rescale it", call. = FALSE)
  }
  list(intercept = intercept, y_mean = y_mean, y_sd = y_sd, x_mean = x_mean, x_sd = x_sd)
}

# Mean, standard deviation and root mean square that neither overflow (values near 1e300,
# whose squares are infinite) nor underflow (values near 1e-300, whose squares are 0):
# outside a safe range of magnitudes they are computed for the values divided by the power
# of two nearest their largest magnitude, and multiplied back; both steps are exact, so
# the result is the plain formula's for data that differ by a power of two. Inside the
# safe range they are the plain formulas, so that ordinary data give the same numbers as
# always.
safe_scale <- function(v, f) {
  plain <- f(v)
  if (is.finite(plain) && (plain == 0 || abs(plain) > 1e-150) && abs(plain) < 1e150) {
    if (plain != 0 || all(v == v[1L])) return(plain)
  }
  m <- max(abs(v))
  if (m == 0) return(0)
  m <- 2^floor(log2(m))
  m * f(v / m)
}

safe_mean <- function(v) safe_scale(v, mean)

safe_sd <- function(v) safe_scale(v, stats::sd)

safe_rms <- function(v) safe_scale(v, function(u) sqrt(mean(u^2)))

standardise_x <- function(x, scaling) {
  sweep(sweep(x, 2L, scaling$x_mean, "-"), 2L, scaling$x_sd, "/")
}

# Coefficient draws (draws x observations x coefficients) to the data's scale. Without an
# intercept a zero intercept slice is put in front so that the routine's intercept
# correction vanishes, and taken off again.
rescale_draws <- function(beta, scaling) {
  if (scaling$intercept) {
    return(.Call("_Quorvane_rescale_beta", beta, scaling$y_mean, scaling$y_sd,
                 scaling$x_mean, scaling$x_sd, PACKAGE = "Quorvane"))
  }
  d <- dim(beta)
  padded <- array(0, c(d[1:2], d[3] + 1L))
  padded[, , -1L] <- beta
  out <- .Call("_Quorvane_rescale_beta", padded, 0, scaling$y_sd, c(0, scaling$x_mean),
               c(1, scaling$x_sd), PACKAGE = "Quorvane")
  out[, , -1L, drop = FALSE]
}

# Posterior mean coefficients (observations x coefficients) to the data's scale.
rescale_means <- function(beta_mean, scaling) {
  if (scaling$intercept) {
    return(.Call("_Quorvane_rescale_beta_mean", beta_mean, scaling$y_mean, scaling$y_sd,
                 scaling$x_mean, scaling$x_sd, PACKAGE = "Quorvane"))
  }
  padded <- cbind(0, beta_mean)
  out <- .Call("_Quorvane_rescale_beta_mean", padded, 0, scaling$y_sd,
               c(0, scaling$x_mean), c(1, scaling$x_sd), PACKAGE = "Quorvane")
  out[, -1L, drop = FALSE]
}

# Scale of the scaled-inverse-chi-square prior of the error variance (standardised
# scale). The guess sigma_hat is the residual sd of a least-squares fit of the outcome on
# the covariates and their products with the modifiers (a linear varying-coefficient
# model; the covariates alone when there are too few rows), and the prior puts
# probability 0.9 on an error sd below it. A guess from the data keeps the prior from
# dominating the residuals when the signal is strong.
sigma_prior_lambda <- function(y, x, zmat, nu) {
  design <- x
  z <- modifier_columns(zmat)
  if (ncol(z) && nrow(x) > ncol(x) * (1 + ncol(z)) + 10) {
    k <- ncol(z)
    design <- matrix(0, nrow(x), ncol(x) * (1 + k))
    design[, seq_len(ncol(x))] <- x
    for (j in seq_len(ncol(x))) design[, ncol(x) + (j - 1L) * k + seq_len(k)] <- x[, j] * z
  }
  # The Householder decomposition and residuals of qr() and qr.resid(), bit for bit (the
  # same LINPACK routine and tolerance), in one call that copies the design once: at a
  # million rows the two-step route took most of the time outside sampling.
  ls <- stats::.lm.fit(design, y)
  df <- max(1, nrow(design) - ls$rank)
  sigma_hat <- max(1e-3, sqrt(sum(ls$residuals^2) / df))
  sigma_hat^2 * stats::qchisq(0.1, nu) / nu
}

# Modifiers as regression columns: continuous values and indicators of every level but
# the first (observations in rows).
modifier_columns <- function(zmat) {
  cols <- list()
  if (length(zmat$z_cont) > 1L) cols <- c(cols, list(t(zmat$z_cont)))
  if (length(zmat$z_cat) > 1L) {
    for (k in seq_len(nrow(zmat$z_cat))) {
      codes <- zmat$z_cat[k, ]
      levels <- setdiff(sort(unique(codes)), min(codes))
      if (length(levels)) cols <- c(cols, list(outer(codes, levels, `==`) + 0))
    }
  }
  if (!length(cols)) return(matrix(0, ncol(zmat$z_cont), 0))
  do.call(cbind, cols)
}

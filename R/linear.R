# Linear trends of the coefficient functions. With `linear = TRUE` (extended sampler) each
# coefficient function is its trees plus a linear function of the continuous modifiers,
# beta_j(z) = trees_j(z) + sum_k gamma_jk u_k(z), where u_k is modifier k on the encoded
# scale, centred and scaled by its training mean and sd. The gammas have a horseshoe prior
# and are drawn as one Gaussian block every iteration, so trends that several correlated
# modifiers share mix as well as the data allow; the trees carry what is not linear.

# Off by default: trends help where a coefficient is close to linear in a modifier and cost
# where it is a step, which a trend only blurs (measurements in vignette("convergence")).
default_linear <- c(gaussian = FALSE, binomial = FALSE)

# Whether the fit has linear trends: the setting (or the family's default) for the extended
# sampler when there is a continuous modifier; never for the specified sampler.
linear_trends_on <- function(settings, enc, family) {
  given <- settings$linear
  if (!identical(settings$sampler, "extended")) {
    if (isTRUE(given)) stop("linear = TRUE needs sampler = \"extended\"", call. = FALSE)
    return(FALSE)
  }
  isTRUE(given %||% default_linear[[family]]) && length(enc$cont$names) > 0L
}

# Centre and scale of every encoded continuous modifier (rows of z_cont) on the training
# data; a modifier without spread keeps scale 1 (its basis column is then zero).
linear_scaling <- function(z_cont) {
  centre <- rowMeans(z_cont)
  scale <- sqrt(rowSums((z_cont - centre)^2) / max(1, ncol(z_cont) - 1L))
  scale[!is.finite(scale) | scale <= 0] <- 1
  list(centre = centre, scale = scale)
}

# The basis at encoded modifiers z_cont (modifiers x rows): one column per row, as the
# sampler reads it; missing values count as the training mean.
linear_basis <- function(z_cont, scaling) {
  u <- (z_cont - scaling$centre) / scaling$scale
  u[is.na(u)] <- 0
  u
}

# Draws of the trends of every chain (draws x (p q), coefficient-major: coefficient j's
# trend in basis column k at (j - 1) q + k), stacked chain after chain; `keep` as in
# coefficient_draws().
linear_draws <- function(object, keep = NULL) {
  g <- do.call(rbind, lapply(object$chains, `[[`, "linear"))
  select_draws(g, keep)
}

# Adds the trends' part to coefficient draws on the sampler's scale (draws x rows x p) at
# the basis u (q x rows).
add_linear_part <- function(beta, u, gamma) {
  d <- dim(beta)
  q <- nrow(u)
  for (j in seq_len(d[3L])) {
    g <- gamma[, (j - 1L) * q + seq_len(q), drop = FALSE]
    beta[, , j] <- beta[, , j] + g %*% u
  }
  beta
}

# Draws of the trends on the data's scale (draws x (p q), chains stacked): the change of
# coefficient function j per unit of continuous modifier k, named "x:z". The sampler's
# trend is per unit of the centred and scaled encoded modifier; the coefficients' rescaling
# is affine, so a trend rescales as the difference of two rescaled coefficient arrays.
linear_trend_draws <- function(object) {
  lin <- object$scaling$linear
  if (is.null(lin)) return(NULL)
  gamma <- linear_draws(object)
  enc <- object$modifier_encoding
  beta_names <- coef_names(object)
  p <- length(beta_names)
  q <- length(lin$centre)
  per_unit <- 2 / ((enc$cont$upper - enc$cont$lower) * lin$scale)
  S <- nrow(gamma)
  std <- array(0, c(S, q, p))
  for (j in seq_len(p)) {
    std[, , j] <- gamma[, (j - 1L) * q + seq_len(q), drop = FALSE] *
      rep(per_unit, each = S)
  }
  data_scale <- rescale_draws(std, object$scaling) -
    rescale_draws(array(0, c(S, q, p)), object$scaling)
  out <- matrix(data_scale, S, q * p)
  colnames(out) <- paste0(rep(beta_names, each = q), ":", rep(enc$cont$names, p))
  out
}

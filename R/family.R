# Binary outcomes: the family argument, the 0/1 outcome, the scale of the latent outcomes
# the sampler sees, and the Bernoulli likelihood of the draws.
#
# A probit fit models P(y = 1) = Phi(eta) with eta = offset + sum_j x_j beta_j(z). The
# sampler draws latent outcomes w = eta + e, e ~ N(0, 1), truncated to w > 0 when y = 1 and
# w <= 0 when y = 0, and fits its trees to them. It sees them divided by a scale kappa
# (latent error sd 1 / kappa), so that its priors, made for a standardised outcome, give
# the probit-scale sum a chosen spread; coefficients come back multiplied by kappa, as
# Gaussian ones are multiplied by the outcome's sd.

# "gaussian" or "binomial" from the family argument: a family object, a family function or
# a name ("gaussian", or "probit" for binomial(link = "probit")).
check_family <- function(family) {
  if (is.function(family)) family <- family()
  if (is.character(family) && length(family) == 1L && !is.na(family)) {
    family <- switch(family, gaussian = stats::gaussian(),
                     probit = stats::binomial(link = "probit"),
                     stop("family must be gaussian(), binomial(link = \"probit\") or \"probit\", ",
                          "not \"", family, "\"", call. = FALSE))
  }
  if (!inherits(family, "family")) {
    stop("family must be a family object such as gaussian() or binomial(link = \"probit\")",
         call. = FALSE)
  }
  supported <- list(gaussian = "identity", binomial = "probit")
  if (!family$family %in% names(supported)) {
    stop("family ", family$family, "() is not supported; use gaussian() or ",
         "binomial(link = \"probit\")", call. = FALSE)
  }
  if (!identical(family$link, supported[[family$family]])) {
    stop("the ", family$family, " family is supported with the ", supported[[family$family]],
         " link only, not \"", family$link, "\"",
         if (family$family == "binomial") "; use binomial(link = \"probit\")", call. = FALSE)
  }
  family$family
}

is_binary_fit <- function(object) identical(object$family, "binomial")

# The outcome of a binomial fit as 0/1 numbers: numbers 0 and 1, logical values, or a factor
# of which two levels occur in the rows used (the second is 1, as in glm).
binary_outcome <- function(y, name) {
  if (is.logical(y)) return(as.numeric(y))
  if (is.factor(y)) {
    present <- levels(droplevels(y))
    if (length(present) != 2L) {
      stop("the outcome '", name, "' of a binomial fit must take two levels in the rows ",
           "used; it takes ", length(present), if (length(present)) ": ",
           quote_names(utils::head(present, 5)), if (length(present) > 5L) ", ...",
           if (nlevels(y) != length(present)) paste0(" (of the factor's levels ",
                                                     quote_names(utils::head(levels(y), 5)),
                                                     if (nlevels(y) > 5L) ", ...", ")"),
           call. = FALSE)
    }
    return(as.numeric(y == present[2L]))
  }
  if (!is.numeric(y) || !is.null(dim(y))) {
    stop("the outcome '", name, "' of a binomial fit must be 0/1 numbers, logical or a ",
         "factor with two levels, not ", class(y)[1], call. = FALSE)
  }
  bad <- !is.na(y) & y != 0 & y != 1
  if (any(bad)) {
    stop("the outcome '", name, "' of a binomial fit must be 0 or 1; it has ",
         quote_names(utils::head(unique(y[bad]), 3)), call. = FALSE)
  }
  as.numeric(y)
}

# A Gaussian fit of an outcome that only takes 0 and 1 is most likely meant as binary.
suggest_binomial <- function(y) {
  if (all(y %in% c(0, 1))) {
    message("tarvel: the outcome takes only the values 0 and 1; for a binary outcome use ",
            "family = binomial(link = \"probit\")")
  }
}

# The sampler's scale kappa of a probit fit. Its priors give a coefficient function that
# is not shrunk a standard deviation of at most sqrt(c2), the slab, whose inverse-gamma(2, 8)
# prior has median c2_median. With covariates standardised (mean 0, sd 1; the intercept
# 1), the sum over p coefficient functions at a typical row then has variance about
# p * c2_median * kappa^2 on the probit scale when none is shrunk. kappa makes that 1, so
# that, as in probit BART, 95% of the prior mass of the sum lies within +-1.96: fitted
# probabilities between about 0.025 and 0.975; shrinkage keeps most functions well inside.
probit_scale <- function(p) {
  c2_median <- 8 / stats::qgamma(0.5, shape = 2)
  1 / sqrt(p * c2_median)
}

# The scaling record of a probit fit: no centring or scaling of the outcome beyond kappa.
probit_scaling <- function(scaling, p) {
  scaling$y_mean <- 0
  scaling$y_sd <- probit_scale(p)
  scaling
}

# The native routine's settings of a probit fit: latent error sd 1 / kappa on the sampler's
# scale, and thresholds minus offset / kappa (w > 0 is w - offset > -offset).
latent_input <- function(scaling, offset) {
  out <- list(probit = TRUE, latent_sd = 1 / scaling$y_sd)
  if (!is.null(offset)) out$latent_threshold <- -offset / scaling$y_sd
  out
}

# Draws x observations matrix of Bernoulli log-likelihoods given linear predictor draws.
bernoulli_log_lik <- function(eta, y) {
  stats::pnorm(eta * rep(2 * y - 1, each = nrow(eta)), log.p = TRUE)
}

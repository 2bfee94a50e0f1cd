# Simulation-based calibration of the independent-error sampler (tarvel_ind_fit).
#
# Each replicate draws every parameter of a small model from the prior the sampler itself
# uses, simulates an outcome from them on a fixed design, fits it with the registered
# routine and records the rank of each true quantity among the thinned posterior draws.
# If the sampler targets the right posterior, every rank is uniform on 0..draws.
#
#   nice -n 10 Rscript bench/sbc.R [replicates [png [label [seed [warm-up [thin]]]]]]
#       defaults: 1000 bench/output/sbc.png "" 1 3000 30  (99 draws are kept)
#   Against another build of the package: R_LIBS=/path/to/lib nice -n 10 Rscript bench/sbc.R
#   The extended sampler: QUORVANE_SBC_SETTINGS="scale_moves=TRUE" (settings of the extended
#   routine, comma-separated name=value; logical, integer or decimal values) fits every replicate and
#   the prior check with the extended routine and those settings.
#   QUORVANE_SBC_XMEAN=5 draws the covariate x around 5 instead of 0.
#   QUORVANE_SBC_LINEAR=1 (with the extended routine) adds linear trends in z (centred and
#   scaled) to both coefficients, with their horseshoe prior, and ranks x's trend. Their
#   global scale is half-Cauchy(0.3) (setting linear_tau0), a scale that does not depend on
#   the outcome, so the trends are drawn directly.
#   Binary outcomes: QUORVANE_SBC_FAMILY=probit fits every replicate with the extended
#   routine's probit setting (latent error sd 1): the outcome is 1 where f plus a standard
#   normal error is positive. The error sd is then fixed and not ranked, and the scale of
#   tau's prior no longer depends on the outcome (tau0 = latent sd / sqrt(N)), so replicates
#   are drawn directly (no reweighting).
#   Error variance trees: QUORVANE_SBC_VARIANCE=1 (with the extended routine) gives the
#   errors variance sigma^2 s(z), s the product of 2 trees over z drawn from the tree prior,
#   each leaf a factor IG(4, 3), and ranks the error sd at the three watched observations
#   (sigma sqrt(s)) besides sigma; the variance trees are read back from the fit's text.
#   Measured: QUORVANE_SBC_SETTINGS="scale_moves=TRUE,tree_moves=TRUE,tree_updates=2"
#   QUORVANE_SBC_VARIANCE=1 Rscript bench/sbc.R 400 bench/output/sbc_variance.png "" 1 1000 10:
#   400 replicates, 124 s; chi-square p-values sigma 0.37, f at the three points 0.21, 0.33,
#   0.42, splits 0.36, log leaf sd 0.51, error sd at the three points 0.10, 0.61, 0.94.
#   1000 replicates, seeds 2 and 3 (92 s and about 120 s): sigma 0.99, 0.72; f 0.55, 0.008,
#   0.86 and 0.14, 0.80, 0.64; splits 0.26, 0.60; log leaf sd 0.36, 0.02; error sd 0.13,
#   0.75, 0.52 and 0.27, 0.88, 0.92. The two small p-values are single odd bins (66 of 100
#   in a middle bin of f at z = 0.02; 134 in one of the leaf sd) in one run each, not a
#   slope or a U; neither recurs in the other run.
#
# Prints a chi-square test of uniformity per quantity (10 bins) and writes the rank
# histograms (one panel per quantity, the expected count and its 99% band) to the png.
# Then checks the tree prior alone: a long chain with every covariate zero, whose trees
# must follow the prior, against direct draws of it.
# About 0.1 s per replicate on one core (about 2 minutes with the defaults). Not part of
# `make test`. The chains are long for so small a model because the shrinkage scales mix
# slowly: with warm-up 1000 and thin 10 the lowest rank bin of the leaf sd held 11.8% of
# 2500 replicates (3 standard errors above 10%) on a sampler that passes at 3000 and 30.
#
# The model: N = 40 observations, covariates (1, x) with x standard normal, one continuous
# modifier z uniform on (-1, 1) (the range uniform cutpoints are drawn from), M = 2 trees
# per coefficient, no sparsity, no random-combination rules; sigma_nu = 3, sigma_lambda = 1.
# The prior drawn from is the one the chain targets:
# - tree shape: a node at depth d splits with probability 0.95 (1 + d)^-2; the rule's
#   cutpoint is uniform on the range of z that reaches the node; a tree in which some leaf
#   would hold fewer than 3 training observations is never visited by the chain (a grow
#   that makes such a leaf is refused), so such trees are redrawn (the prior restricted to
#   admissible trees, independently per tree);
# - leaf values N(0, sigma_mu_j^2) with sigma_mu_j^2 = c2 v / (c2 + v) / M, v = tau^2 lambda_j^2;
#   lambda_j half-Cauchy(1), tau half-Cauchy(tau0), c2 inverse-gamma(2, 8), each restricted to
#   [exp(-12), exp(12)] like the slice updates;
# - sigma^2 = sigma_nu sigma_lambda / chi-square(sigma_nu).
# The scale tau0 = s_y / sqrt(N) of the prior of tau depends on the outcome. The posterior
# the chain targets is then proportional to prior(theta; tau0(y)) p(y | theta), and the
# replicates must be drawn from that joint: tau is proposed from a half-Cauchy with a fixed
# scale t_ref and the whole replicate (parameters and outcome) is kept with probability
# w / W, w the ratio of the two truncated half-Cauchy densities at tau with the scale tau0(y)
# and t_ref. W is set from a pilot run; the count of replicates with w > W (which make the
# draw inexact) is printed and should be 0.

args <- commandArgs(trailingOnly = TRUE)
n_rep <- if (length(args) >= 1) as.integer(args[1]) else 1000L
out_png <- if (length(args) >= 2) args[2] else file.path("bench", "output", "sbc.png")
label <- if (length(args) >= 3) args[3] else ""
seed <- if (length(args) >= 4) as.integer(args[4]) else 1L
burn <- if (length(args) >= 5) as.integer(args[5]) else 3000L
thin <- if (length(args) >= 6) as.integer(args[6]) else 30L
suppressMessages(library(Quorvane))

# The positional argument lists of the fit routines, shared with the tests.
script_dir <- dirname(normalizePath(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
sys.source(file.path(script_dir, "..", "tests", "testthat", "helper-tarvel-call.R"),
           envir = environment())

# Settings of the extended routine from QUORVANE_SBC_SETTINGS; NULL fits with the routine.
sbc_settings <- local({
  spec <- Sys.getenv("QUORVANE_SBC_SETTINGS", "")
  if (!nzchar(spec)) return(NULL)
  pairs <- strsplit(strsplit(spec, ",")[[1]], "=")
  values <- lapply(pairs, function(kv) {
    v <- trimws(kv[2])
    if (v %in% c("TRUE", "FALSE")) as.logical(v) else if (grepl(".", v, fixed = TRUE)) as.numeric(v) else as.integer(v)
  })
  stats::setNames(values, vapply(pairs, function(kv) trimws(kv[1]), ""))
})
probit <- identical(Sys.getenv("QUORVANE_SBC_FAMILY"), "probit")
if (probit) sbc_settings <- c(sbc_settings, list(probit = TRUE))
linear <- identical(Sys.getenv("QUORVANE_SBC_LINEAR"), "1")
hetero <- identical(Sys.getenv("QUORVANE_SBC_VARIANCE"), "1")
if (hetero && is.null(sbc_settings)) stop("QUORVANE_SBC_VARIANCE needs QUORVANE_SBC_SETTINGS")
H <- 2L; var_a <- 4; var_b <- 3
if (hetero) {
  sbc_settings <- c(sbc_settings, list(variance_theta = 1, variance_trees = H,
                                       variance_a = var_a, variance_b = var_b))
}
if (linear && is.null(sbc_settings)) stop("QUORVANE_SBC_LINEAR needs QUORVANE_SBC_SETTINGS")
fit_chain <- function(...) {
  if (is.null(sbc_settings)) fit_ind(...) else fit_ext(..., settings = sbc_settings)
}
if (!is.null(sbc_settings) && !nzchar(label)) {
  label <- paste0("(", paste(Filter(nzchar, c(if (probit) "probit", Sys.getenv("QUORVANE_SBC_SETTINGS"))),
                             collapse = " "), ")")
}

N <- 40L; M <- 2L; p <- 2L
sigma_nu <- 3; sigma_lambda <- 1
alpha <- 0.95; beta <- 2; min_leaf <- 3L
nd <- 99L
n_bins <- 10L
log_lim <- 12

set.seed(20261215)
# QUORVANE_SBC_XMEAN moves the covariate away from zero (say 5), where intercept and slope
# trade off and the ridge moves of the extended sampler do their work.
X <- rbind(rep(1, N), rnorm(N) + as.numeric(Sys.getenv("QUORVANE_SBC_XMEAN", "0")))
z <- runif(N, -1, 1)
watch <- sapply(c(-0.7, 0, 0.7), function(v) which.min(abs(z - v)))
u <- (z - mean(z)) / sd(z)
if (linear) sbc_settings <- c(sbc_settings, list(linear_basis = u, linear_tau0 = 0.3))

# --- prior draws ---------------------------------------------------------------------

# One tree from the depth prior: its leaves as intervals of z, splits cut uniformly
# within the node's range. Redrawn until every leaf holds at least min_leaf observations.
draw_tree <- function() {
  repeat {
    grow <- function(lo, hi, d) {
      if (runif(1) < alpha / (1 + d)^beta) {
        cut <- runif(1, lo, hi)
        rbind(grow(lo, cut, d + 1), grow(cut, hi, d + 1))
      } else {
        cbind(lo = lo, hi = hi)
      }
    }
    leaves <- grow(-1, 1, 0)
    counts <- apply(leaves, 1, function(b) sum(z >= b[1] & z < b[2]))
    if (all(counts >= min_leaf)) return(leaves)
  }
}

# Value of a tree at every z, leaf values mu in the order of the leaves.
tree_values <- function(leaves, mu) {
  mu[findInterval(z, c(leaves[, "lo"], 1), left.open = FALSE, rightmost.closed = TRUE)]
}

# Half-Cauchy(scale) draw restricted to [exp(-lim), exp(lim)].
rhalfcauchy <- function(scale) {
  repeat {
    v <- abs(scale * rcauchy(1))
    if (abs(log(v)) <= log_lim) return(v)
  }
}
rinvgamma <- function(shape, scale) {
  repeat {
    v <- scale / rgamma(1, shape)
    if (abs(log(v)) <= log_lim) return(v)
  }
}
# Log density of that restricted half-Cauchy at v.
dhalfcauchy_log <- function(v, scale) {
  mass <- (2 / pi) * (atan(exp(log_lim) / scale) - atan(exp(-log_lim) / scale))
  log(2 / (pi * scale)) - log1p((v / scale)^2) - log(mass)
}

tau0_of <- function(y) if (probit) 1 / sqrt(N) else sd(y) / sqrt(N)

# One joint draw (parameters and outcome) with tau from half-Cauchy(t_ref).
draw_proposal <- function(t_ref) {
  lambda <- c(rhalfcauchy(1), rhalfcauchy(1))
  tau <- rhalfcauchy(t_ref)
  c2 <- rinvgamma(2, 8)
  v <- tau^2 * lambda^2
  sigma_mu <- sqrt(pmax(1e-20, c2 * v / (c2 + v))) / sqrt(M)
  beta_z <- matrix(0, N, p)
  splits <- 0L
  for (j in seq_len(p)) for (m in seq_len(M)) {
    leaves <- draw_tree()
    splits <- splits + nrow(leaves) - 1L
    beta_z[, j] <- beta_z[, j] + tree_values(leaves, rnorm(nrow(leaves), 0, sigma_mu[j]))
  }
  sigma <- if (probit) 1 else sqrt(sigma_nu * sigma_lambda / rchisq(1, sigma_nu))
  s <- rep(1, N)
  if (hetero) {
    for (h in seq_len(H)) {
      leaves <- draw_tree()
      s <- s * tree_values(leaves, var_b / rgamma(nrow(leaves), var_a))
    }
  }
  gamma <- c(0, 0)
  if (linear) {
    tau_l <- abs(0.3 * rcauchy(1))
    gamma <- rnorm(2, 0, tau_l * abs(rcauchy(2)))
    beta_z <- beta_z + outer(u, gamma)
  }
  f <- colSums(X * t(beta_z))
  y <- f + rnorm(N, 0, sigma * sqrt(s))
  if (probit) y <- as.numeric(y > 0)
  tau0 <- tau0_of(y)
  log_w <- dhalfcauchy_log(tau, tau0) - dhalfcauchy_log(tau, t_ref)
  list(y = y, truth = c(sigma = sigma, f[watch], splits = splits,
                        log_sigma_mu = log(sigma_mu[1]), trend = gamma[2],
                        sd = sigma * sqrt(s[watch])),
       log_w = log_w)
}

# --- the reference scale and the bound W from a pilot run --------------------------

set.seed(seed + 1e6)
pilot_tau0 <- replicate(400, tau0_of(draw_proposal(0.2)$y))
t_ref <- median(pilot_tau0)
pilot_w <- replicate(4000, exp(draw_proposal(t_ref)$log_w))
W <- if (probit) 1 else 3 * max(pilot_w)

# --- replicates ----------------------------------------------------------------------

quantities <- c("error sd", sprintf("f at z = %.2f, x = %.2f", z[watch], X[2, watch]),
                "number of splits", "log leaf sd (intercept)", "linear trend of x",
                sprintf("error sd at z = %.2f", z[watch]))
ranked <- seq_along(quantities)
if (probit) ranked <- setdiff(ranked, 1L)
if (!linear) ranked <- setdiff(ranked, 7L)
if (!hetero) ranked <- setdiff(ranked, 8:10)
if (hetero) quantities[1L] <- "sigma"

# The error sd at the watched observations of every saved draw: sigma sqrt(s), log s read
# from the variance trees' text by the prediction routines.
sd_draws <- function(fit, sigma) {
  if (!hetero) return(matrix(0, length(sigma), 3L))
  forest <- .Call("_Quorvane_read_forest", lapply(fit$variance_trees, list), 1L, H,
                  PACKAGE = "Quorvane")
  log_s <- .Call("_Quorvane_predict_forest", forest, matrix(z[watch], 1),
                 matrix(0L, 0L, 3L), 1L, PACKAGE = "Quorvane")
  sigma * exp(0.5 * matrix(log_s, length(sigma), 3L))
}
quantities <- quantities[ranked]
ranks <- matrix(NA_integer_, n_rep, length(quantities), dimnames = list(NULL, quantities))
set.seed(seed)
proposals <- 0L; over_bound <- 0L
saved_iter <- burn + (seq_len(nd) - 1L) * thin + 1L
t_start <- proc.time()[["elapsed"]]
for (r in seq_len(n_rep)) {
  repeat {
    proposals <- proposals + 1L
    d <- draw_proposal(t_ref)
    w <- exp(d$log_w)
    if (w > W) over_bound <- over_bound + 1L
    if (runif(1) < w / W) break
  }
  fit <- fit_chain(Y = d$y, X = X, Z_cont = matrix(z, 1), M = M, nd = nd, burn = burn,
                 thin = thin, sigma_nu = sigma_nu, sigma_lambda = sigma_lambda)
  lam <- fit$lambda[saved_iter, 1]; tau <- fit$tau[saved_iter]; c2 <- fit$c2[saved_iter]
  v <- tau^2 * lam^2
  draws <- cbind(fit$sigma[saved_iter], fit$fit_train[, watch],
                 apply(fit$var_count[saved_iter, , , drop = FALSE], 1, sum),
                 log(sqrt(pmax(1e-20, c2 * v / (c2 + v))) / sqrt(M)),
                 if (linear) fit$linear[, 2] else 0,
                 sd_draws(fit, fit$sigma[saved_iter]))[, ranked]
  truth <- d$truth[ranked]
  # Rank with ties broken at random (the split count is discrete).
  ranks[r, ] <- vapply(seq_along(quantities), function(k) {
    below <- sum(draws[, k] < truth[k]); tied <- sum(draws[, k] == truth[k])
    below + sample.int(tied + 1L, 1L) - 1L
  }, integer(1))
}
elapsed <- proc.time()[["elapsed"]] - t_start

# --- uniformity ----------------------------------------------------------------------

bins <- (ranks * n_bins) %/% (nd + 1L) + 1L
counts <- apply(bins, 2, function(b) tabulate(b, n_bins))
expected <- n_rep / n_bins
chisq <- colSums((counts - expected)^2 / expected)
p_value <- pchisq(chisq, n_bins - 1L, lower.tail = FALSE)

cat(sprintf("SBC %s: %d replicates (N = %d, %d covariates, %d trees each; %d draws, thin %d, warm-up %d), %.0f s\n",
            label, n_rep, N, p, M, nd, thin, burn, elapsed))
cat(sprintf("  tau proposal scale %.3f, bound W %.2f, acceptance %.2f, replicates beyond the bound %d\n",
            t_ref, W, n_rep / proposals, over_bound))
cat(sprintf("  %-32s %8s %8s   counts per bin (expected %.1f)\n", "quantity", "chisq", "p",
            expected))
for (k in seq_along(quantities))
  cat(sprintf("  %-32s %8.1f %8.4f   %s\n", quantities[k], chisq[k], p_value[k],
              paste(counts[, k], collapse = " ")))

# --- the tree prior alone ---------------------------------------------------------------
# With every covariate zero the data say nothing about the trees, so the chain's trees must
# follow the prior drawn from above. Compares the distribution of the number of splits of
# one ensemble (M trees) in a long thinned chain with direct draws.
# (The variance trees' prior is checked in tests/cpp.)
if (!hetero) {
  long_thin <- 10L; long_nd <- 4000L
  set.seed(seed + 2e6)
  prior_splits <- replicate(20000, sum(replicate(M, nrow(draw_tree()) - 1L)))
  flat <- fit_chain(Y = if (probit) rbinom(N, 1, 0.5) else rnorm(N), X = matrix(0, p, N), Z_cont = matrix(z, 1), M = M,
                  nd = long_nd, burn = burn, thin = long_thin, sigma_nu = sigma_nu,
                  sigma_lambda = sigma_lambda, save_samples = FALSE)
  chain_splits <- flat$var_count[burn + (seq_len(long_nd) - 1L) * long_thin + 1L, 1, 1]
  batch_means <- colMeans(matrix(chain_splits, ncol = 40))
  cat(sprintf("  covariates zero: splits per ensemble, chain mean %.3f (batch-means se %.3f), prior mean %.3f (se %.3f)\n",
              mean(chain_splits), sd(batch_means) / sqrt(40), mean(prior_splits),
              sd(prior_splits) / sqrt(length(prior_splits))))
  levels_all <- sort(unique(c(prior_splits, chain_splits)))
  cat("    splits      ", sprintf("%6d", levels_all), "\n")
  cat("    chain share ", sprintf("%6.3f", tabulate(chain_splits + 1L, max(levels_all) + 1L)[levels_all + 1L] / long_nd), "\n")
  cat("    prior share ", sprintf("%6.3f", tabulate(prior_splits + 1L, max(levels_all) + 1L)[levels_all + 1L] / length(prior_splits)), "\n")
}

dir.create(dirname(out_png), showWarnings = FALSE, recursive = TRUE)
band <- qbinom(c(0.005, 0.995), n_rep, 1 / n_bins)
png(out_png, width = 1500, height = 900, res = 120)
par(mfrow = c(2, if (length(quantities) > 6) 4 else 3), mar = c(4, 4, 3.5, 1), oma = c(0, 0, 2.5, 0))
for (k in seq_along(quantities)) {
  ylim <- c(0, max(counts[, k], band[2]) * 1.1)
  barplot(counts[, k], ylim = ylim, space = 0, col = NA, border = NA, axes = FALSE,
          xlab = "rank bin (1: truth below nearly all draws)", ylab = "replicates")
  rect(0, band[1], n_bins, band[2], col = adjustcolor("steelblue", 0.3), border = NA)
  barplot(counts[, k], names.arg = seq_len(n_bins), space = 0, add = TRUE,
          col = adjustcolor("grey40", 0.6), border = "grey20")
  abline(h = expected, col = "steelblue4", lwd = 2)
  abline(h = band, col = "steelblue4", lty = 2)
  title(sprintf("%s\nchi-square %.1f on %d df, p = %.2g", quantities[k], chisq[k],
                n_bins - 1L, p_value[k]), cex.main = 1)
}
mtext(sprintf("Rank histograms %s: %d replicates; line = expected count, band = its 99%% range",
              label, n_rep), outer = TRUE, cex = 1.1)
invisible(dev.off())
cat("  histograms written to", out_png, "\n")

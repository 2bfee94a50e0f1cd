# Convergence diagnostics. Every chain keeps the draws of a few monitored quantities: each
# coefficient function averaged over the training observations (over an evenly spaced
# subset of them in large data) and evaluated at a spread of observations. Together with
# the error sd, the correlation and the shrinkage scales they are checked after every fit
# with rank-normalised split R-hat and bulk and tail effective sample sizes.

# Largest number of training observations the monitored averages run over, and the
# number of observations at which the coefficient functions are monitored.
monitor_average_rows <- 2000L
monitor_point_rows <- 12L

# Limits beyond which a quantity counts as not converged: R-hat above 1.05, or a bulk or
# tail effective sample size below 100 per chain.
rhat_limit <- 1.05
ess_per_chain <- 100

# The rows a chain monitors (1-based), chosen without random numbers so that the chain's
# draws are those of an unmonitored fit: evenly spaced rows for the averages, and rows at
# evenly spaced ranks of the first modifier for the pointwise values. The modifiers of
# their union travel with the chain, to evaluate its trees there.
monitor_input <- function(zmat, n, p, trees) {
  avg <- unique(round(seq(1, n, length.out = min(n, monitor_average_rows))))
  first <- if (length(zmat$z_cont) > 1L) zmat$z_cont[1L, ] else zmat$z_cat[1L, ]
  points <- order(first)[unique(round(seq(1, n, length.out = min(n, monitor_point_rows))))]
  rows <- sort(unique(c(avg, points)))
  pick <- function(z) if (length(z) > 1L) z[, rows, drop = FALSE] else z
  list(rows = rows, avg = match(avg, rows), points = match(points, rows),
       point_rows = points, z_cont = pick(zmat$z_cont), z_cat = pick(zmat$z_cat), p = p,
       trees = trees)
}

# Draws of the monitored quantities on the standardised scale: `average` (draws x
# coefficients) and `points` (draws x points x coefficients), from the chain's coefficient
# draws at the training data when it kept them, otherwise from its trees.
monitor_draws <- function(monitor, beta, trees, linear = NULL) {
  if (!is.null(beta)) {
    average <- .Call("_Quorvane_monitor_average", beta, monitor$rows[monitor$avg],
                     PACKAGE = "Quorvane")
    return(list(average = average,
                points = beta[, monitor$rows[monitor$points], , drop = FALSE],
                point_rows = monitor$point_rows))
  } else {
    # At least two rows (a fit has two or more observations), so a modifier matrix is
    # never a one-element placeholder.
    at <- .Call("_Quorvane_predict_tarvel", trees, monitor$p, monitor$trees, monitor$z_cont,
                monitor$z_cat, FALSE, PACKAGE = "Quorvane")
    if (!is.null(linear)) at <- add_linear_part(at, monitor$linear, linear)
  }
  average <- .Call("_Quorvane_monitor_average", at, monitor$avg, PACKAGE = "Quorvane")
  list(average = average, points = at[, monitor$points, , drop = FALSE],
       point_rows = monitor$point_rows)
}

# The monitored draws of one chain on the data's scale, named by coefficient.
rescale_monitor <- function(monitor, scaling, names_beta) {
  d <- dim(monitor$average)
  avg <- rescale_draws(array(monitor$average, c(d[1L], 1L, d[2L])), scaling)
  monitor$average <- matrix(avg, d[1L], d[2L], dimnames = list(NULL, names_beta))
  monitor$points <- rescale_draws(monitor$points, scaling)
  dimnames(monitor$points) <- list(NULL, NULL, names_beta)
  monitor
}

# Iterations x chains x variables array of the named scalar quantities: the error sd on
# the outcome's scale, the correlation, the average of every coefficient function, and the
# shrinkage scales (global, slab, and the local scale of every coefficient by name).
scalar_draws_array <- function(object) {
  keep <- saved_iterations(object$settings)
  names_beta <- coef_names(object)
  p <- length(names_beta)
  per_chain <- lapply(seq_along(object$chains), function(k) {
    ch <- object$chains[[k]]
    # A binomial fit's latent error sd is fixed at 1: not a quantity to monitor.
    vars <- if (!is_binary_fit(object)) cbind(sigma = ch$sigma[keep] * sigma_scale(object))
    # With a model of the error variance, also the error sd at a few monitored rows.
    vars <- cbind(vars, variance_monitor(object, k))
    if (object$errors == "compound") vars <- cbind(vars, rho = ch$rho[keep])
    avg <- ch$monitor$average
    colnames(avg) <- paste0("beta[", names_beta, "]")
    lambda <- matrix(ch$lambda[keep, ], length(keep), p)
    colnames(lambda) <- paste0("lambda[", names_beta, "]")
    cbind(vars, avg, tau = ch$tau[keep], c2 = ch$c2[keep], lambda)
  })
  chain_array(per_chain)
}

# The coefficient functions at the monitored observations, named beta[covariate,row] by
# the row name of the observation in the data.
pointwise_draws_array <- function(object) {
  rows <- rownames(object$modifier_frame)
  per_chain <- lapply(object$chains, function(ch) {
    pts <- ch$monitor$points
    d <- dim(pts)
    m <- matrix(pts, d[1L], d[2L] * d[3L])
    colnames(m) <- paste0("beta[", rep(dimnames(pts)[[3L]], each = d[2L]), ",",
                          rows[ch$monitor$point_rows], "]")
    m
  })
  chain_array(per_chain)
}

# Binds per-chain draws x variables matrices into a posterior draws_array.
chain_array <- function(per_chain) {
  vars <- colnames(per_chain[[1L]])
  arr <- array(unlist(per_chain), c(nrow(per_chain[[1L]]), length(vars), length(per_chain)))
  arr <- aperm(arr, c(1L, 3L, 2L))
  dimnames(arr) <- list(iteration = NULL, chain = NULL, variable = vars)
  posterior::as_draws_array(arr)
}

# R-hat and bulk and tail effective sample sizes of every monitored quantity, with a flag
# for the ones that have not converged. Constant quantities have no R-hat (NA) and are
# not flagged. Each quantity also gets what tells the kinds of non-convergence apart: the
# smallest effective sample size of a single chain judged by its own autocorrelation
# (`ess_within`), the Monte Carlo error of its mean as a share of its posterior sd
# (`mcse_share`), and whether the chains' means differ beyond the Monte Carlo errors the
# chains' own autocorrelations give them (`apart`, see chains_apart()). A flagged
# quantity's `kind` is "apart" when they do, and R-hat fails: each chain looks settled by itself, yet they
# have settled in different places, and running them longer at the same pace does not
# bring them together. Otherwise it is "slow": the chains agree within their errors,
# which are too large, and longer chains shrink them.
convergence_table <- function(object) {
  points <- pointwise_draws_array(object)
  both <- posterior::bind_draws(scalar_draws_array(object), points, along = "variable")
  tab <- suppressWarnings(posterior::summarise_draws(
    both, sd = stats::sd, rhat = posterior::rhat, ess_bulk = posterior::ess_bulk,
    ess_tail = posterior::ess_tail, mcse_mean = posterior::mcse_mean,
    ess_within = ess_within, apart = chains_apart))
  # Plain columns: the summary's columns carry display classes on which median() or
  # quantile() fail.
  tab <- data.frame(lapply(as.data.frame(tab), function(v) {
    if (is.numeric(v)) as.vector(unclass(v)) else as.character(v)
  }), stringsAsFactors = FALSE)
  min_ess <- ess_per_chain * length(object$chains)
  ess <- pmin(tab$ess_bulk, tab$ess_tail)
  # Too few draws for an estimate (NA) count as too few, unless the quantity is constant.
  varies <- !is.na(tab$sd) & tab$sd > 0
  # Coefficient functions at single observations, as opposed to the scalar quantities.
  tab$pointwise <- tab$variable %in% posterior::variables(points)
  tab$poor_rhat <- !is.na(tab$rhat) & tab$rhat > rhat_limit
  tab$poor_ess <- (!is.na(ess) & ess < min_ess) | (is.na(ess) & varies)
  # Badness on a common scale: how far past its limit each quantity is.
  tab$badness <- pmax(ifelse(is.na(tab$rhat), 0, (tab$rhat - 1) / (rhat_limit - 1)),
                      ifelse(is.na(ess), ifelse(varies, min_ess, 0), min_ess / pmax(ess, 1)))
  tab$mcse_share <- ifelse(varies, tab$mcse_mean / tab$sd, NA_real_)
  tab$apart <- !is.na(tab$apart) & tab$apart > 0.5
  flagged <- tab$poor_rhat | tab$poor_ess
  # A chain can vouch for its own Monte Carlo error only with some effective draws of its
  # own; below that, chains that disagree are merely slow. And chains are only apart where
  # their disagreement fails R-hat: a quantity flagged for its effective sample size
  # alone needs more draws.
  vouch <- !is.na(tab$ess_within) & tab$ess_within >= ess_within_min
  tab$kind <- ifelse(!flagged, NA_character_,
                     ifelse(tab$apart & vouch & tab$poor_rhat, "apart", "slow"))
  tab$mcse_mean <- NULL
  tab
}

# Chains "differ beyond their Monte Carlo error" when the chi-squared statistic of their
# means, each weighted by its own Monte Carlo error, exceeds this quantile.
apart_quantile <- 0.999
# Effective draws a chain needs of its own before its Monte Carlo error is taken at its
# word. Four chains of one AR(1) process with 10-40 effective draws each (autocorrelation
# 0.9 to 0.98 over 1,000 draws) are called apart in at most 3 of 100 replicates (none from
# 20 on); with fewer the autocorrelation is underestimated and calls grow (11 of 100 at 6).
ess_within_min <- 10

# Effective sample size of every chain of a quantity (iterations x chains matrix) by its
# own autocorrelation, without splitting it: what the chain alone says of its precision.
chain_ess <- function(x) {
  suppressWarnings(apply(x, 2L, function(v) posterior::ess_basic(v, split = FALSE)))
}

# Smallest effective sample size of a quantity within any one chain.
ess_within <- function(x) {
  x <- as.matrix(x)
  if (nrow(x) < 4L || all(x == x[1L])) return(NA_real_)
  min(chain_ess(x))
}

# Whether the chains' means of a quantity differ beyond their Monte Carlo errors
# (1 or 0; NA for one chain): the statistic sum_c (m_c - m)^2 / se_c^2, with m the
# precision-weighted mean and se_c chain c's Monte Carlo standard error of its mean (its
# sd over the square root of its own effective sample size), is about chi-squared with
# (chains - 1) degrees of freedom when the chains sample one distribution. As for R-hat,
# the draws are first replaced by the normal scores of their ranks over all chains, so
# that heavy tails (of the shrinkage scales, say) do not decide it.
chains_apart <- function(x) {
  x <- as.matrix(x)
  if (ncol(x) < 2L || nrow(x) < 4L || all(x == x[1L])) return(NA_real_)
  x <- matrix(stats::qnorm((rank(x, ties.method = "average") - 3 / 8) / (length(x) + 1 / 4)),
              nrow(x))
  m <- colMeans(x)
  se <- apply(x, 2L, stats::sd) / sqrt(chain_ess(x))
  if (!all(is.finite(se))) return(NA_real_)
  se <- pmax(se, .Machine$double.eps * pmax(1, abs(m)))
  centre <- sum(m / se^2) / sum(1 / se^2)
  as.numeric(sum((m - centre)^2 / se^2) > stats::qchisq(apart_quantile, ncol(x) - 1L))
}

# The kind of non-convergence of a fit, from its flagged quantities: "pointwise" when only
# coefficient functions at single observations are flagged; otherwise "apart" when the
# chains disagree on the error sd (or the correlation) - their fits to the data differ -
# or when at least half the flagged quantities are of that kind; else "slow".
convergence_kind <- function(poor) {
  if (!nrow(poor)) return("none")
  if (only_pointwise(poor)) return("pointwise")
  kinds <- poor$kind %||% rep("slow", nrow(poor))
  error_apart <- any(poor$variable %in% c("sigma", "rho") & kinds == "apart")
  if (error_apart || sum(kinds == "apart") >= sum(kinds != "apart")) "apart" else "slow"
}

# Warns, once per fit, when any monitored quantity has not converged, naming the worst
# ones, the kind of problem and what helps with it. Off with
# options(quorvane.check_convergence = FALSE).
check_convergence <- function(object) {
  if (!isTRUE(getOption("quorvane.check_convergence", TRUE))) return(invisible(NULL))
  tab <- convergence_table(object)
  poor <- tab[tab$poor_rhat | tab$poor_ess, , drop = FALSE]
  if (!nrow(poor)) return(invisible(tab))
  warning(convergence_message(poor, nrow(tab), object$settings, length(object$chains)),
          call. = FALSE)
  invisible(tab)
}

convergence_message <- function(poor, total, settings, chains) {
  worst <- poor[order(-poor$badness), , drop = FALSE][seq_len(min(3L, nrow(poor))), ]
  shown <- sprintf("%s (R-hat %s, bulk ESS %s, tail ESS %s)", worst$variable,
                   format_stat(worst$rhat, 3), format_stat(worst$ess_bulk, 0),
                   format_stat(worst$ess_tail, 0))
  paste0("the chains have not converged: ", nrow(poor), " of ", total,
         " monitored quantities have R-hat above ", rhat_limit, " or an effective ",
         "sample size below ", ess_per_chain * chains, " (", ess_per_chain, " per chain). ",
         kind_sentence(poor, chains), "Worst: ", paste(shown, collapse = "; "), ". ",
         advice_sentence(poor, settings, chains),
         " See summary(fit) and vignette(\"convergence\", package = \"Quorvane\").")
}

# What kind of problem the flagged quantities show, in a sentence or two.
kind_sentence <- function(poor, chains) {
  switch(convergence_kind(poor),
    pointwise = paste0(
      "All of them are coefficient functions at single observations; the error sd, ",
      "the shrinkage scales and the coefficient functions' averages passed. ",
      if (any(is.finite(poor$mcse_share))) {
        paste0("Their Monte Carlo error is at most ",
               share_text(max(poor$mcse_share, na.rm = TRUE)), " of their posterior sd. ")
      }),
    apart = {
      apart <- poor$kind %in% "apart"
      error <- intersect(c("sigma", "rho"), poor$variable[apart])
      paste0(
        "The chains settled into different fits: they disagree on ",
        if (length(error)) paste0(c(sigma = "the error sd", rho = "the correlation")[error],
                                  collapse = " and "),
        if (length(error) && sum(apart) > length(error)) " and ",
        if (sum(apart) > length(error)) paste0(sum(apart) - length(error), " more of the ",
                                               "flagged quantities"),
        " beyond the Monte Carlo error that each chain's own autocorrelation gives",
        if (any(!apart)) paste0("; the other ", sum(!apart), " mix slowly within each chain"),
        ". ")
    },
    slow = paste0(
      "The chains mix slowly: the flagged quantities' effective sample size is low within ",
      "each chain",
      if (any(is.finite(poor$ess_within))) {
        paste0(" (smallest per chain ", format_stat(min(poor$ess_within, na.rm = TRUE), 0), ")")
      }, ". "))
}

# Advice measured to help with each kind (figures in bench/convergence.R's header): longer
# chains and thinning raise the effective sample size of slowly mixing chains in
# proportion; chains that settled apart stay apart when run five times longer (Boston),
# their pooled summaries' Monte Carlo error comes from the spread between chains and falls
# with more of them, and their pooled predictions cross-validate as well as stacked ones.
advice_sentence <- function(poor, settings, chains) {
  draws <- sprintf("more draws or thinning (draws, now %d; thin, now %d)", settings$draws,
                   settings$thin)
  switch(convergence_kind(poor),
    pointwise = paste0("The averages and the error sd can be used as they are; for ",
                       "coefficients at single observations this precise, ", draws, "."),
    apart = paste0("Longer chains do not bring such chains together. Their pooled ",
                   "predictions are sound, but the Monte Carlo error of the summaries comes ",
                   "from the spread between the chains, which more chains reduce (chains, now ",
                   chains, "); compare_chains(fit) shows each chain's fit, and ",
                   "combine_chains(fit) weights them by predictive accuracy where some ",
                   "predict worse."),
    slow = paste0("Longer chains help: ",
                  # R-hat compares the halves of each chain too: a chain still drifting
                  # away from where it started needs a longer warm-up
                  if (any(poor$poor_rhat & poor$kind %in% c("slow", NA))) {
                    sprintf("a longer warm-up (burn, now %d) and ", settings$burn)
                  },
                  draws, longer_by(poor, chains),
                  if (chains < 4L) ", and more chains (chains = 4)", "."))
}

# How many times the draws the slowest flagged quantity needs for its effective sample
# size to reach the limit, if it grows in proportion to the draws.
longer_by <- function(poor, chains) {
  ess <- pmin(poor$ess_bulk, poor$ess_tail)
  ess <- ess[is.finite(ess) & ess > 0]
  if (!length(ess)) return("")
  k <- ceiling(ess_per_chain * chains / min(ess))
  if (k < 2L) return("")
  paste0(": about ", k, " times as many")
}

share_text <- function(x) {
  if (!is.finite(x)) return("unknown")
  paste0(formatC(100 * x, format = "f", digits = if (x < 0.1) 1 else 0), "%")
}

# Whether every flagged quantity is a coefficient function at a single observation: which
# kind of quantity is slow tells the user which results to doubt, and pointwise values
# alone leave the error sd, the scales and the averaged coefficients standing.
only_pointwise <- function(poor) !is.null(poor$pointwise) && all(poor$pointwise)

format_stat <- function(x, digits) {
  ifelse(is.na(x), "NA", formatC(x, format = "f", digits = digits))
}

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
  per_chain <- lapply(object$chains, function(ch) {
    # A binomial fit's latent error sd is fixed at 1: not a quantity to monitor.
    vars <- if (!is_binary_fit(object)) cbind(sigma = ch$sigma[keep] * sigma_scale(object))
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
# not flagged.
convergence_table <- function(object) {
  points <- pointwise_draws_array(object)
  both <- posterior::bind_draws(scalar_draws_array(object), points, along = "variable")
  tab <- suppressWarnings(posterior::summarise_draws(
    both, sd = stats::sd, rhat = posterior::rhat, ess_bulk = posterior::ess_bulk,
    ess_tail = posterior::ess_tail))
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
  tab
}

# Warns, once per fit, when any monitored quantity has not converged, naming the worst
# ones and what to change. Off with options(quorvane.check_convergence = FALSE).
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
  advice <- c(
    if (any(poor$poor_rhat)) sprintf("a longer warm-up (burn, now %d)", settings$burn),
    sprintf("more draws or thinning (draws, now %d; thin, now %d)", settings$draws,
            settings$thin),
    if (chains < 4L) "more chains (chains = 4)")
  kinds <- if (only_pointwise(poor)) {
    paste0("All of them are coefficient functions at single observations; the error sd, ",
           "the shrinkage scales and the coefficient functions' averages passed. ")
  }
  paste0("the chains have not converged: ", nrow(poor), " of ", total,
         " monitored quantities have R-hat above ", rhat_limit, " or an effective ",
         "sample size below ", ess_per_chain * chains, " (", ess_per_chain, " per chain). ",
         kinds, "Worst: ", paste(shown, collapse = "; "), ". Try ",
         paste(advice, collapse = ", "), "; see summary(fit) and posterior::summarise_draws(fit).")
}

# Whether every flagged quantity is a coefficient function at a single observation: which
# kind of quantity is slow tells the user which results to doubt, and pointwise values
# alone leave the error sd, the scales and the averaged coefficients standing.
only_pointwise <- function(poor) !is.null(poor$pointwise) && all(poor$pointwise)

format_stat <- function(x, digits) {
  ifelse(is.na(x), "NA", formatC(x, format = "f", digits = digits))
}

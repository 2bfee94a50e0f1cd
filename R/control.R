#' Settings of the sampler of a tarvel fit
#'
#' `tarvel_control()` collects the settings of the Markov chain Monte Carlo algorithm behind
#' [tarvel()] and the prior hyper-parameters that are set from the data or rarely need a
#' change, checks them, and returns them as an object to pass as
#' `tarvel(..., control = tarvel_control(...))`. What the model is (its terms, error
#' structure, family, number of trees, tree prior, centring and linear trends) is chosen
#' by the arguments of [tarvel()]; the settings here change how the posterior is explored,
#' or a prior detail, and with the defaults the convergence check after every fit says
#' whether the exploration was good enough.
#'
#' A setting whose default is `NULL` takes a value that depends on the sampler or on the
#' data; the setting's entry above gives it. The moves of the extended sampler
#' (`tree_updates`, `cut_moves`, `pair_moves`, `exchange_moves`, `slab_moves`,
#' `slab_exchange`, `warm_start`, `temper`) do not exist in the specified sampler
#' (`sampler = "specified"` in [tarvel()]): asking for them there is an error, and their
#' defaults are then none.
#' How much each move helps, measured on simulated and real data, is in the vignette
#' `vignette("convergence", package = "Quorvane")`.
#'
#' Every setting is checked when `tarvel_control()` is called, and an error names the
#' setting and the value refused. Settings passed to [tarvel()] itself (as
#' `tarvel(..., cut_moves = 0.1)`, the way of earlier versions) still work in this version,
#' with a message naming the `control` call to use instead; a setting given both ways is
#' an error.
#'
#' @param tree_updates Updates of each tree in every iteration, a whole number from 1 to
#'   100: each is one Metropolis-Hastings move of the tree's shape (grow, prune, change or
#'   cut move) followed by a draw of its leaves, made while the tree is out of the fit. `NULL` (the
#'   default) is 2 with the extended sampler (1 above 100,000 observations, where a second
#'   update costs nearly as much as a pass over the data and measured no faster mixing per
#'   second) and 1 with the specified one. A second update
#'   costs much less than a second iteration, because taking a tree out of the fit and
#'   putting it back is most of an update's work. Raise it when the convergence check
#'   flags coefficient functions at single observations; lower it to 1 for speed when the
#'   check is satisfied.
#' @param cut_moves Share (0 to 0.9) of the tree updates that are cut moves: the cutpoint
#'   of a node whose children are both leaves is drawn exactly from its conditional
#'   distribution given the tree's shape (leaf values integrated out), every gap between
#'   successive values of the node's observations weighed by its length and by the
#'   likelihood of the two leaves it makes. `NULL` is 0.25 with the extended sampler.
#'   Without them a chain can keep a sharp step in the wrong place for a long time; set 0
#'   only to compare, or to save about a quarter of the time on smooth problems. More than
#'   0.9 would leave too few updates to the grow and prune moves, which alone change a
#'   tree's size. `FALSE` counts as 0.
#' @param pair_moves Share (0 to 1) of every slope function's trees whose leaves are drawn
#'   jointly with those of an intercept tree after the trees of each iteration (exactly,
#'   from their joint conditional given the two trees' shapes). `NULL` is 1 with the
#'   extended sampler when the model has an intercept and a slope, otherwise none. They
#'   let an intercept and a slope that trade off in one region of the modifiers move
#'   together. Lower it to save time (about a quarter with 0) when the convergence check
#'   is satisfied without; it does not help with covariates far from zero.
#' @param exchange_moves Probability (0 to 1), per coefficient function and iteration,
#'   of proposing that two continuous modifiers trade places in every rule of that
#'   coefficient's trees (and in their splitting probabilities), accepted on the
#'   likelihood with the leaves integrated out. Only with `sparse = TRUE` in [tarvel()],
#'   independent errors and modifiers without cutpoint sets of their own. `NULL` is 0 (off):
#'   the move costs a pass over the data per pair of trees it touches. Try 0.2 when the
#'   flagged quantities are coefficients at single observations whose trees split on
#'   different modifiers in different chains: splits that barely change the fit take their
#'   modifier from the splitting probabilities, which drift slowly.
#' @param slab_moves `TRUE` (the default) for the joint move of the slab variance `c2`
#'   with every leaf value; where the local and global shrinkage scales are large the
#'   leaves' scale is set by `c2` alone, and only this move rescales those leaves together.
#'   `FALSE` only to compare.
#' @param slab_exchange `TRUE` (the default) for the exchange of `c2` against the local
#'   scales that leaves every coefficient's leaf scale (and so the fit) as it is, accepted
#'   on the scales' priors. `FALSE` only to compare.
#' @param warm_start Sweeps before the warm-up in which every tree is regrown from its
#'   root, choosing splits in proportion to their integrated likelihood, so that the chain
#'   starts near a good fit; a whole number from 0 to 1,000. `NULL` is 0: with the
#'   extended sampler's scale moves the chain finds the fit about as fast on its own, and a
#'   sweep costs about 20 iterations. Worth trying when the warm-up has to be short.
#' @param temper Warm-up iterations (at most `burn`) over which the tree and scale moves
#'   see the likelihood raised to a power rising from 0.1 to 1, so that early splits need
#'   stronger evidence; a whole number >= 0. `NULL` is 0 (off; it has not reduced the
#'   flagged quantities in our measurements).
#' @param sigma_nu Degrees of freedom of the scaled inverse chi-square prior of the
#'   error variance (on the standardised scale); default 3. Larger values make the prior
#'   more concentrated around its scale.
#' @param sigma_lambda Scale of that prior. `NULL` (the default) sets it from the data so
#'   that the prior probability of an error sd below a guess
#'   \eqn{\hat\sigma}{sigma_hat} is 0.9: `sigma_hat^2 * qchisq(0.1, sigma_nu) / sigma_nu`,
#'   the guess being the residual sd of a least-squares fit of the standardised outcome on
#'   the covariates and their products with the modifiers. Give a positive number for a
#'   prior of your own (a sensitivity analysis, or prior knowledge of the noise).
#' @param a_u,b_u Shape parameters of the Beta(`a_u`, `b_u`) prior of the sparsity
#'   parameter of the splitting probabilities (with `sparse = TRUE`); defaults 0.5 and 1.
#'   The sparsity parameter \eqn{u} sets how concentrated the Dirichlet prior on the
#'   modifiers' splitting probabilities is; a larger `a_u / b_u` spreads splits over more
#'   modifiers. Rarely changed.
#' @param prob_rc With `oblique = TRUE` in [tarvel()]: the share of proposed splits that
#'   are random linear combinations of the continuous modifiers, strictly between 0 and 1;
#'   default 0.5.
#' @param rho_init With `errors = "compound"`: the within-subject correlation the chains
#'   start from, strictly between 0 and 1. `NULL` (the default) starts from the
#'   intraclass correlation of least-squares residuals (kept within 0.05 and 0.95).
#' @param print_every Iterations between the native routine's own progress lines, a whole
#'   number >= 1; `NULL` is a tenth of a chain. The progress display of `verbose = TRUE`
#'   replaces them.
#' @param variance_spread,variance_trees With `variance` in [tarvel()]: the factor
#'   \eqn{k} by which the error sd may vary either way (a number > 1, default 3; the sd
#'   ratio \eqn{\sqrt{s(w)}}{sqrt(s(w))} then has a 95% prior interval of about
#'   \eqn{(1/k, k)}{(1/k, k)}): raise it when the sd may change by much more, as between
#'   the calm and the wild part of MASS::mcycle, where 6 scored higher in
#'   bench/variance.R; and the number of the variance's trees (default 10; more trees give
#'   a smoother \eqn{s} made of smaller steps).
#' @return An object of class `"tarvel_control"`: a named list of the settings, `NULL`
#'   where the default depends on the sampler or the data. A fit keeps it as
#'   `fit$control`; `print(fit)` lists the settings that are not defaults, and
#'   `update(fit, control = tarvel_control(...))` refits with new ones (the whole control
#'   is replaced; `control = modifyList(fit$control, list(tree_updates = 1))` changes one
#'   setting and keeps the others).
#' @seealso [tarvel()]; `vignette("convergence", package = "Quorvane")` for the
#'   convergence check and the measured effect of the settings.
#' @examples
#' ctrl <- tarvel_control(tree_updates = 1, cut_moves = 0.1)
#' ctrl
#' set.seed(1)
#' d <- data.frame(x = rnorm(100), z = runif(100))
#' d$y <- d$x * (d$z > 0.5) + rnorm(100, sd = 0.3)
#' fit <- tarvel(y ~ x, ~ z, data = d, trees = 10, draws = 100, burn = 100, chains = 1,
#'               control = ctrl)
#' fit$control
#' @export
tarvel_control <- function(tree_updates = NULL, cut_moves = NULL, pair_moves = NULL,
                           exchange_moves = NULL, slab_moves = TRUE, slab_exchange = TRUE,
                           warm_start = NULL, temper = NULL, sigma_nu = 3,
                           sigma_lambda = NULL, a_u = 0.5, b_u = 1, prob_rc = 0.5,
                           rho_init = NULL, print_every = NULL, variance_spread = 3,
                           variance_trees = 10) {
  optional <- function(x, check, ...) if (is.null(x)) NULL else check(x, ...)
  structure(list(
    tree_updates = optional(tree_updates, check_whole, "tree_updates", 1),
    cut_moves = optional(cut_moves, check_cut_moves),
    pair_moves = optional(pair_moves, check_share, "pair_moves"),
    exchange_moves = optional(exchange_moves, check_share, "exchange_moves"),
    slab_moves = check_flag(slab_moves, "slab_moves"),
    slab_exchange = check_flag(slab_exchange, "slab_exchange"),
    warm_start = optional(warm_start, check_whole, "warm_start", 0),
    temper = optional(temper, check_whole, "temper", 0),
    sigma_nu = check_positive(sigma_nu, "sigma_nu"),
    sigma_lambda = optional(sigma_lambda, check_positive, "sigma_lambda"),
    a_u = check_positive(a_u, "a_u"),
    b_u = check_positive(b_u, "b_u"),
    prob_rc = check_unit(prob_rc, "prob_rc"),
    rho_init = optional(rho_init, check_unit, "rho_init"),
    print_every = optional(print_every, check_whole, "print_every", 1),
    variance_spread = check_variance_spread(variance_spread),
    variance_trees = check_whole(variance_trees, "variance_trees", 1)),
    class = "tarvel_control")
}

# What a NULL (or the default value) of each setting means, for print().
control_defaults <- c(
  tree_updates = "2 (1 above 100,000 observations or with the specified sampler)",
  cut_moves = "0.25 (none with the specified sampler)",
  pair_moves = "1 with an intercept and a slope (none with the specified sampler)",
  exchange_moves = "0",
  warm_start = "0",
  temper = "0",
  sigma_lambda = "set from the data",
  rho_init = "intraclass correlation of least-squares residuals",
  print_every = "a tenth of a chain")

#' @export
print.tarvel_control <- function(x, ...) {
  cat("Sampler settings (tarvel_control):\n")
  shown <- vapply(names(x), function(name) {
    if (is.null(x[[name]])) paste0("default: ", control_defaults[[name]]) else
      format(x[[name]])
  }, character(1))
  changed <- names(control_changes(x))
  lines <- paste0("  ", format(names(x)), "  ", shown, ifelse(names(x) %in% changed,
                                                              "  (changed)", ""))
  cat(lines, sep = "\n")
  invisible(x)
}

# The settings of a control object that differ from tarvel_control()'s defaults.
control_changes <- function(control) {
  defaults <- tarvel_control()
  differs <- vapply(names(defaults), function(name) {
    !identical(control[[name]], defaults[[name]])
  }, logical(1))
  unclass(control)[names(defaults)[differs]]
}

# The changed settings as the call that makes them, e.g. "tarvel_control(cut_moves = 0.1)".
control_call_text <- function(settings) {
  args <- vapply(settings, function(v) deparse1(if (is.integer(v)) as.double(v) else v),
                 character(1))
  paste0("tarvel_control(", paste(names(settings), args, sep = " = ", collapse = ", "), ")")
}

# The control of a fit: `control` (a tarvel_control object or a list of its settings)
# with the sampler settings passed through tarvel()'s `...` merged in. Those still work,
# with a message naming the control call that replaces them; a setting given both ways,
# and any other name in `...`, is an error.
fit_control <- function(control, dots) {
  if (is.null(control)) control <- list()
  if (!is.list(control)) {
    stop("control must be made by tarvel_control(), not ", show_value(control),
         call. = FALSE)
  }
  # Checked again: a list, or a control edited after it was made (as by modifyList()).
  unknown_settings(names(control) %||% rep("", length(control)), "in control")
  control <- do.call(tarvel_control, unclass(control))
  if (!length(dots)) return(control)
  unknown_settings(names(dots) %||% rep("", length(dots)), "")
  given <- names(control_changes(control))
  twice <- intersect(names(dots), given)
  if (length(twice)) {
    stop(quote_names(twice), " given both to tarvel() and in control; give ",
         if (length(twice) > 1L) "them" else "it", " in control only", call. = FALSE)
  }
  merged <- do.call(tarvel_control, utils::modifyList(unclass(control), dots))
  message("tarvel: ", quote_names(names(dots)), if (length(dots) > 1L) " are sampler settings"
          else " is a sampler setting", "; give ", if (length(dots) > 1L) "them" else "it",
          " as control = ", control_call_text(dots), " (passed to tarvel() directly, ",
          "settings still work in this version)")
  merged
}

unknown_settings <- function(names_given, where) {
  known <- names(formals(tarvel_control))
  unknown <- setdiff(names_given, known)
  if (!length(unknown)) return(invisible())
  unknown[unknown == ""] <- "(unnamed)"
  stop("unknown argument ", quote_names(unknown), if (nzchar(where)) paste0(" ", where),
       "; tarvel() has no argument of that name and the sampler settings of ",
       "tarvel_control() are ", quote_names(known), call. = FALSE)
}

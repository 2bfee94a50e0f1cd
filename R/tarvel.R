#' Fit a Bayesian varying-coefficient model with tree ensembles
#'
#' Fits \deqn{y_i = \sum_j x_{ij} \beta_j(z_i) + e_i}{y_i = sum_j x_ij beta_j(z_i) + e_i}
#' by Markov chain Monte Carlo: the covariates \eqn{x} of `formula` have coefficients
#' \eqn{\beta_j} that vary with the effect modifiers \eqn{z} of `modifiers`, and every
#' coefficient function is a sum of `trees` regression trees over the modifiers, with
#' shrinkage and sparsity priors that keep unneeded variation out. Errors are independent
#' or compound-symmetric within subjects; the outcome is Gaussian or binary (probit).
#' The sampler's settings are in [tarvel_control()]; how to judge and improve the mixing
#' of the chains is the subject of `vignette("convergence", package = "Quorvane")`.
#'
#' @section The model:
#' The model is a varying-coefficient model (Hastie and Tibshirani 1993) whose coefficient
#' functions are Bayesian additive regression trees (Chipman, George and McCulloch 2010):
#' \eqn{\beta_j(z) = \sum_{m=1}^{M} g(z; T_{jm}, \mu_{jm})}{beta_j(z) = sum_m g(z; T_jm,
#' mu_jm)}, \eqn{M} = `trees`, each tree \eqn{T_{jm}}{T_jm} a set of binary rules on the
#' modifiers with a value \eqn{\mu}{mu} in each leaf. A continuous modifier is split at a
#' cutpoint (drawn uniformly over its range, or from a grid, see `cutpoints`), a
#' categorical one by a subset of its levels; with a graph over the levels (`graphs`),
#' the two subsets are the parts of a random spanning tree of the levels' graph cut at one
#' edge, so that only connected groups of levels are split off. With `oblique = TRUE` a
#' rule may also split a random linear combination of the continuous modifiers.
#'
#' Priors, on the standardised scale (see below). A node at depth \eqn{d} splits with
#' probability `base` \eqn{(1 + d)^{-\mathrm{power}}}{(1 + d)^-power}, as in BART. The
#' modifier a rule uses is drawn from splitting probabilities \eqn{\theta_j}{theta_j}, one
#' vector per coefficient function; with `sparse = TRUE` they have the Dirichlet prior
#' \eqn{\theta_j \sim \mathrm{Dirichlet}(a/R, \dots, a/R)}{theta_j ~ Dirichlet(a/R, ...,
#' a/R)} of Linero (2018), \eqn{R} the number of modifiers and
#' \eqn{a = u / (1 - u)} with \eqn{u \sim \mathrm{Beta}(a_u, b_u)}{u ~ Beta(a_u, b_u)}, so
#' that each coefficient concentrates its splits on the few modifiers that matter;
#' otherwise they are uniform. Leaf values are normal with mean zero and a standard
#' deviation shared by the trees of one coefficient function, set by a regularised
#' horseshoe (Carvalho, Polson and Scott 2010; Piironen and Vehtari 2017):
#' \eqn{\mathrm{sd}(\mu_{jm}) = \sqrt{c^2 \tau^2 \lambda_j^2 / (c^2 + \tau^2 \lambda_j^2)} /
#' \sqrt{M}}{sd(mu_jm) = sqrt(c2 tau^2 lambda_j^2 / (c2 + tau^2 lambda_j^2)) / sqrt(M)},
#' with a half-Cauchy(1) local scale \eqn{\lambda_j}{lambda_j} per coefficient function, a
#' half-Cauchy(\eqn{\tau_0}{tau0}) global scale \eqn{\tau}{tau} (\eqn{\tau_0}{tau0} the
#' outcome's sd over \eqn{\sqrt N}{sqrt(N)} times \eqn{p_0 / (p - p_0)}{p0 / (p - p0)},
#' with \eqn{p_0}{p0} a guess of how many of the \eqn{p} coefficient functions vary, as
#' Piironen and Vehtari advise) and an inverse-gamma(2, scale 8) slab variance
#' \eqn{c^2}{c2}: a coefficient function whose variation the data do not support is shrunk
#' towards a constant, one that they support is limited only by the slab. The error
#' variance is scaled inverse chi-square with `sigma_nu` degrees of freedom and scale
#' `sigma_lambda` (see [tarvel_control()]), which by default puts prior probability 0.9 on
#' an error sd below that of a linear least-squares fit with the modifiers' interactions.
#'
#' With `errors = "compound"`, the errors of a subject are normal with common variance and
#' correlation \eqn{\rho}{rho} (uniform prior on (0, 1)). With
#' `family = binomial(link = "probit")`, \eqn{P(y_i = 1) = \Phi(\eta_i)}{P(y_i = 1) =
#' Phi(eta_i)}, \eqn{\eta_i = \sum_j x_{ij}\beta_j(z_i)}{eta_i = sum_j x_ij beta_j(z_i)},
#' fitted through latent normal outcomes (Albert and Chib 1993). With `linear = TRUE`,
#' each coefficient function has a linear trend in the continuous modifiers besides its
#' trees, with a horseshoe prior on the slopes. Precision `weights` divide the error
#' variance of each row.
#'
#' Scaling. The outcome and the non-constant covariates are standardised before sampling
#' (with an intercept and `centre = TRUE`, covariates are centred at their means); every
#' coefficient, fitted value and prediction the fit returns is on the scale of the data.
#' Continuous modifiers are mapped from their training range to \[-1, 1\]. Categorical
#' modifiers keep all levels of a factor (also unused ones, which is useful with a graph);
#' character and logical columns use the values that occur. For a binary outcome the
#' latent scale is divided by \eqn{\kappa = 1 / \sqrt{p\, m_{c2}}}{kappa = 1 / sqrt(p
#' m_c2)}, \eqn{p} the number of coefficient functions and \eqn{m_{c2}}{m_c2} the prior
#' median of \eqn{c^2}{c2}, so that the prior sd of the linear predictor at a row of
#' standardised covariates is about 1, as the leaf prior of probit BART is chosen.
#'
#' @section The samplers:
#' Both samplers draw from the same posterior by Bayesian backfitting (Hastie and
#' Tibshirani 2000): each tree in turn is taken out of the fit, its shape is updated by a
#' Metropolis-Hastings move on the partial residuals with its leaf values integrated out,
#' its leaves are drawn from their normal conditional, and it is put back (Chipman, George
#' and McCulloch 1998, 2010). Then the error variance (and correlation), the shrinkage
#' scales and the splitting probabilities are drawn. `sampler = "specified"` runs this
#' plain chain, with grow and prune moves and the scales drawn given the leaves (slice
#' sampling on the log scale), draw for draw the chain of the native routines
#' `tarvel_ind_fit` and `tarvel_cs_fit`.
#'
#' The extended sampler (the default) adds moves that leave the posterior unchanged but
#' cross it faster where the plain chain is slow; [tarvel_control()] sets their shares:
#' * change moves, which redraw the rule of a node whose children are leaves, and cut
#'   moves, which draw its cutpoint exactly from its conditional given the tree's shape,
#'   so a split can move to where a sharp step lies without being pruned first;
#'   several updates of each tree per iteration (`tree_updates`);
#' * joint moves of each shrinkage scale with the leaf values it governs (a random-walk
#'   step on the log scale, the leaves rescaled with it, accepted on the likelihood), an
#'   exchange of the global scale against the local ones, a joint move of the slab
#'   variance with the leaves and an exchange of the slab variance against the local
#'   scales: the leaves pin the products of the scales much more tightly than the scales
#'   themselves, and one-at-a-time updates creep along those directions;
#' * with an intercept: pair moves, which draw the leaves of a slope tree jointly with an
#'   intercept tree's (an intercept and a slope can trade off where both trees split off
#'   the same region), and, with `centre = FALSE`, ridge moves of each slope function and
#'   the intercept function along the direction that leaves the fit nearly unchanged;
#' * optionally, exchange moves of two modifiers across a coefficient's rules, a warm
#'   start that grows the trees greedily before the warm-up, and a tempered warm-up;
#' * with `errors = "compound"`, slice sampling of the correlation on its logit.
#'
#' The step sizes of the random-walk moves are tuned during the warm-up only, so the kept
#' draws come from a fixed Markov kernel.
#'
#' @section Convergence check:
#' After the fit, the rank-normalised split R-hat and the bulk and tail effective sample
#' sizes (Vehtari, Gelman, Simpson, Carpenter and Bürkner 2021) are computed for the error
#' sd (and correlation), the shrinkage scales, each coefficient function averaged over the
#' observations and each at 12 observations spread over the first modifier; a warning
#' names the quantities with R-hat above 1.05 or an effective sample size below 100 per
#' chain, and says which kind of problem they show: chains that mix slowly, chains that
#' settled into different fits (their means differ beyond the Monte Carlo error each
#' chain's own autocorrelation gives; see [compare_chains()] and [combine_chains()],
#' which weights the chains by stacking, Yao, Vehtari and Gelman 2022), or slow
#' coefficient functions at single observations only. [summary.tarvel()] shows every
#' quantity. What each kind means and what to do about it is in
#' `vignette("convergence", package = "Quorvane")`. The warning is turned off with
#' `options(quorvane.check_convergence = FALSE)`.
#'
#' @section Chains, threads and machines:
#' With `chains > 1` the chains run through [future.apply::future_lapply()] with
#' `future.seed = TRUE`: choose sequential, multicore, cluster or scheduler execution with
#' `future::plan()`; results are reproducible with [set.seed()] under any plan. Under the
#' sequential plan the chains run one after the other, which the first fit of a session
#' says. A single chain runs in the calling R session, on R's random number stream. Every
#' chain gets its data, settings and random stream as plain R data, so any future backend
#' can run it: for machines reachable by SSH on which Quorvane is installed,
#' `future::plan(future::cluster, workers = c("node1", "node2"))`; for an HPC scheduler,
#' the future.batchtools package, e.g.
#' `future::plan(future.batchtools::batchtools_slurm, template = "slurm.tmpl")`. Results
#' equal those of the sequential plan under the same seed.
#'
#' With `threads = k` each chain splits its passes over the observations (taking a tree
#' out of the fit and putting it back, the sums over a tree's leaves, the sums of a
#' proposed split's children, the pair moves' sums) over `k` threads. Sums over
#' observations are formed in fixed blocks of 4,096 and added in block order, so the draws
#' are the same bit for bit for every number of threads; random draws stay on the chain's
#' main thread. Threads pay off from tens of thousands of observations on. A single chain
#' runs with `threads` threads; several run through the plan, `min(chains,
#' future::nbrOfWorkers())` at once, each with `threads` threads. When that product exceeds
#' [parallelly::availableCores()] on this machine, `threads` is lowered to the cores' share
#' per chain with a message (the results do not change); for workers on other machines
#' choose `threads` so that the chains placed on one machine times `threads` stays within
#' its cores. The threads per chain are kept in `fit$threads`. A fit can be interrupted
#' (Ctrl-C, Esc) at any time and returns to the prompt within a fraction of a second.
#'
#' @section Checks of the input and of fits:
#' Sizes are checked before sampling: `trees` may be at most 10,000, `draws` 1e7, `burn`
#' 1e8, `thin` 1e5, `chains` 1,000, the warm start 1,000 sweeps and the updates per tree
#' 100, a chain at most 1e8
#' iterations (`burn + (draws - 1) * thin + 1`), and a fit whose stored results (traces,
#' kept draws and tree strings) would need more memory than is available is refused, with
#' the estimate in the message (the limit can be set in bytes with
#' `options(quorvane.memory_limit = )`). Level graphs may have at most 500 levels and
#' cutpoint sets at most 10000 points per modifier; cutpoints outside a modifier's range
#' in the data give a warning, or an error when none is inside. A custom `na.action` may
#' only remove rows. One value far from all others (farther from the median than 10,000
#' times the standard deviation of the other values) in a covariate or a continuous
#' modifier gives a warning naming the column and the row, since the variable's scaling
#' would make all other values nearly equal.
#'
#' The fit records checksums of its stored trees and of every other element (of the fit,
#' its control included, and of each chain, but for the chains' running times);
#' `predict()`, `coef()`, `summary()` and the other methods refuse a fit edited after it
#' was made, naming the elements that changed. Fits saved by versions without these
#' checksums are used as before.
#'
#' @section References:
#' Albert, J. H. and Chib, S. (1993). Bayesian analysis of binary and polychotomous
#' response data. *Journal of the American Statistical Association* 88, 669-679.
#'
#' Carvalho, C. M., Polson, N. G. and Scott, J. G. (2010). The horseshoe estimator for
#' sparse signals. *Biometrika* 97, 465-480.
#'
#' Chipman, H. A., George, E. I. and McCulloch, R. E. (1998). Bayesian CART model search.
#' *Journal of the American Statistical Association* 93, 935-948.
#'
#' Chipman, H. A., George, E. I. and McCulloch, R. E. (2010). BART: Bayesian additive
#' regression trees. *The Annals of Applied Statistics* 4, 266-298.
#'
#' Hastie, T. and Tibshirani, R. (1993). Varying-coefficient models. *Journal of the Royal
#' Statistical Society, Series B* 55, 757-796.
#'
#' Hastie, T. and Tibshirani, R. (2000). Bayesian backfitting. *Statistical Science* 15,
#' 196-223.
#'
#' Linero, A. R. (2018). Bayesian regression trees for high-dimensional prediction and
#' variable selection. *Journal of the American Statistical Association* 113, 626-636.
#'
#' Piironen, J. and Vehtari, A. (2017). Sparsity information and regularization in the
#' horseshoe and other shrinkage priors. *Electronic Journal of Statistics* 11, 5018-5051.
#'
#' Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and Bürkner, P.-C. (2021).
#' Rank-normalization, folding, and localization: an improved R-hat for assessing
#' convergence of MCMC. *Bayesian Analysis* 16, 667-718.
#'
#' Yao, Y., Vehtari, A. and Gelman, A. (2022). Stacking for non-mixing Bayesian
#' computations: the curse and blessing of multimodal posteriors. *Journal of Machine
#' Learning Research* 23(79), 1-45.
#'
#' @param formula A two-sided formula, outcome on the left, covariates on the right; each
#'   column of the design gets its own coefficient function. The intercept is included
#'   unless removed with `- 1`; factor covariates are expanded by [stats::model.matrix()].
#'   Terms `offset(o)` add a known part to the mean: the model is fitted to the outcome
#'   minus the offset, and the offset is added back to the fitted values and to
#'   predictions (taken from `newdata` there).
#' @param modifiers A one-sided formula naming the effect modifiers, such as
#'   `~ age + income + region`. Numeric columns are continuous modifiers; factor,
#'   character and logical columns are categorical. `~ .` stands for every column of
#'   `data` except the outcome, the variables of `formula`, the `subject` column and the
#'   variables of `weights`; `~ . - w` leaves out `w` as well.
#' @param data A data frame holding the variables of `formula`, `modifiers` and `subject`.
#' @param subject The name of a column of `data`, or a vector with one entry per row of
#'   `data`, identifying repeated observations of one subject. Required for
#'   `errors = "compound"`. The value counts, not how it is written: `subject = sv` with
#'   `sv <- "id"` names the column `id`, which prediction then looks for in new data.
#' @param errors `"independent"` (the default) or `"compound"` symmetry: errors of the
#'   same subject share a correlation `rho`, which is sampled. Use `"compound"` for
#'   repeated measures or clustered rows, whose independent-error intervals would be too
#'   narrow.
#' @param graphs `NULL` (the default), or a named list with an entry for each categorical
#'   modifier whose splits must follow a graph over its levels (neighbouring regions,
#'   ordered categories): a symmetric adjacency matrix with the level names as dimnames
#'   (non-zero entries are edges, values other than 1 weights), or a data frame whose first
#'   two columns hold pairs of level names (an optional third column holds positive edge
#'   weights). A split then separates connected groups of levels only.
#' @param trees Number of trees per coefficient function. `NULL` (the default) is 50 for
#'   data of up to 200 observations and 100 for more: per second of sampling, small data
#'   mix better with fewer trees, larger data with more (figures in `bench/convergence.R`).
#'   More trees give smoother coefficient functions and slower iterations; accuracy changes
#'   little between 50 and 200. Use fewer for speed when the convergence check passes.
#' @param draws Number of posterior draws kept per chain; default 1000. Raise it when the
#'   effective sample sizes are too small for the summaries you need.
#' @param burn Warm-up iterations per chain, discarded; default 500. Raise it when the
#'   convergence check flags slowly moving quantities, such as with covariates far from
#'   zero and `centre = FALSE`.
#' @param thin Keep every `thin`-th iteration after the warm-up; default 1 (all). Thinning
#'   only saves memory: the draws left carry less information than all of them.
#' @param chains Number of chains; default 4. The convergence check compares chains, so
#'   keep at least 2; run them in parallel with `future::plan()`.
#' @param sparse Use the sparsity prior on the splitting probabilities of the modifiers
#'   (default `TRUE`). Turn it off to let every coefficient split on every modifier about
#'   equally often, e.g. with a few modifiers that all matter.
#' @param oblique Also propose splits on random linear combinations of the continuous
#'   modifiers (default `FALSE`; needs at least two continuous modifiers). Useful where a
#'   coefficient changes along a direction that is not an axis of the modifiers.
#' @param cutpoints `NULL` (the default: cutpoints drawn uniformly over the range of every
#'   continuous modifier), a single whole number (that many evenly spaced cutpoints inside
#'   the range of every continuous modifier) or a named list with an entry per continuous
#'   modifier: `NULL`, a whole number of grid points, or a vector of cutpoints on the
#'   data's scale. Give cutpoints for a modifier with few distinct values or known
#'   thresholds.
#' @param keep_draws Keep the coefficient draws at the training data in the fit. `NULL`
#'   (the default) keeps them when they take at most 100 MB (8 bytes x draws x chains x
#'   observations x coefficients; another limit can be set in bytes with
#'   `options(quorvane.keep_draws_bytes = )`). Without them, summaries and intervals at
#'   the training data are computed from the stored trees a block of observations at a
#'   time, so that memory stays bounded.
#' @param verbose Show the progress of the chains (percentage done, elapsed and remaining
#'   time); default `interactive()`. A progress bar through the progressr package when it
#'   is installed (its `handlers()` choose the display, also for chains on future
#'   workers), else a message per chain at every tenth of its iterations.
#' @param subset Which rows of `data` to use, as in [stats::lm()]: an expression
#'   evaluated in `data` giving a logical vector (`NA` counts as `FALSE`), row numbers or
#'   row names. A `subject` vector is subset along with `data`.
#' @param weights `NULL`, or known positive precision weights, one per row of `data`
#'   (evaluated in `data`, as in [stats::lm()]): the error of observation i has variance
#'   \eqn{\sigma^2 / w_i}{sigma^2 / w_i} (with `errors = "compound"`, the errors of a
#'   subject divided by the square roots of their weights share the correlation). Only the
#'   ratios of the weights shape the fit (they enter divided by their median); the
#'   reported error sd is that of an observation of weight 1. Weights whose largest and
#'   smallest differ by more than a factor of 1e12 are refused. The log-likelihood
#'   ([log_lik()]) uses every observation's own weight; new outcomes
#'   (`predict(interval = "prediction")`, [posterior_predict()]) are those of weight 1.
#'   Gaussian fits only.
#' @param sampler `"extended"` (the default) or `"specified"`. Both sample the same
#'   posterior; the extended sampler adds moves that make it mix faster (see the section
#'   on the samplers and [tarvel_control()]). `"specified"` runs the plain chain, for
#'   comparisons and to reproduce the native routines.
#' @param family `gaussian()` (the default) or `binomial(link = "probit")` (also written
#'   `"probit"`) for a binary outcome: 0/1 numbers, logical values or a factor with two
#'   levels (the second is 1, as in [stats::glm()]). Coefficient functions are then on the
#'   probit scale, an offset is added to the probit-scale mean, and with
#'   `errors = "compound"` the latent errors of a subject share the correlation `rho`.
#'   Weights and `interval = "prediction"` are for Gaussian fits only; a Gaussian fit of an
#'   outcome that only takes 0 and 1 says so in a message.
#' @param threads Threads per chain, a whole number >= 1; default 1. The draws do not
#'   depend on it. Worth raising from tens of thousands of observations on (see the
#'   section on chains and threads).
#' @param centre With an intercept: centre the covariates at their means (default `TRUE`),
#'   so that the intercept function is the outcome at average covariates; `FALSE` keeps
#'   their origin, so that it is the outcome at covariates zero. The two put different
#'   priors on the coefficient functions when a covariate sits far from zero: centred, the
#'   intercept function carries the mean times every slope function's shape; uncentred, it
#'   does not. Where zero is a natural reference and the intercept at zero is simple,
#'   `FALSE` can give more accurate slopes; where it is unclear which origin makes the
#'   coefficient functions simple, fit both and compare them with [loo::loo()].
#' @param linear Give each coefficient function a linear trend in the continuous
#'   modifiers besides its trees (default `FALSE`; needs the extended sampler and a
#'   continuous modifier):
#'   \eqn{\beta_j(z) = f_j(z) + \sum_k \gamma_{jk} u_k}{beta_j(z) = f_j(z) + sum_k gamma_jk u_k},
#'   \eqn{u_k} modifier \eqn{k} centred and scaled by its training mean and sd (a missing
#'   value counts as the mean; new data beyond the training range extrapolate the trend).
#'   The \eqn{\gamma_{jk}}{gamma_jk} have a horseshoe prior (local scales half-Cauchy(1),
#'   global scale half-Cauchy with the trees' scale) and are drawn as one Gaussian block
#'   after the trees in every iteration. Coefficients, predictions, intervals and plots
#'   include the trends; [summary()] reports each on the data's scale, and their draws are
#'   in each chain's `linear`. Use it where coefficients may change smoothly and roughly
#'   linearly with a modifier (trees approximate a line by many steps); it costs where a
#'   coefficient is a step.
#' @param base,power The tree prior: a node at depth \eqn{d} splits with probability
#'   `base` \eqn{(1 + d)^{-}}{(1 + d)^-}`power`; defaults 0.95 and 2, as in BART. A smaller
#'   `base` or a larger `power` makes small trees (and trees that stay a single leaf) more
#'   likely. The defaults mix best in our measurements; smaller trees were sometimes a
#'   little more accurate but mixed worse.
#' @param na.action What to do with rows that have missing values in the variables of
#'   `formula`, `modifiers`, `subject` or `weights`: a function such as [stats::na.omit()]
#'   (the default) or [stats::na.exclude()] (residuals and fitted values then padded with
#'   `NA`), or its name. Rows dropped are counted in a message.
#' @param variance `NULL` (the default: one error variance for all observations), or a
#'   one-sided formula of modifiers, such as `~ w1 + w2` (`~ .` for all modifiers), with
#'   which the error variance changes: observation i's error sd is
#'   \eqn{\sigma \sqrt{s(w_i)}}{sigma sqrt(s(w_i))}, \eqn{s} the product of
#'   `variance_trees` (see [tarvel_control()]) regression trees over those modifiers (split as the coefficient
#'   functions' trees are: continuous, categorical and graph-structured modifiers; no
#'   oblique splits), each leaf a positive factor with an inverse-gamma prior
#'   \eqn{IG(a, b)}. The factors are conjugate to the Gaussian likelihood of the
#'   residuals: given a tree's shape they are drawn exactly, and its grow, prune and change
#'   moves weigh the leaves with the factors integrated out; the coefficient trees and
#'   every other step then see the rows weighted by \eqn{1 / s(w_i)} (multiplying any
#'   precision `weights`). \eqn{a} and \eqn{b} make \eqn{\log s(w)}{log s(w)} have prior mean 0
#'   and sd \eqn{2 \log k / 1.96}{2 log k / 1.96} at every \eqn{w}, \eqn{k} =
#'   `variance_spread` (see [tarvel_control()]): the sd ratio \eqn{\sqrt{s(w)}}{sqrt(s(w))} has a 95%
#'   prior interval of about \eqn{(1/k, k)}{(1/k, k)}, "the error sd may vary by a factor of
#'   about k either way". Centring \eqn{\log s}{log s} at 0 is what tells \eqn{\sigma}{sigma}
#'   and \eqn{s} apart: \eqn{\sigma}{sigma} is the error sd where \eqn{s} is at its prior
#'   centre (so `sigma(fit)` is that, not an average sd; `predict(fit, type = "sd")` gives
#'   the error sd at any modifiers). Every iteration also draws \eqn{\sigma^2}{sigma^2}
#'   against all factors along the line on which their product stays the same (exactly,
#'   from the priors' conditional on it), so the two mix. Variance modifiers must be
#'   modifiers of the fit. Use it when the spread of the outcome around its mean changes
#'   with the modifiers (the prediction intervals of a homoskedastic fit are then too wide
#'   where the data are calm and too narrow where they are not); on MASS::mcycle it raised
#'   the cross-validated log predictive density per row (bench/variance.R). Gaussian
#'   outcomes with independent errors only: with `errors = "compound"` the factors have no
#'   exact draw, and a binomial fit's latent sd is fixed, and both are refused.
#' @param control Settings of the sampler: an object made by [tarvel_control()] (or a
#'   list of its settings). The defaults suit most fits; change them when the convergence
#'   check says the chains mix poorly, or to compare the sampler's moves. Above 100,000
#'   observations the extended sampler updates each tree once per iteration instead of
#'   twice unless `tree_updates` is given.
#' @param ... Sampler settings given the way of earlier versions (`cut_moves = 0.1` and
#'   the other settings of [tarvel_control()]): they still work, with a message naming the
#'   `control` call to use instead. Any other name is an error.
#'
#' @return An object of class `"tarvel"`: a list of plain R data (it can be saved with
#'   [saveRDS()] and used in another session). Among its elements: `call`, `terms`,
#'   `coefficients` (observations x coefficients posterior means), `fitted.values`,
#'   `residuals`, `modifier_encoding`, `scaling`, `settings` (everything the chains were
#'   run with), `control` (the [tarvel_control()] object) and `chains`, a list with
#'   one element per chain holding the traces (`sigma`, `rho`, `tau`, `c2`, `lambda`,
#'   `var_count`, `theta`), the tree strings of every kept draw (`trees`), the draws of
#'   the monitored quantities (`monitor`: coefficient averages and coefficients at 12
#'   observations) and, when the draws are kept, the coefficient draws (`coef_draws`,
#'   draws x observations x coefficients).
#'
#' @seealso [tarvel_control()], [predict.tarvel()], [summary.tarvel()], [plot.tarvel()],
#'   [as_draws.tarvel()], [posterior_predict.tarvel()] (and `posterior_epred()`,
#'   `log_lik()`, `bayesplot::pp_check()`), [tidy.tarvel()]; `update(fit, draws = 2000)`
#'   refits with changed arguments, and `nobs()` and `formula()` work as for [stats::lm()].
#'   The vignettes: `vignette("quorvane")` (getting started), `vignette("convergence")`,
#'   `vignette("binary")`, `vignette("repeated-measures")` and `vignette("large-data")`.
#' @examples
#' set.seed(1)
#' n <- 200
#' d <- data.frame(x = rnorm(n), z = runif(n), g = sample(c("a", "b"), n, TRUE))
#' d$y <- 1 + d$x * sin(2 * pi * d$z) + (d$g == "b") + rnorm(n, sd = 0.3)
#' fit <- tarvel(y ~ x, ~ z + g, data = d, trees = 10, draws = 100, burn = 100)
#' fit
#' summary(fit)
#' head(coef(fit))
#' predict(fit, data.frame(x = 1, z = c(0.25, 0.75), g = "a"), interval = "credible")
#' @importFrom stats na.omit
#' @export
tarvel <- function(formula, modifiers, data, subject = NULL,
                   errors = c("independent", "compound"), graphs = NULL, trees = NULL,
                   draws = 1000, burn = 500, thin = 1, chains = 4, sparse = TRUE,
                   oblique = FALSE, cutpoints = NULL, keep_draws = NULL,
                   verbose = interactive(), subset, weights = NULL,
                   sampler = c("extended", "specified"), family = gaussian(), threads = 1,
                   centre = TRUE, linear = FALSE, base = 0.95, power = 2, na.action = na.omit,
                   variance = NULL, control = tarvel_control(), ...) {
  call <- match.call()
  errors <- match.arg(errors)
  sampler <- match.arg(sampler)
  family <- check_family(family)
  binary <- family == "binomial"
  if ("offset" %in% names(match.call(expand.dots = FALSE)$...)) {
    stop("offset is not an argument of tarvel(); write the offset into the formula, as in ",
         "y ~ x + offset(o)", call. = FALSE)
  }
  check_formulas(formula, modifiers, data)
  check_data_rows(data)
  check_subject_argument(subject)
  # As in lm: weights and subset are evaluated in data, then where the formula was written.
  weight_vars <- all.vars(substitute(weights))
  weights <- check_weights(eval(substitute(weights), data, environment(formula)), data)
  if (binary && !is.null(weights)) {
    stop("weights are not supported with the binomial family", call. = FALSE)
  }
  if (!missing(subset)) {
    rows <- subset_rows(eval(substitute(subset), data, environment(formula)), data)
    check_data_rows(data, rows)
    if (!is.null(subject) && !(is.character(subject) && length(subject) == 1L)) {
      subject <- subject_vector(subject, data)[rows]
    }
    weights <- weights[rows]
    data <- data[rows, , drop = FALSE]
  }
  modifiers <- expand_modifiers(modifiers, formula, data, subject, weight_vars)
  control <- fit_control(control, list(...))
  model <- list(na.action = na.action, centre = centre, base = base, power = power,
                linear = if (!missing(linear)) linear)
  settings <- fit_settings(trees, draws, burn, thin, chains, sparse, oblique, keep_draws,
                           verbose, model, control)
  settings$sampler <- sampler
  settings$threads <- chain_threads(threads, settings$chains)
  settings$warm_start <- warm_start_sweeps(settings)
  settings$temper <- tempered_iterations(settings)
  check_size_limits(settings)
  if (errors == "compound" && is.null(subject)) {
    stop("subject is required when errors = \"compound\"", call. = FALSE)
  }
  fr <- build_frames(formula, modifiers, data, subject, settings$na.action, weights, binary)
  settings$trees <- settings$trees %||% default_trees(length(fr$y))
  if (!binary) suggest_binomial(fr$y)
  if (fr$n_dropped > 0L) {
    message("tarvel: ", fr$n_dropped, " row", if (fr$n_dropped > 1L) "s", " with missing ",
            "values dropped (na.action)")
  }
  check_weight_spread(fr$weights, rownames(fr$zframe))
  warn_extreme_values(fr$x, fr$zframe, rownames(fr$zframe))
  settings$keep_draws <- keep_training_draws(settings$keep_draws, nrow(fr$x), ncol(fr$x),
                                             settings)
  enc <- modifier_encoding(fr$zframe)
  enc <- add_graphs(add_cutpoints(enc, cutpoints), graphs)
  check_graph_sizes(enc)
  if (settings$oblique && length(enc$cont$names) < 2L) {
    stop("oblique = TRUE needs at least two continuous modifiers; the model has ",
         length(enc$cont$names), call. = FALSE)
  }
  check_fit_size(settings, length(fr$y), ncol(fr$x), length(enc$names))
  settings$variance <- variance_model(variance, enc, errors, binary, sampler, settings)
  # An offset is a known part of the mean: the trees model what is left of the outcome.
  # A binary outcome keeps its 0/1 values; its offset moves the latent threshold instead.
  y_model <- if (is.null(fr$offset) || binary) fr$y else fr$y - fr$offset
  scaling <- standardisation(y_model, fr$x, attr(fr$terms, "intercept") == 1L,
                             settings$centre)
  if (binary) scaling <- probit_scaling(scaling, ncol(fr$x))
  y_std <- if (binary) fr$y else (y_model - scaling$y_mean) / scaling$y_sd
  x_std <- standardise_x(fr$x, scaling)
  if (!is.null(fr$weights)) {
    # Precision weights: error i has variance sigma^2 / w_i. Multiplying row i of the
    # outcome and the design by sqrt(w_i) leaves every coefficient function as it is and
    # makes the errors' variance the same for all rows, which is the model the sampler
    # fits. The weights enter divided by their median (see normalise_weights()), so equal
    # weights of any size give the fit of unit weights; the reported sigma is rescaled to
    # the error sd of an observation of weight 1 (sigma_scale()).
    normalised <- normalise_weights(fr$weights)
    scaling$weight_scale <- normalised$scale
    root <- sqrt(normalised$weights)
    y_std <- y_std * root
    x_std <- x_std * root
  }
  if (errors == "compound" && is.null(settings$rho_init)) {
    settings$rho_init <- residual_icc(y_std, x_std, fr$subject)
  }
  zmat <- encode_modifiers(fr$zframe, enc)
  if (is.null(settings$sigma_lambda)) {
    settings$sigma_lambda <- sigma_prior_lambda(y_std, x_std, zmat, settings$sigma_nu)
  }
  # Uncentred covariates far from zero make slopes trade off against the intercept; the
  # extended sampler then draws along those ridges. With centred covariates the direction
  # would only shift each slope's level, which measured no better (slower, on an easy
  # model, through the shrinkage scales), so it is left out.
  settings$ridge_moves <- identical(sampler, "extended") && scaling$intercept &&
    ncol(x_std) > 1L && !settings$centre
  settings$pair_moves <- pair_moves_count(settings, scaling$intercept, ncol(x_std))
  settings$cut_moves <- cut_moves_share(settings)
  settings$tree_updates <- tree_updates_count(settings, length(y_std))
  settings$exchange_moves <- exchange_moves_share(settings)
  settings$linear <- linear_trends_on(settings, enc, family)
  if (settings$linear) scaling$linear <- linear_scaling(zmat$z_cont)
  input <- chain_input(y_std, x_std, zmat, fr$subject, enc, settings, errors)
  input$threads <- settings$threads
  if (settings$linear) {
    input$linear_basis <- linear_basis(zmat$z_cont, scaling$linear)
    input$monitor$linear <- linear_basis(input$monitor$z_cont, scaling$linear)
  }
  if (binary) input$latent <- latent_input(scaling, fr$offset)
  input$variance <- variance_input(settings$variance)
  # The set-up leaves copies of large data behind as garbage, which would stay resident
  # while the chains allocate their state (at a million rows, about 300 MB of the peak).
  if (length(y_std) > large_data_rows) invisible(gc(verbose = FALSE))
  chain_list <- run_chains(input, settings$chains, settings$verbose)
  fit <- new_tarvel(call, formula, modifiers, fr, enc, scaling, settings, errors, chain_list,
                    family)
  fit$subject_column <- subject_column_name(subject, data)
  fit$control <- control
  fit <- seal_fit(fit)
  check_convergence(fit)
  fit
}

check_formulas <- function(formula, modifiers, data) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    stop("formula must be a two-sided formula such as y ~ x", call. = FALSE)
  }
  if (!inherits(modifiers, "formula") || length(modifiers) != 2L ||
      !length(all.vars(modifiers))) {
    stop("modifiers must be a one-sided formula such as ~ z1 + z2", call. = FALSE)
  }
  if (!is.data.frame(data)) {
    stop("data must be a data frame, not ", class(data)[1], call. = FALSE)
  }
  check_columns(formula, data, "variable")
}

# Chain lengths, switches, the model choices and the sampler settings of `control`, as
# the list the chains read. A NULL setting is left out here and takes its default (which
# may depend on the sampler) below.
fit_settings <- function(trees, draws, burn, thin, chains, sparse, oblique, keep_draws,
                         verbose, model, control) {
  s <- list(trees = if (!is.null(trees)) check_whole(trees, "trees", 1),
            draws = check_whole(draws, "draws", 1),
            burn = check_whole(burn, "burn", 0), thin = check_whole(thin, "thin", 1),
            chains = check_whole(chains, "chains", 1), sparse = check_flag(sparse, "sparse"),
            oblique = check_flag(oblique, "oblique"),
            keep_draws = if (!is.null(keep_draws)) check_flag(keep_draws, "keep_draws"),
            verbose = check_flag(verbose, "verbose"))
  s$na.action <- model$na.action %||% "na.omit"
  s$sigma_nu <- control$sigma_nu
  s$sigma_lambda <- control$sigma_lambda
  s$a_u <- control$a_u
  s$b_u <- control$b_u
  s$prob_rc <- if (s$oblique) control$prob_rc else 0
  s$rho_init <- control$rho_init
  total <- check_iterations(s)
  s$print_every <- check_whole(control$print_every %||% max(1L, total %/% 10L), "print_every", 1)
  s$warm_start <- control$warm_start
  s$temper <- control$temper
  s$centre <- check_flag(model$centre, "centre")
  s$pair_moves <- control$pair_moves
  s$slab_moves <- control$slab_moves
  s$slab_exchange <- control$slab_exchange
  s$cut_moves <- control$cut_moves
  s$tree_updates <- control$tree_updates
  s$exchange_moves <- control$exchange_moves
  if (!is.null(model$linear)) s$linear <- check_flag(model$linear, "linear")
  s$base <- check_base(model$base)
  s$power <- check_power(model$power)
  s$variance_spread <- control$variance_spread
  s$variance_trees <- control$variance_trees
  s
}

# Trees per coefficient when not given: effective draws per second of the slowest monitored
# quantity were 1.6-2.9 times higher with 50 trees than with 100 on data of 32-150 rows,
# at the same or a better leave-one-out fit, and lower with 50 on 500-600 rows.
default_trees <- function(n) if (n <= 200L) 50L else 100L

# Warm-start sweeps: the extended sampler's default unless given; the specified sampler has
# none.
warm_start_sweeps <- function(settings) {
  if (!identical(settings$sampler, "extended")) {
    if (!is.null(settings$warm_start) && settings$warm_start > 0L) {
      stop("warm_start needs sampler = \"extended\"", call. = FALSE)
    }
    return(0L)
  }
  as.integer(settings$warm_start %||% default_warm_start)
}

default_warm_start <- 0L

# Warm-up iterations with a tempered likelihood: the extended sampler's default unless
# given, capped by the warm-up; none for the specified sampler.
tempered_iterations <- function(settings) {
  if (!identical(settings$sampler, "extended")) {
    if (!is.null(settings$temper) && settings$temper > 0L) {
      stop("temper needs sampler = \"extended\"", call. = FALSE)
    }
    return(0L)
  }
  as.integer(min(settings$temper %||% default_temper, settings$burn))
}

default_temper <- 0L

# Joint leaf draws of slope and intercept trees: how many trees of every slope ensemble are
# drawn with an intercept tree per iteration, from the share given or the extended sampler's
# default; none without an intercept and a slope, or with the specified sampler.
pair_moves_count <- function(settings, intercept, p) {
  if (!identical(settings$sampler, "extended")) {
    if (!is.null(settings$pair_moves) && settings$pair_moves > 0) {
      stop("pair_moves needs sampler = \"extended\"", call. = FALSE)
    }
    return(0L)
  }
  if (!isTRUE(intercept) || p < 2L) return(0L)
  as.integer(ceiling((settings$pair_moves %||% default_pair_moves) * settings$trees))
}

default_pair_moves <- 1

# Above this many observations the extended sampler updates each tree once per iteration
# by default: a chain's time is then mostly its passes over the observations, and at
# 200,000 and 1,000,000 rows one update gave as many or more effective draws per second of
# the error sd and of the monitored averages and scales (bench/scale.R's header).
large_data_rows <- 100000L
large_data_tree_updates <- 1L

# Cut moves: the share of tree updates that redraw a nog's cutpoint from its conditional,
# given or the extended sampler's default; the specified sampler has none.
cut_moves_share <- function(settings) {
  given <- settings$cut_moves
  if (!identical(settings$sampler, "extended")) {
    if (!is.null(given) && given > 0) stop("cut_moves needs sampler = \"extended\"", call. = FALSE)
    return(0)
  }
  given %||% default_cut_moves
}

default_cut_moves <- 0.25

# Updates of each tree per iteration: given or the extended sampler's default for n
# observations; the specified sampler updates each tree once.
tree_updates_count <- function(settings, n) {
  given <- settings$tree_updates
  if (!identical(settings$sampler, "extended")) {
    if (!is.null(given) && given != 1L) {
      stop("tree_updates other than 1 needs sampler = \"extended\"", call. = FALSE)
    }
    return(1L)
  }
  as.integer(given %||% (if (n > large_data_rows) large_data_tree_updates else
    default_tree_updates))
}

default_tree_updates <- 2L

# Exchange moves of two continuous modifiers across an ensemble's rules: the probability
# per ensemble and iteration, given or the extended sampler's default (with the sparsity
# prior); never with the specified sampler.
exchange_moves_share <- function(settings) {
  given <- settings$exchange_moves
  if (!identical(settings$sampler, "extended")) {
    if (!is.null(given) && given > 0) {
      stop("exchange_moves needs sampler = \"extended\"", call. = FALSE)
    }
    return(0)
  }
  if (!isTRUE(settings$sparse)) return(0)
  given %||% default_exchange_moves
}

default_exchange_moves <- 0

# The tree prior: a node at depth d splits with probability base * (1 + d)^-power.
default_base <- 0.95
default_power <- 2

check_base <- function(x) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0 || x >= 1) {
    stop("base must be a single number strictly between 0 and 1, not ", show_value(x),
         call. = FALSE)
  }
  as.numeric(x)
}

check_power <- function(x) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < 0) {
    stop("power must be a single finite number >= 0, not ", show_value(x), call. = FALSE)
  }
  as.numeric(x)
}

# A share: a single number in [0, 1] (TRUE and FALSE count as 1 and 0).
check_share <- function(x, name) {
  if (is.logical(x) && length(x) == 1L && !is.na(x)) x <- as.numeric(x)
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < 0 || x > 1) {
    stop(name, " must be a single number between 0 and 1 (or TRUE or FALSE), not ",
         show_value(x), call. = FALSE)
  }
  as.double(x)
}

check_unit <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0 || x >= 1) {
    stop(name, " must be a single number strictly between 0 and 1, not ", show_value(x),
         call. = FALSE)
  }
  as.double(x)
}

# Starting correlation: the one-way analysis-of-variance estimate of the intraclass
# correlation of least-squares residuals, kept inside (0.05, 0.95) so that the chain
# starts away from the boundary.
residual_icc <- function(y, x, subject) {
  r <- stats::lm.fit(x, y)$residuals
  N <- length(r)
  ns <- tabulate(as.integer(subject), nlevels(subject))
  n <- length(ns)
  means <- as.numeric(tapply(r, subject, mean))
  msw <- sum((r - means[as.integer(subject)])^2) / max(1, N - n)
  msb <- sum(ns * (means - mean(r))^2) / max(1, n - 1)
  n0 <- (N - sum(ns^2) / N) / max(1, n - 1)
  between <- max(0, (msb - msw) / n0)
  icc <- between / (between + msw)
  min(0.95, max(0.05, if (is.finite(icc)) icc else 0.05))
}

# Assembles the fitted object from the chains: coefficients on the data's scale, fitted
# values and residuals; everything else is kept as plain data.
new_tarvel <- function(call, formula, modifiers, fr, enc, scaling, settings, errors,
                       chain_list, family = "gaussian") {
  names_beta <- colnames(fr$x)
  chain_list <- lapply(chain_list, function(ch) {
    ch$coef_mean <- rescale_means(ch$coef_mean, scaling)
    ch$monitor <- rescale_monitor(ch$monitor, scaling, names_beta)
    dimnames(ch$coef_mean) <- list(NULL, names_beta)
    if (!is.null(ch$coef_draws)) {
      ch$coef_draws <- rescale_draws(ch$coef_draws, scaling)
      dimnames(ch$coef_draws) <- list(NULL, NULL, names_beta)
    }
    ch
  })
  coefs <- Reduce(`+`, lapply(chain_list, `[[`, "coef_mean")) / length(chain_list)
  overflow <- colSums(!is.finite(coefs)) > 0
  if (any(overflow)) {
    stop("the coefficient of ", quote_names(names_beta[overflow]), " exceeds the largest ",
         "double on the data's scale; rescale the outcome or that covariate", call. = FALSE)
  }
  fitted <- rowSums(fr$x * coefs)
  if (!is.null(fr$offset)) fitted <- fitted + fr$offset
  settings$na.action <- NULL
  fit <- structure(list(
    call = call, formula = formula, modifiers = modifiers, terms = fr$terms,
    xlevels = fr$xlevels, contrasts = fr$contrasts, errors = errors, family = family,
    coefficients = coefs, fitted.values = fitted, residuals = fr$y - fitted,
    y = fr$y, x = fr$x, offset = fr$offset, weights = fr$weights,
    modifier_frame = fr$zframe, subject = fr$subject, columns = fr$columns,
    modifier_encoding = enc, scaling = scaling, settings = settings, na.action = fr$na.action,
    threads = as.integer(settings$threads %||% 1L), chains = chain_list,
    tree_checksum = tree_checksums(chain_list)), class = "tarvel")
  if (family == "binomial") {
    # Fitted values are probabilities: the posterior mean of Phi(eta), not Phi of its mean.
    fit$linear.predictors <- fitted
    fit$fitted.values <- predict.tarvel(fit, type = "response")
    fit$residuals <- fr$y - fit$fitted.values
  }
  fit
}

#' Fit a Bayesian varying-coefficient model with tree ensembles
#'
#' Fits \deqn{y_i = \sum_j x_{ij} \beta_j(z_i) + e_i}{y_i = sum_j x_ij beta_j(z_i) + e_i}
#' by Markov chain Monte Carlo, where every coefficient function \eqn{\beta_j} of the
#' covariates in `formula` is a sum of `trees` regression trees over the effect
#' modifiers \eqn{z} in `modifiers`. Continuous modifiers are split at cutpoints,
#' categorical ones by subsets of their levels, optionally following a graph over the
#' levels (`graphs`). Shrinkage priors pull unneeded coefficient functions towards
#' constants and, with `sparse = TRUE`, a sparsity prior concentrates the splits of every
#' coefficient on the modifiers that matter. Errors are independent or, with
#' `errors = "compound"`, correlated within subjects (compound symmetry).
#'
#' Sizes are checked before sampling: `trees` may be at most 10,000, `draws` 1e7, `burn`
#' 1e8, `thin` 1e5, `chains` 1,000, `warm_start` 1,000 sweeps and `tree_updates` 100, a
#' chain at most 1e8
#' iterations (`burn + (draws - 1) * thin + 1`), and a fit whose stored results (traces,
#' kept draws and tree strings) would need more memory than is available is refused, with
#' the estimate in the message (the limit can be set in bytes with
#' `options(quorvane.memory_limit = )`; the native fit routines check the same). Level
#' graphs may have at most 500 levels and cutpoint sets at most 10000 points per modifier;
#' cutpoints outside a modifier's range in the data give a warning, or an error when none
#' is inside. A custom `na.action` may only remove rows.
#'
#' One value far from all others (farther from the median than 10,000 times the standard
#' deviation of the other values) in a covariate or a continuous modifier gives a warning
#' naming the column and the row: the variable's scaling (a covariate's standard
#' deviation, a modifier's range) would make all other values nearly equal, and the fit
#' would lose the variable's effect on every other row.
#'
#' The fit records checksums of its stored trees and of every other element (of the fit and
#' of each chain, but for the chains' running times); `predict()`, `coef()`, `summary()`
#' and the other methods refuse a fit edited after it was made, naming the elements that
#' changed. Fits saved by versions without these checksums are used as before.
#'
#' The outcome and the non-constant covariates are standardised before sampling; every
#' coefficient, fitted value and prediction the fit returns is on the scale of the data
#' (for binomial fits see `family`).
#' Continuous modifiers are mapped from their training range to \[-1, 1\], where the
#' sampler draws cutpoints uniformly unless `cutpoints` asks for a grid. Categorical
#' modifiers keep all levels of a factor (also unused ones, which is useful with a graph);
#' character and logical columns use the values that occur.
#'
#' Priors (on the standardised scale): the error variance is scaled inverse chi-square
#' with `sigma_nu = 3` degrees of freedom and scale `sigma_lambda`, chosen so that the
#' prior probability of an error standard deviation below a guess \eqn{\hat\sigma} is
#' 0.9: `sigma_lambda = sigma_hat^2 * qchisq(0.1, sigma_nu) / sigma_nu`. The guess is
#' the residual standard deviation of a least-squares fit of the standardised outcome on
#' the covariates and their products with the modifiers (on the covariates alone when
#' there are too few rows). The sparsity parameter has a Beta(`a_u` = 0.5, `b_u` = 1)
#' prior.
#' With `oblique = TRUE`, half of the proposed splits (`prob_rc` = 0.5) are random linear
#' combinations of the continuous modifiers. For `errors = "compound"` the correlation
#' starts from the intraclass correlation of least-squares residuals (`rho_init`).
#'
#' With `chains > 1` (4 by default) the chains run through [future.apply::future_lapply()]
#' with `future.seed = TRUE`: choose sequential, multicore, cluster or scheduler execution
#' with `future::plan()`; results are reproducible with [set.seed()] under any plan. Under
#' the sequential plan the chains run one after the other, which the first fit of a
#' session says. A single chain runs in the calling R session, on R's random number
#' stream.
#'
#' Chains on other machines: every chain gets its data, settings and random stream as
#' plain R data, so any future backend can run it. For machines reachable by SSH on which
#' Quorvane is installed, `future::plan(future::cluster, workers = c("node1", "node2"))`
#' (one R process per name; repeat a name for several chains on one machine); for an HPC
#' scheduler, the future.batchtools package, e.g.
#' `future::plan(future.batchtools::batchtools_slurm, template = "slurm.tmpl")` (also
#' `batchtools_sge`, `batchtools_torque`, `batchtools_lsf`, `batchtools_openlava`), which
#' submits every chain as a job; the data travel with the jobs, so the machines need only
#' the package. Results equal those of the sequential plan under the same [set.seed()]
#' (tested with PSOCK workers started on one machine and with batchtools' local backend).
#'
#' Threads inside a chain: with `threads = k` each chain splits its passes over the
#' observations (putting a tree back into the fit while taking the next one out, the sums
#' over the leaves of the tree taken out, splitting a leaf by a proposed rule and the sums of
#' its children, the pair moves' sums and updates) over `k` threads of this process
#' (oneTBB's). Sums over observations
#' are formed in fixed blocks of 4,096 and added in block order, so the draws are the same
#' bit for bit for every number of threads. Random draws (also the binary family's latent
#' outcomes) stay on the chain's main thread, in their usual order. Threads pay off from
#' tens of thousands of observations on; compound-symmetric errors with several
#' observations per subject gain less, since each subject's sums stay on one thread.
#' How `chains`, the future plan and `threads` combine: a single chain runs in the calling R
#' session with `threads` threads; several chains run through the plan, so
#' `min(chains, future::nbrOfWorkers())` chains run at once, each with `threads` threads.
#' When that product exceeds [parallelly::availableCores()] on this machine (sequential,
#' multicore and multisession plans, and cluster plans of local workers), `threads` is
#' lowered to the cores' share per chain (at least 1) with a message; the results do not
#' change. For workers on other machines choose `threads` so that the chains placed on one
#' machine times `threads` stays within its cores. The threads per chain are kept in
#' `fit$threads`.
#'
#' After the fit, convergence is checked (R-hat and effective sample sizes of the error
#' sd, correlation, shrinkage scales and coefficient functions; see [summary.tarvel()]) and
#' a warning names the quantities that have not converged.
#'
#' @param formula A two-sided formula, outcome on the left, covariates on the right. The
#'   intercept is included unless removed with `- 1`; factor covariates are expanded by
#'   [stats::model.matrix()]. Each column of the design gets its own coefficient function.
#'   Terms `offset(o)` add a known part to the mean: the model is fitted to the outcome
#'   minus the offset, and the offset is added back to the fitted values and to
#'   predictions (taken from `newdata` there).
#' @param modifiers A one-sided formula naming the effect modifiers, such as
#'   `~ age + income + region`. Numeric columns are continuous modifiers; factor,
#'   character and logical columns are categorical. `~ .` stands for every column of
#'   `data` except the outcome, the variables of `formula` (covariates and offsets), the
#'   `subject` column (when `subject` names one) and the variables of `weights`;
#'   `~ . - w` leaves out `w` as well.
#' @param data A data frame holding the variables of `formula`, `modifiers` and `subject`.
#' @param subject The name of a column of `data`, or a vector with one entry per row of
#'   `data`, identifying repeated observations of one subject. Required for
#'   `errors = "compound"`. The value counts, not how it is written: `subject = sv` with
#'   `sv <- "id"` names the column `id`, which prediction then looks for in new data.
#' @param errors `"independent"` errors, or `"compound"` symmetry: errors of the same
#'   subject share a correlation `rho`, which is sampled.
#' @param graphs `NULL`, or a named list with an entry for each categorical modifier whose
#'   splits must follow a graph over its levels: a symmetric adjacency matrix with the
#'   level names as dimnames (non-zero entries are edges, values other than 1 weights),
#'   or a data frame whose first two columns hold pairs of level names (an optional third
#'   column holds positive edge weights).
#' @param trees Number of trees in the ensemble of every coefficient function. By default
#'   50 for data of up to 200 observations and 100 for more: per second of sampling, small
#'   data mix better with fewer trees, larger data with more (figures in
#'   `bench/convergence.R`). More trees give smoother coefficient functions and slower
#'   iterations; fewer trees are faster and often accurate enough when the convergence
#'   check passes.
#' @param draws Number of posterior draws kept per chain.
#' @param burn Number of warm-up iterations per chain. On those simulated data the extended
#'   sampler reached the posterior of the error sd within about 25-60 iterations (the
#'   specified one within 90-150). The default 500 (1000 before the pair moves, see
#'   `sampler`) pays for the pair moves: with them, 500 + 1000 iterations cost about what
#'   1000 + 1000 did without them (CPU 28.6 s against 26.3 s for 4 chains of the simulated
#'   data described under `trees`) and mixed better (see `...`, `pair_moves`). Harder
#'   problems, such as covariates far from zero, may need more; the convergence check says
#'   so.
#' @param thin Keep every `thin`-th iteration after the warm-up.
#' @param chains Number of chains.
#' @param threads Threads per chain, a whole number >= 1 (see Details for how it combines
#'   with `chains` and the future plan). The draws do not depend on it.
#' @param sparse Use the sparsity prior on the splitting probabilities of the modifiers.
#' @param oblique Also propose splits on random linear combinations of the continuous
#'   modifiers (needs at least two continuous modifiers).
#' @param cutpoints `NULL` (cutpoints drawn uniformly over the range of every continuous
#'   modifier), a single whole number (that many evenly spaced cutpoints inside the range
#'   of every continuous modifier) or a named list with an entry per continuous modifier:
#'   `NULL`, a whole number of grid points, or a vector of cutpoints on the data's scale.
#' @param keep_draws Keep the coefficient draws at the training data in the fit. `NULL`
#'   (the default) decides by size: they are kept when they take at most 100 MB
#'   (8 bytes x draws x chains x observations x coefficients <= 1e8; another limit in
#'   bytes can be set with `options(quorvane.keep_draws_bytes = )`). Without them,
#'   summaries and intervals at the training data are computed from the stored trees,
#'   a block of observations at a time, so that memory stays bounded.
#' @param verbose Show the progress of the chains (percentage done, elapsed and remaining
#'   time): a progress bar through the progressr package when it is installed (its
#'   `handlers()` choose the display, also for chains on future workers), else a message
#'   per chain at every tenth of its iterations.
#'   A fit can be interrupted (Ctrl-C, Esc) at any time, quiet or not, and returns to
#'   the prompt within a fraction of a second.
#' @param subset Which rows of `data` to use, as in [stats::lm()]: an expression
#'   evaluated in `data` giving a logical vector (`NA` counts as `FALSE`), row numbers or
#'   row names. A `subject` vector is subset along with `data`.
#' @param weights `NULL`, or known positive precision weights, one per row of `data`
#'   (evaluated in `data`, as in [stats::lm()]): the error of observation i has variance
#'   \eqn{\sigma^2 / w_i}{sigma^2 / w_i} (with `errors = "compound"`, the errors of a
#'   subject divided by the square roots of their weights share the correlation). The
#'   reported error standard deviation is that of an observation of weight 1. Only the
#'   ratios of the weights shape the fit: they enter the sampler divided by their median,
#'   so weights that are all equal (`rep(1e-20, n)` as much as `rep(1, n)`) give the fit of
#'   unweighted data; the reported error sd, that of an observation of weight 1, is then
#'   `sqrt(w)` times the unweighted fit's (`1e-10` times for weights `1e-20`). Weights whose
#'   largest and smallest differ by more than a factor of 1e12 are refused. The
#'   log-likelihood ([log_lik()]) uses every observation's own weight; new outcomes
#'   (`predict(interval = "prediction")`, [posterior_predict()]) are those of weight 1.
#'   Rows with a missing weight are handled by `na.action`.
#' @param sampler `"extended"` (the default) or `"specified"`. Both sample the same
#'   posterior; the extended sampler adds moves that make it mix faster:
#'   * joint moves of each shrinkage scale with the leaf values it governs: the log of a
#'     coefficient's local scale (then of the global scale) takes a random-walk step and
#'     every leaf of the trees it governs is rescaled with it, accepted on the data
#'     likelihood and the scale's prior;
#'   * an exchange of the global scale against all local scales (their products, and so
#'     the fit, unchanged), accepted on their priors alone;
#'   * (`slab_moves` in `...`) a joint move of the slab variance `c2` with
#'     every leaf value: where the local and global scales are large the leaf scale is about
#'     `sqrt(c2 / trees)` whatever they are, so only this move rescales those leaves
#'     together;
#'   * (`slab_exchange` in `...`) an exchange of `c2` against the local scales that keeps
#'     every coefficient's leaf scale (and so the leaves and the fit) as it is, accepted on
#'     the priors of the scales: the leaves pin only that combination of `c2` and a large
#'     local scale, along which one-at-a-time updates creep;
#'   * change moves: a quarter of the tree updates redraw the rule of a node whose
#'     children are both leaves, accepted on the data likelihood, so a tree can move a
#'     split without pruning it first;
#'   * cut moves (`cut_moves` in `...`): a share of the tree
#'     updates redraws the cutpoint of a node whose children are leaves, exactly from its
#'     conditional given the tree's shape and the modifier it splits on (the leaf values
#'     integrated out): every gap between successive values of the node's observations is
#'     weighed by its length and the likelihood of the two leaves it makes. A cutpoint
#'     proposed uniformly over the range rarely lands in the narrow gap where a sharp step
#'     lies, so without them a chain could keep a step in the wrong place for a long time.
#'     With `errors = "compound"` the gap is drawn as for independent errors and accepted by
#'     Metropolis-Hastings on the compound-symmetric likelihood. Nodes holding more than
#'     32,768 observations are left to the change moves (weighing every gap costs a pass
#'     over them; at 1,000,000 rows the cap halved the time per iteration);
#'   * ridge moves (with an intercept and `centre = FALSE`, see `...`): after the trees of
#'     every iteration, each slope
#'     function and the intercept function move together along the direction that leaves
#'     the fit nearly unchanged (the slope up by d everywhere, the intercept down by d times
#'     the covariate's mean on the intercept), the step d drawn exactly from its conditional
#'     given the trees' shapes;
#'   * pair moves (with an intercept; `pair_moves` in `...`): after the trees of every
#'     iteration, the leaves of each slope tree are drawn jointly with those of one
#'     intercept tree (the pairing turning from one iteration to the next), exactly from
#'     their conditional given the two trees' shapes. Where both trees split off the same
#'     region, intercept and slope can trade off there (a local ridge, such as the one in a
#'     few Boston tracts where intercept -0.4 with rm slope 5.9 and -25 with 9.5 give the
#'     same fit), which one-tree-at-a-time updates cross slowly;
#'   * with `errors = "compound"`, the correlation is drawn by slice sampling on its logit
#'     instead of a random walk of fixed step; measured on repeated measures with no
#'     correlation, the bulk effective sample size of rho rose from about 7 to about 375
#'     in 4 chains of 1000 draws.
#'
#'   The step sizes of the scale moves are tuned during the warm-up only. Measured on
#'   simulated data (600 observations, 200 trees per coefficient, 2 chains of 1000 + 1000
#'   iterations), the extended sampler gave effective sample sizes of the error sd and the
#'   global scale in the hundreds where the specified one gave single digits, and a
#'   coefficient error about a quarter smaller. `"specified"` runs the plain chain (grow
#'   and prune moves, shrinkage scales drawn given the leaves), draw for draw the chain of
#'   the native routines `tarvel_ind_fit` and `tarvel_cs_fit`.
#' @param family `gaussian()` (the default) or `binomial(link = "probit")` (also written
#'   `"probit"`) for a binary outcome: 0/1 numbers, logical values or a factor with two
#'   levels (the second is 1, as in [stats::glm()]). The model is then
#'   \eqn{P(y_i = 1) = \Phi(\sum_j x_{ij} \beta_j(z_i))}{P(y_i = 1) = Phi(sum_j x_ij beta_j(z_i))},
#'   fitted by drawing latent outcomes \eqn{w_i}, normal with that mean and sd 1 and
#'   truncated to the side of 0 that \eqn{y_i} says, in every iteration; the trees, priors
#'   and moves then work on \eqn{w}. Coefficient functions are on the probit scale and an
#'   offset is added to the probit-scale mean. With `errors = "compound"` the latent errors
#'   of a subject share the correlation `rho` (their sd is 1), and the latent outcomes of a
#'   subject are drawn jointly, coordinate by coordinate. The outcome is not standardised;
#'   instead the sampler sees the latent scale divided by
#'   \eqn{\kappa = 1 / \sqrt{p\, m_{c2}}}{kappa = 1 / sqrt(p m_c2)}, with \eqn{p} the number
#'   of coefficient functions and \eqn{m_{c2}}{m_c2} = 8 / qgamma(0.5, 2) the median of
#'   the slab variance's prior: a coefficient function that is not shrunk has prior sd up
#'   to about \eqn{\kappa \sqrt{m_{c2}}}{kappa sqrt(m_c2)}, so the sum over all of them at a
#'   row of standardised covariates has prior sd about 1, and 95% of its mass on
#'   probabilities between 0.025 and 0.975 (as the leaf prior of probit BART is chosen).
#'   Measured on a simulated truth with a smooth, a step and a linear coefficient
#'   (bench/binary.R, twenty replicates of 1000 training and 5000 test rows): the
#'   out-of-sample log score is 0.03-0.04 above that of probit BART (dbarts) in every
#'   replicate and 0.005 above that of a gam given a smooth of every modifier for every
#'   coefficient (the first ten replicates); a gam told which modifier moves which
#'   coefficient is 0.0018 ahead (standard error 0.0009), and level with tarvel when trends
#'   are added (`linear = TRUE`, see `...`; difference -0.0006, standard error 0.0008), which
#'   is worth trying where the coefficient functions may be smooth.
#'   Weights and `interval = "prediction"` are for Gaussian fits only. A Gaussian fit of
#'   an outcome that only takes 0 and 1 says so in a message.
#' @param ... Further settings: `na.action` (default [stats::na.omit()]), `sigma_nu`,
#'   `sigma_lambda`, `a_u`, `b_u`, `prob_rc`, `rho_init` (see Details), `warm_start`
#'   (with `sampler = "extended"`: sweeps before the warm-up in which every tree is regrown
#'   from its root, choosing splits in proportion to their integrated likelihood, so the
#'   chain starts near the fit; default 0: measured, with the scale moves the chain finds the fit about as fast on its
#'   own, and ten sweeps cost about 200 iterations; ten sweeps did not reduce the
#'   quantities flagged by the convergence check on the simulated data described under
#'   `trees` either), `temper` (with `sampler = "extended"`: warm-up iterations over which
#'   the tree and scale moves see the likelihood raised to a power rising from 0.1 to 1, so
#'   that splits need stronger evidence early on; default 0: on the simulated data 500
#'   tempered iterations did not reduce the flagged quantities), `centre` (default `TRUE`:
#'   with an intercept, covariates are centred at their means, so the intercept function
#'   is the outcome at average covariates; `FALSE` keeps their origin, so it is the outcome
#'   at covariates zero. The two put different priors on the coefficient functions when a
#'   covariate sits far from zero: centred, the intercept function carries the mean times
#'   every slope function's shape; uncentred, it does not. On simulated data built with a
#'   simple intercept at zero (x ~ N(50, 10) and N(-20, 5)) the uncentred slope functions
#'   were more accurate (slope errors 0.01 and 0.05 against 0.05 and 0.10; with the
#'   defaults of this version 0.004 and 0.036 against 0.030 and 0.088, error sd R-hat 1.05
#'   against 1.06), while on the Boston housing data the centred fit mixed better and had
#'   a smaller error sd, and predicts better: `loo()` elpd -1184 centred against -1217
#'   uncentred. Where it is unclear which origin makes the coefficient functions simple,
#'   fit both and compare them with `loo()`) and
#'   `pair_moves` (with `sampler = "extended"`: the share, 0 to 1, of every slope
#'   function's trees drawn jointly with an intercept tree in each iteration; `TRUE` is 1
#'   and `FALSE` 0; default 1. Measured on the simulated data described under `trees`, 4
#'   chains: with 1000 + 1000 iterations, pairing every slope tree cut the monitored
#'   quantities that missed the convergence limits from 23 to 12 of 45 on two data sets
#'   (smallest bulk ESS 59-67 to 144-149) at 1.3 times the CPU time, half of them only
#'   from 23 to 20; with every tree paired and 500 + 1000 iterations, at about the old
#'   cost, 14, 16 and 21 were flagged where 23, 23 and 28 had been. On the Boston housing
#'   data the largest R-hat fell from 1.47 to 1.31 and the error sd's from 1.12 to 1.08.
#'   They do not help with covariates far from zero, whose trouble is the trees' shapes),
#'   `cut_moves` (with `sampler = "extended"`: the share, 0 to 0.9, of
#'   tree updates that are cut moves, see `sampler`; default 0.25; more would leave too
#'   few updates to the grow and prune moves, which alone change a tree's size. Measured, 4 chains of
#'   500 + 1000 iterations on the simulated data described under `trees` (five data sets):
#'   the monitored quantities that missed the convergence limits fell from 14, 16, 7, 21
#'   and 17 of 45 to 7, 4, 4, 12 and 8, the error sd's R-hat to at most 1.04, at about 1.3
#'   times the CPU time (0.1: 1.1 times, similar counts). On short single chains of 10 trees
#'   fitted to a slope stepping from 10 to 20 (150 rows, covariate around 50), the slope
#'   missed its step in 53% of 30 chains without them, 3% with 0.1 and none with 0.25.
#'   With two updates per tree (`tree_updates`), 0.125 keeps the cut moves per iteration
#'   of one update and saves 12% of the time, but over three chain seeds the convergence
#'   warning fired on 13 of the 15 simulated fits against 10 of 15 with 0.25, and
#'   airquality's largest R-hat was 1.16 and 1.10 against 1.07 and 1.05),
#'   `tree_updates` (with `sampler = "extended"`: how many times each tree is updated in
#'   every iteration, one Metropolis-Hastings update (grow, prune, change or cut move, then
#'   the tree's leaves drawn) after the other while the tree is out of the fit; default 2.
#'   A second update costs much less than a second iteration, because taking a tree out of
#'   the fit and putting it back, which it does not repeat, is most of the work. Measured,
#'   4 chains of 500 + 1000 iterations on the simulated data described under `trees`
#'   (five data sets): the smallest bulk ESS over the monitored quantities went from 55,
#'   363, 381, 34 and 62 with one update to 156, 447, 587, 28 and 186 with two, the
#'   quantities that missed the convergence limits from 7, 2, 1, 7 and 8 of 45 to 2, 0, 0,
#'   8 and 3, at 1.35 times the time (17-20 s to 24-27 s per fit; side by side, the
#'   defaults of the first version with a convergence check, 50 trees and 1000 + 1000
#'   iterations, took 8.7-11 s where today's take about 25 s, 2.5-2.8 times, for the
#'   mixing described here and under `trees`); three updates gave
#'   384, 28 and 66 on the first, fourth and fifth data sets at 1.9 times the time. Where
#'   the slow quantities follow the sparsity prior's split counts (the fourth data set),
#'   or on the Boston housing data and covariates far from zero, it changed little),
#'   `exchange_moves` (with `sampler = "extended"` and `sparse = TRUE`: the probability,
#'   per coefficient and iteration, of proposing that two continuous modifiers chosen at
#'   random trade places in every rule of that coefficient's trees, at the same cutpoints
#'   and with their splitting probabilities traded too; the proposal is accepted on the
#'   likelihood with the changed trees' leaves integrated out, whose leaves are then drawn
#'   afresh. Splits that barely change the fit take their modifier from the splitting
#'   probabilities, which follow the split counts: a Polya urn that rule-by-rule moves
#'   drift through slowly, and the pointwise coefficients drift with it. Default 0: the
#'   move costs a pass over the data per tree pair it touches, which on the simulated data
#'   described under `trees` made a fit about 1.25 times slower at 0.2; there, with
#'   `tree_updates = 2`, 0.2 raised the smallest bulk ESS of the monitored quantities on
#'   the fourth data set from 28 to 124 (largest R-hat 1.09 to 1.03) and on the first from
#'   156 to 276, but not on the fifth (186 to 169); on all five 276, 604, 341, 124 and 169
#'   with the largest R-hat at most 1.03 everywhere (on the Boston housing data 1.32 to
#'   1.17); 0.1 gave 258, 528, 266, 69 and 105 on
#'   the five (156, 447, 587, 28 and 186 without). A second run of 0.2 gave 189, 438, 536,
#'   52 and 112 (warning on seeds 1, 4 and 5, as without it), and on real data no gain:
#'   Boston largest R-hat 1.20 and error sd R-hat 1.16 (1.32 and 1.14 without), mtcars 11
#'   of 31 quantities flagged (2 without), airquality largest R-hat 1.11 (1.07 without);
#'   so it stays off. Not made with `errors = "compound"`, or for modifiers with cutpoints
#'   of their own (`cutpoints`)),
#'   `slab_moves` (with `sampler = "extended"`, default `TRUE`: the joint move of `c2`
#'   with the leaves described under `sampler`. Measured with 4 chains of 500 + 1000
#'   iterations and cut moves on the simulated data described under `trees`: the monitored
#'   quantities that missed the convergence limits fell from 7, 4, 4, 12 and 8 of 45 to 5,
#'   0, 1, 10 and 12, the error sd's bulk ESS rose from 87-478 to 266-909; on the Boston
#'   housing data the largest R-hat fell from 1.39 to 1.24; on binary outcomes, where `c2`
#'   is the scale that mixes slowest, its bulk ESS doubled (20 to 39, 21 to 38). An earlier
#'   worry, that short single chains of small ensembles missed a strong step more often
#'   with it, did not hold up in 80 chains: 19 and 21 of 40 missed it at 300 + 60
#'   iterations, 13 and 13 of 40 at 1000 + 60),
#'   `slab_exchange` (with `sampler = "extended"`, default `TRUE`: the exchange of `c2`
#'   against the local scales described under `sampler`. On the Boston housing data, 4
#'   chains of 500 + 1000 iterations and three seeds, the bulk ESS of `c2` rose from 13, 14
#'   and 26 to 21, 24 and 31, its R-hat fell from 1.24, 1.22 and 1.11 to 1.15, 1.12 and
#'   1.10),
#'   `linear` (with `sampler = "extended"` and a continuous modifier: each coefficient
#'   function gets a linear trend besides its trees,
#'   \eqn{\beta_j(z) = f_j(z) + \sum_k \gamma_{jk} u_k}{beta_j(z) = f_j(z) + sum_k gamma_jk u_k},
#'   \eqn{u_k} continuous modifier \eqn{k} centred and scaled by its training mean and sd
#'   (a missing value counts as the mean; new data beyond the training range extrapolate
#'   the trend). The \eqn{\gamma_{jk}}{gamma_jk} have a horseshoe prior (local scales
#'   half-Cauchy(1), global scale half-Cauchy with the trees' scale, the outcome's sd over
#'   \eqn{\sqrt N}{sqrt(N)}) and are drawn as one Gaussian block after the trees in every
#'   iteration, so that a trend shared by correlated modifiers is drawn exactly as the data
#'   allow. Coefficients, predictions, intervals and plots include the trends; [summary()]
#'   reports each on the data's scale (the change of a coefficient function per unit of a
#'   modifier), and their draws are in each chain's `linear` (draws x (coefficients x
#'   continuous modifiers), per unit of the centred and scaled modifier on the sampler's
#'   standardised scale). Default `FALSE`: trends help where a coefficient is
#'   close to linear in a modifier and cost where it is a step. Measured on binary outcomes
#'   (bench/binary.R, a smooth, a step and a linear coefficient; twenty replicates,
#'   out-of-sample log score minus that of a gam told the true structure): without trends
#'   a mean of -0.0018 (standard error 0.0009, better than the gam in 8 of 20), with them
#'   -0.0006 (0.0008, better in 10 of 20), with them and `base = 0.5` -0.0002 (0.0007,
#'   better in 11 of 20), and on the first ten the RMSE of the linear coefficient fell to
#'   0.063 (the gam's 0.066; 0.10-0.12 without trends). But with steps only (intercept
#'   -1.5 + 1{z > 0.5}, slope 0.6 1{z <= 0.5}, x ~ N(3, 2), 800 rows) the probabilities'
#'   RMSE rose from 0.057 to 0.067, and on the Gaussian simulated truths of
#'   bench/convergence.R (sines, steps and products) the coefficient RMSE stayed within
#'   0.02 with as many quantities flagged),
#'   `base` and `power` (the tree prior, as in BART: a node at depth \eqn{d} splits with
#'   probability `base` \eqn{(1 + d)^{-}}{(1 + d)^-}`power`; defaults 0.95 and 2, the
#'   native routines' values. A smaller `base` makes a tree that stays a single leaf more
#'   likely. Measured with `base = 0.5` on the simulated data of bench/convergence.R (five
#'   data sets, 4 chains): coefficient RMSE 0.360, 0.385, 0.369, 0.323, 0.352 fell to
#'   0.312, 0.362, 0.331, 0.291, 0.335, but the chains mixed worse (quantities flagged by
#'   the convergence check 7, 2, 1, 7, 8 of 45 rose to 24, 24, 17, 20, 22, led by the
#'   slopes' local scales); on binary outcomes (bench/binary.R, replicates 2-4, log score
#'   minus that of a gam told the true structure) -0.0047, -0.0079, -0.0093 became
#'   -0.0044, -0.0065, -0.0091. But with covariates far from zero (the same truth with
#'   x1 around 50 and x2 around -20) the RMSE rose from 2.06 to 2.35, and on the Boston
#'   housing data the error sd's interval moved up from (1.69, 2.04) to (1.83, 2.19): the
#'   default stays) and
#'   `print_every` (iterations between the native routine's own progress lines; the
#'   progress display of `verbose = TRUE` replaces them).
#'
#' @return An object of class `"tarvel"`: a list of plain R data (it can be saved with
#'   [saveRDS()] and used in another session). Among its elements: `call`, `terms`,
#'   `coefficients` (observations x coefficients posterior means), `fitted.values`,
#'   `residuals`, `modifier_encoding`, `scaling`, `settings` and `chains`, a list with
#'   one element per chain holding the traces (`sigma`, `rho`, `tau`, `c2`, `lambda`,
#'   `var_count`, `theta`), the tree strings of every kept draw (`trees`), the draws of
#'   the monitored quantities (`monitor`: coefficient averages and coefficients at 12
#'   observations) and, when the draws are kept, the coefficient draws (`coef_draws`,
#'   draws x observations x coefficients).
#'
#' @seealso [predict.tarvel()], [summary.tarvel()], [plot.tarvel()],
#'   [as_draws.tarvel()], [posterior_predict.tarvel()] (and `posterior_epred()`,
#'   `log_lik()`, `bayesplot::pp_check()`), [tidy.tarvel()]; `update(fit, draws = 2000)`
#'   refits with changed arguments, and `nobs()` and `formula()` work as for [stats::lm()].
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
#' @export
tarvel <- function(formula, modifiers, data, subject = NULL,
                   errors = c("independent", "compound"), graphs = NULL, trees = NULL,
                   draws = 1000, burn = 500, thin = 1, chains = 4, sparse = TRUE,
                   oblique = FALSE, cutpoints = NULL, keep_draws = NULL,
                   verbose = interactive(), subset, weights = NULL,
                   sampler = c("extended", "specified"), family = gaussian(), threads = 1,
                   centre = TRUE, linear = FALSE, base = 0.95, power = 2, na.action = na.omit,
                   control = tarvel_control(), ...) {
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
  settings$tree_updates <- tree_updates_count(settings)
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

# Updates of each tree per iteration: given or the extended sampler's default; the specified
# sampler updates each tree once.
tree_updates_count <- function(settings) {
  given <- settings$tree_updates
  if (!identical(settings$sampler, "extended")) {
    if (!is.null(given) && given != 1L) {
      stop("tree_updates other than 1 needs sampler = \"extended\"", call. = FALSE)
    }
    return(1L)
  }
  as.integer(given %||% default_tree_updates)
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

# The kinds of non-convergence the check tells apart, the per-chain comparison, and chains
# combined by stacking.

# Iterations x chains draws of a stationary AR(1) process with autocorrelation phi, the
# chains centred at `means`.
ar_chains <- function(means, phi, n = 1000, seed = 1) {
  set.seed(seed)
  sapply(means, function(m) {
    e <- stats::filter(rnorm(n, sd = sqrt(1 - phi^2)), phi, method = "recursive")
    m + as.numeric(e)
  })
}

test_that("chains that settle apart are told from chains that mix slowly", {
  cases <- list(
    list(name = "one distribution, well mixed", x = ar_chains(rep(0, 4), 0.3),
         apart = 0, mixes = TRUE),
    list(name = "well mixed, settled apart", x = ar_chains(c(0, 0.4, 0.8, 1.2), 0.3),
         apart = 1, mixes = TRUE),
    # slow but one distribution: within their Monte Carlo errors
    list(name = "slow, one distribution", x = ar_chains(rep(0, 4), 0.95, seed = 2),
         apart = 0, mixes = FALSE),
    list(name = "one chain", x = ar_chains(0, 0.3), apart = NA_real_, mixes = TRUE))
  for (case in cases) {
    expect_identical(Quorvane:::chains_apart(case$x), case$apart, info = case$name)
    expect_identical(Quorvane:::ess_within(case$x) >= 100, case$mixes, info = case$name)
  }

  # with a chi-squared statistic at the 0.999 quantile, chains of one distribution are
  # called apart about once in a thousand
  calls <- vapply(1:200, function(s) Quorvane:::chains_apart(ar_chains(rep(0, 4), 0.5, 400, s)), 0)
  expect_lte(sum(calls), 3)
  expect_true(is.na(Quorvane:::chains_apart(matrix(1, 10, 4))))
})

test_that("the warning names the kind of problem and only the advice for that kind", {
  poor <- function(kind, pointwise = FALSE, n = 3) {
    data.frame(variable = paste0(if (pointwise) "beta[x," else "v", seq_len(n), if (pointwise) "]"),
               rhat = 1.2, ess_bulk = 30, ess_tail = 40, ess_within = c(apart = 300, slow = 12)[[kind]],
               mcse_share = 0.08, pointwise = pointwise, poor_rhat = TRUE, poor_ess = TRUE,
               badness = 4, kind = kind)
  }
  settings <- list(burn = 500, draws = 1000, thin = 1)
  cases <- list(
    list(tab = poor("apart"), kind = "apart",
         says = "settled into different fits: they disagree on 3 more of the flagged",
         advice = "combine_chains(fit)", not = "more draws or thinning"),
    list(tab = poor("slow"), kind = "slow", says = "mix slowly",
         advice = "more draws or thinning (draws, now 1000; thin, now 1)",
         not = "combine_chains"),
    list(tab = poor("slow", pointwise = TRUE), kind = "pointwise",
         says = "Monte Carlo error is at most 8.0% of their posterior sd",
         advice = "averages and the error sd can be used as they are",
         not = "combine_chains"),
    # mostly apart: apart
    list(tab = rbind(poor("apart", n = 2), poor("slow", n = 1)), kind = "apart",
         says = "on 2 more of the flagged quantities beyond the Monte Carlo error that each chain's own autocorrelation gives; the other 1 mix slowly",
         advice = "more chains reduce (chains, now 4)", not = "thinning"),
    # the error sd apart decides it, however many others are slow
    list(tab = rbind(transform(poor("apart", n = 1), variable = "sigma"), poor("slow", n = 5)),
         kind = "apart", says = "they disagree on the error sd beyond",
         advice = "combine_chains(fit)", not = "thinning"))
  for (case in cases) {
    expect_identical(Quorvane:::convergence_kind(case$tab), case$kind)
    msg <- Quorvane:::convergence_message(case$tab, 40, settings, 4)
    expect_match(msg, "^the chains have not converged: [0-9] of 40 monitored quantities")
    expect_match(msg, case$says, fixed = TRUE)
    expect_match(msg, case$advice, fixed = TRUE)
    expect_false(grepl(case$not, msg, fixed = TRUE), info = case$kind)
    out <- capture.output(Quorvane:::print_convergence(case$tab, 400, settings, 4))
    expect_match(gsub("\\s+", " ", paste(out, collapse = " ")), case$says, fixed = TRUE)
  }
  expect_identical(Quorvane:::convergence_kind(poor("slow")[0, ]), "none")
})

test_that("weighted draws follow the weights, evenly spaced within each chain", {
  obj <- list(chains = vector("list", 3), settings = list(draws = 10L),
              chain_weights = c(0.6, 0.4, 0))
  idx <- Quorvane:::weighted_draw_index(obj)
  expect_length(idx, 30L)
  expect_identical(as.integer(table(factor((idx - 1L) %/% 10L + 1L, levels = 1:3))),
                   c(18L, 12L, 0L))
  # every draw of the first chain at least once, none outside it
  expect_setequal(idx[idx <= 10L], 1:10)
  expect_true(all(idx[idx > 10L] %in% 11:20))
  # largest remainders keep the total
  obj$chain_weights <- c(1, 1, 1) / 3
  expect_identical(Quorvane:::weighted_draw_index(obj), 1:30)
  obj$chain_weights <- NULL
  expect_null(Quorvane:::weighted_draw_index(obj))
})

test_that("stacking combines the chains of a fit and every summary follows the weights", {
  skip_if_not_installed("loo")
  d <- sim_vc(120, seed = 61)
  set.seed(61)
  fit <- tarvel(y ~ x, ~ z + g, data = d, trees = 5, draws = 40, burn = 20, chains = 3,
                verbose = FALSE)
  tab <- compare_chains(fit)
  expect_named(tab, c("chain", "sigma", "elpd_loo", "se_elpd", "elpd_diff", "se_diff",
                      "weight", "leaves", "seconds"))
  expect_equal(sum(tab$weight), 1)
  expect_equal(min(tab$elpd_diff), min(tab$elpd_loo) - max(tab$elpd_loo))
  # each chain's elpd is loo() of its own draws
  ll <- log_lik(fit)
  part <- ll[41:80, ]
  ref <- suppressWarnings(loo::loo(part, r_eff = loo::relative_eff(exp(part), chain_id = rep(1, 40))))
  expect_equal(tab$elpd_loo[2], ref$estimates["elpd_loo", "Estimate"])
  keep <- Quorvane:::saved_iterations(fit$settings)
  expect_equal(tab$sigma, vapply(fit$chains, function(ch) mean(ch$sigma[keep]), 0) *
                 Quorvane:::sigma_scale(fit))
  expect_true(all(tab$leaves >= 1))

  # chosen weights, to check what follows them exactly
  stacked <- Quorvane:::set_chain_weights(fit, c(0.7, 0.3, 0))
  expect_equal(coef(stacked), 0.7 * fit$chains[[1]]$coef_mean + 0.3 * fit$chains[[2]]$coef_mean)
  expect_equal(fitted(stacked), rowSums(fit$x * coef(stacked)))
  draws <- predict(fit, summary = FALSE)
  idx <- Quorvane:::weighted_draw_index(stacked)
  expect_equal(predict(stacked, summary = FALSE), draws[idx, ], ignore_attr = TRUE)
  expect_equal(predict(stacked), colMeans(draws[idx, ]))
  expect_false(any(attr(predict(stacked, summary = FALSE), "chain") == 3L))
  expect_equal(sigma(stacked), mean(Quorvane:::error_sd_draws(fit)[idx]))
  expect_equal(log_lik(stacked), ll[idx, ])
  s <- summary(stacked)
  expect_equal(unname(s$error["sigma", "Mean"]), sigma(stacked))
  # R-hat and ESS still describe the chains as sampled
  expect_equal(s$error["sigma", "Rhat"], summary(fit)$error["sigma", "Rhat"])
  arr <- posterior::as_draws_array(stacked)
  expect_equal(exp(posterior::as_draws_matrix(arr)[, ".log_weight"]),
               rep(c(0.7, 0.3, 0) / 40, each = 40), ignore_attr = TRUE)
  # the weights are part of the fit's checksum; pooling undoes stacking
  bad <- stacked
  bad$chain_weights <- c(0, 0, 1)
  expect_error(coef(summary(bad)), "altered")
  pooled <- combine_chains(stacked, "pool")
  expect_identical(coef(pooled), coef(fit))
  expect_identical(predict(pooled), predict(fit))

  real <- combine_chains(fit)
  expect_equal(real$chain_weights, tab$weight)
  expect_output(print(summary(real)), "Chains (combined by stacking)", fixed = TRUE)
  expect_output(print(real), "chains combined by stacking, weights", fixed = TRUE)
})

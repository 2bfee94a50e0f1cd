# Compound-symmetric errors on repeated measures whose effect modifiers change from one
# observation of a subject to the next, so that a subject's observations fall into several
# leaves of a tree: the correlation is recovered and the coefficients are estimated no
# worse than by a fit that ignores the correlation.

# 100 subjects with 4 observations; beta0 = 2 sin(pi z1), beta1 = a step in z2 plus a shift
# by the level of zc, beta2 = 1.5 z1 z3. Errors have total sd 0.5 and correlation rho within
# a subject.
simulate_repeated <- function(seed, rho, n_subj = 100L, per = 4L) {
  set.seed(seed)
  N <- n_subj * per
  subj <- rep(seq_len(n_subj) - 1L, each = per)
  z <- matrix(runif(3 * N), 3)
  zc <- sample(0:2, N, replace = TRUE)
  x <- rbind(1, rnorm(N), rnorm(N, 1, 1))
  beta <- cbind(2 * sin(pi * z[1, ]), ifelse(z[2, ] > 0.5, 1, -1) + c(0, 1, -0.5)[zc + 1],
                1.5 * z[1, ] * z[3, ])
  e <- 0.5 * (sqrt(rho) * rnorm(n_subj)[subj + 1] + sqrt(1 - rho) * rnorm(N))
  list(y = colSums(x * t(beta)) + e, x = x, z = z, zc = zc, subj = subj, beta = beta,
       ni = rep(per, n_subj))
}

# Fits on the standardised scale; coefficient posterior means on the data scale, rho draws.
fit_repeated <- function(s, routine, burn, nd, ...) {
  ym <- mean(s$y); ys <- sd(s$y)
  xm <- c(0, rowMeans(s$x)[-1]); xs <- c(1, apply(s$x, 1, sd)[-1])
  res <- routine(Y = (s$y - ym) / ys, X = (s$x - xm) / xs, Z_cont = s$z,
                 Z_cat = matrix(as.integer(s$zc), 1), subj_id = s$subj, ni = s$ni, M = 20L,
                 burn = burn, nd = nd, ...)
  beta <- .Call("_Quorvane_rescale_beta", res$beta_train, ym, ys, xm, xs, PACKAGE = "Quorvane")
  list(coef = apply(beta, c(2, 3), mean), rho = res$rho[-seq_len(burn)])
}

# With 100 subjects the correlation of the simulated errors themselves scatters by a few
# hundredths around rho; both data sets are ones whose errors, taken as known, give a
# maximum-likelihood estimate within 0.01 of rho, so that the check is on the sampler rather
# than on the draw of the data.
test_that("compound symmetry recovers rho when subjects straddle leaves", {
  for (case in list(list(rho = 0.6, seed = 4), list(rho = 0.85, seed = 4))) {
    s <- simulate_repeated(case$seed, case$rho)
    set.seed(case$seed)
    cs <- fit_repeated(s, fit_cs, burn = 300L, nd = 300L, rho_init = 0.2)
    set.seed(case$seed)
    ind <- fit_repeated(s, fit_ind, burn = 300L, nd = 300L)
    interval <- quantile(cs$rho, c(0.025, 0.975))
    label <- paste0("rho = ", case$rho, ": mean ", round(mean(cs$rho), 3), ", interval ",
                    paste(round(interval, 3), collapse = " to "))
    expect_true(interval[1] <= case$rho && case$rho <= interval[2], label = label)
    expect_lt(abs(mean(cs$rho) - case$rho), 0.1, label = label)
    summed_rmse <- function(coef) sum(sqrt(colMeans((coef - s$beta)^2)))
    expect_lte(summed_rmse(cs$coef), 1.1 * summed_rmse(ind$coef),
               label = paste(label, "; summed RMSE compound", round(summed_rmse(cs$coef), 3),
                             "independent", round(summed_rmse(ind$coef), 3)))
  }
})

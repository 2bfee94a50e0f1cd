# Prediction from stored trees, two cases. Synthetic trees (the stress case): nd = 1000
# draws, p = 4 ensembles of M = 50 trees each, N = 10000 new observations with three
# continuous modifiers and one categorical modifier of ten levels. Trees have depth 2 to 5:
# the root and its children always split, deeper nodes with probability 0.45; rules are
# 70% axis-aligned, 20% categorical and 10% random combinations of two columns, and no
# tree repeats the rules of the draw before. Trees of a fit: tarvel() with 50 trees, one
# chain and otherwise its defaults (nd = 1000 kept draws) on 3,000 simulated rows with
# three coefficients, three continuous modifiers and a factor of six levels, at 10,000
# new rows. Compares the native predict_tarvel (reads the strings and routes every draw in
# turn) with the routine predict() uses (reads every string once into flat trees, then
# evaluates blocks of rows, on 1 and 2 threads): total time, tree evaluations per second
# per thread with and without reading, and the time reading takes.
#
# Each timing is the least CPU time of QUORVANE_BENCH_REPS calls (default 3): on a shared
# machine the other processes only ever add to it. Runs of the two routines alternate, and
# the load average is printed with each figure. With 2 threads the figure per thread is
# the evaluations per second of elapsed time divided by 2 (CPU time would hide waiting).
#
#   Rscript bench/predict.R            the full run
#   QUORVANE_BENCH_ND=100 Rscript ...  fewer draws
#
# Measured on the shared 2-core machine, million tree evaluations / s on one thread
# excluding reading (including it), the routine predict() uses before and after it came
# to evaluate a block by bits, the runs one after the other (load 2.1-2.2 after, 1.3-1.7
# before; predict_tarvel ran at 116 and 231 after, 120 and 249 before):
#   synthetic trees:   126.6 (114.3) -> 328.0 (253.7); reading takes 1.8 s
#   trees of a fit:    550.5 (516.7) -> 1013.5 (871.6); reading takes 0.2 s
# 2 threads ran 1.9 times as fast as one before, when the other core was free, and 1.02
# times after, when it was not.
suppressPackageStartupMessages(library(Quorvane))

nd <- as.integer(Sys.getenv("QUORVANE_BENCH_ND", "1000"))
reps <- as.integer(Sys.getenv("QUORVANE_BENCH_REPS", "3"))
p <- 4L
M <- 50L
N <- 10000L
R_cont <- 3L
K <- 10L
set.seed(1)

fmt <- function(x) sprintf("%.32g", x)

# A set of level codes as hex digits: code 4i is the most significant bit of digit i.
level_hex <- function(levels) {
  digits <- vapply(0:(K %/% 4), function(i) {
    bits <- (4 * i + 0:3) %in% levels
    sum(c(8, 4, 2, 1)[bits])
  }, numeric(1))
  paste(sprintf("%x", digits), collapse = "")
}

rule_line <- function(nid) {
  u <- runif(1)
  if (u < 0.7) {
    sprintf("%d r 1 0 %s %d\n", nid, fmt(runif(1)), sample.int(R_cont, 1) - 1L)
  } else if (u < 0.9) {
    left <- sample(0:(K - 1), sample.int(K - 1, 1))
    right <- setdiff(0:(K - 1), left)
    sprintf("%d r 0 1 0 %d %s %s \n", nid, K, level_hex(left), level_hex(right))
  } else {
    cols <- sort(sample.int(R_cont, 2) - 1L)
    sprintf("%d r 0 0 %s %d %s %d %s \n", nid, fmt(rnorm(1, sd = 0.5)), cols[1],
            fmt(rnorm(1)), cols[2], fmt(rnorm(1)))
  }
}

# Lines in pre-order, as the writer lays them out.
tree_lines <- function(nid, depth) {
  if (depth < 2 || (depth < 5 && runif(1) < 0.45)) {
    c(rule_line(nid), tree_lines(2L * nid, depth + 1L), tree_lines(2L * nid + 1L, depth + 1L))
  } else {
    sprintf("%d m %s \n", nid, fmt(rnorm(1, sd = 0.1)))
  }
}

pool <- vapply(1:4000, function(k) paste(tree_lines(1L, 0L), collapse = ""), character(1))
draws <- lapply(seq_len(nd), function(d) {
  lapply(seq_len(p), function(j) sample(pool, M, replace = TRUE))
})
Z_cont <- matrix(runif(R_cont * N), R_cont, N)
Z_cat <- matrix(sample.int(K, N, replace = TRUE) - 1L, 1, N)

# CPU time of this process: the machine may be shared, which stretches elapsed time.
cpu_time <- function(expr) {
  t <- system.time(expr)
  c(cpu = t[["user.self"]] + t[["sys.self"]], elapsed = t[["elapsed"]])
}
load_now <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1]

# Times both routines on the trees `draws` (draw, ensemble, tree) at the modifier columns
# Z_cont, Z_cat, checks they agree bit for bit, and prints the figures.
time_case <- function(label, draws, p, M, Z_cont, Z_cat) {
  N <- ncol(Z_cont)
  nd <- length(draws)
  predict_tarvel <- function(n) {
    .Call("_Quorvane_predict_tarvel", draws, p, M, Z_cont[, seq_len(n), drop = FALSE],
          Z_cat[, seq_len(n), drop = FALSE], FALSE, PACKAGE = "Quorvane")
  }
  read_forest <- function() .Call("_Quorvane_read_forest", draws, p, M, PACKAGE = "Quorvane")
  predict_forest <- function(forest, threads) {
    .Call("_Quorvane_predict_forest", forest, Z_cont, Z_cat, threads, PACKAGE = "Quorvane")
  }
  invisible(predict_tarvel(2L))  # warm-up
  forest <- read_forest()
  runs <- list(old = NULL, old_parse = NULL, read = NULL, new1 = NULL, new2 = NULL)
  loads <- character(0)
  for (r in seq_len(reps)) {
    # Two observations (one would read as the placeholder of an absent modifier).
    runs$old_parse <- rbind(runs$old_parse, cpu_time(predict_tarvel(2L)))
    runs$old <- rbind(runs$old, cpu_time(old <- predict_tarvel(N)))
    runs$read <- rbind(runs$read, cpu_time(forest <- read_forest()))
    runs$new1 <- rbind(runs$new1, cpu_time(new1 <- predict_forest(forest, 1L)))
    runs$new2 <- rbind(runs$new2, cpu_time(new2 <- predict_forest(forest, 2L)))
    loads <- c(loads, load_now())
  }
  stopifnot(identical(dim(old), c(nd, N, p)), identical(new1, old), identical(new2, old))
  best <- lapply(runs, function(m) m[which.min(m[, "cpu"]), ])
  evaluations <- as.numeric(nd) * p * M * N
  rate <- function(seconds) evaluations / seconds / 1e6
  strings <- unlist(draws)
  nodes <- mean(lengths(regmatches(strings, gregexpr("\n", strings))))
  cat(sprintf("%s: nd = %d, p = %d, M = %d, N = %d, %.1f nodes per tree on average\n",
              label, nd, p, M, N, nodes))
  cat(sprintf("load average (1 min) at each round: %s\n", paste(loads, collapse = ", ")))
  cat(sprintf("  predict_tarvel:  %.2f s CPU, %.1f million tree evaluations / s (%.1f excluding parsing, %.2f s)\n",
              best$old[["cpu"]], rate(best$old[["cpu"]]),
              rate(best$old[["cpu"]] - best$old_parse[["cpu"]]), best$old_parse[["cpu"]]))
  cat(sprintf("  read, 1 thread:  %.2f s CPU, %.1f million tree evaluations / s (%.1f excluding reading, %.2f s)\n",
              best$read[["cpu"]] + best$new1[["cpu"]],
              rate(best$read[["cpu"]] + best$new1[["cpu"]]), rate(best$new1[["cpu"]]),
              best$read[["cpu"]]))
  cat(sprintf("  read, 2 threads: %.2f s elapsed, %.1f million tree evaluations / s per thread (%.2fx one thread's elapsed time)\n",
              best$new2[["elapsed"]], rate(2 * best$new2[["elapsed"]]),
              best$new1[["elapsed"]] / best$new2[["elapsed"]]))
}

time_case("synthetic trees", draws, p, M, Z_cont, Z_cat)

# Trees of a default fit but for fewer trees and one chain: three coefficients whose
# effects vary with three continuous modifiers and a factor of six levels, 3,000 rows.
simulate <- function(n) {
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), z1 = runif(n), z2 = runif(n), z3 = runif(n),
                  g = factor(sample(letters[1:6], n, replace = TRUE), levels = letters[1:6]))
  d$y <- sin(2 * pi * d$z1) + d$x1 * (d$z2 > 0.5) + d$x2 * d$z3^2 * (d$g %in% c("a", "b")) +
    0.5 * rnorm(n)
  d
}
fit <- suppressWarnings(tarvel(y ~ x1 + x2, ~ z1 + z2 + z3 + g, data = simulate(3000),
                               trees = M, draws = nd, chains = 1, verbose = FALSE))
z <- Quorvane:::encode_modifiers(simulate(N)[, c("z1", "z2", "z3", "g")],
                                 fit$modifier_encoding)
time_case("trees of a fit", fit$chains[[1]]$trees, ncol(fit$coefficients), M, z$z_cont, z$z_cat)

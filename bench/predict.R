# Prediction from stored trees: nd = 1000 draws, p = 4 ensembles of M = 50 trees each,
# N = 10000 new observations with three continuous modifiers and one categorical modifier
# of ten levels. Trees have depth 2 to 5: the root and its children always split, deeper
# nodes with probability 0.45; rules are 70% axis-aligned, 20% categorical and 10% random
# combinations of two columns. Prints the total time, tree evaluations per second, and
# the share of time spent reading the strings (a run with N = 2 does little else).
#
# Each timing is the least CPU time of QUORVANE_BENCH_REPS calls (default 3): on a shared
# machine the other processes only ever add to it.
#
#   Rscript bench/predict.R            the full run
#   QUORVANE_BENCH_ND=100 Rscript ...  fewer draws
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

predict_tarvel <- function(n) {
  .Call("_Quorvane_predict_tarvel", draws, p, M, Z_cont[, seq_len(n), drop = FALSE],
        Z_cat[, seq_len(n), drop = FALSE], FALSE, PACKAGE = "Quorvane")
}

# CPU time of this process: the machine may be shared, which stretches elapsed time.
cpu_time <- function(expr) {
  t <- system.time(expr)
  c(cpu = t[["user.self"]] + t[["sys.self"]], elapsed = t[["elapsed"]])
}
best_of <- function(n) {
  runs <- replicate(reps, cpu_time(out <<- predict_tarvel(n)))
  runs[, which.min(runs["cpu", ])]
}
invisible(predict_tarvel(2L))  # warm-up
# Two observations (one would read as the placeholder of an absent modifier).
parse_time <- best_of(2L)[["cpu"]]
times <- best_of(N)
total_time <- times[["cpu"]]
stopifnot(identical(dim(out), c(nd, N, p)), !anyNA(out))

evaluations <- as.numeric(nd) * p * M * N
nodes <- sum(lengths(regmatches(pool, gregexpr("\n", pool)))) / length(pool)
cat(sprintf("nd = %d, p = %d, M = %d, N = %d, %.1f nodes per tree on average\n",
            nd, p, M, N, nodes))
cat(sprintf("total time:            %.2f s CPU (%.2f s elapsed), least of %d calls\n", total_time,
            times[["elapsed"]], reps))
cat(sprintf("tree evaluations / s:  %.1f million (%.1f million excluding parsing)\n",
            evaluations / total_time / 1e6, evaluations / (total_time - parse_time) / 1e6))
cat(sprintf("parsing (N = 2 run):   %.2f s, %.1f%% of the total\n",
            parse_time, 100 * parse_time / total_time))

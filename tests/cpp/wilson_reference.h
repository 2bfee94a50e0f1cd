// Wilson's spanning-tree draw and the spanning-tree cut written in R, draw for draw in the
// order the native code must follow, to compare both on the same random stream.
#ifndef QUORVANE_TESTS_WILSON_REFERENCE_H
#define QUORVANE_TESTS_WILSON_REFERENCE_H

#include "r_session.h"

namespace test_r {

/// Defines wilson_ref(vertices, from, to, w) and cut_ref(vertices, from, to, w) in R; the
/// first returns list(source, sink, weight) of the tree, the second the sorted left levels.
inline void define_wilson_reference() {
  run(R"(
pick_ref <- function(w) if (length(w) < 2) 1L else which.max(log(w) - log(rexp(length(w))))
wilson_ref <- function(vertices, from, to, w) {
  vertices <- sort(vertices); n <- length(vertices); key <- as.character(vertices)
  nb <- setNames(rep(list(integer()), n), key); wt <- setNames(rep(list(numeric()), n), key)
  for (r in seq_along(from)) {
    a <- as.character(from[r]); b <- as.character(to[r])
    nb[[a]] <- c(nb[[a]], to[r]); wt[[a]] <- c(wt[[a]], w[r])
    nb[[b]] <- c(nb[[b]], from[r]); wt[[b]] <- c(wt[[b]], w[r])
  }
  in_tree <- setNames(rep(FALSE, n), key)
  in_tree[key[floor(n * runif(1)) + 1]] <- TRUE
  src <- integer(); snk <- integer(); ew <- numeric()
  while (!all(in_tree)) {
    pending <- vertices[!in_tree]
    walk <- pending[floor(length(pending) * runif(1)) + 1]; walk_w <- numeric(); h <- walk
    while (!in_tree[as.character(h)]) {
      hk <- as.character(h); k <- pick_ref(wt[[hk]]); nxt <- nb[[hk]][k]
      pos <- match(nxt, walk)
      if (is.na(pos)) {
        walk <- c(walk, nxt); walk_w <- c(walk_w, wt[[hk]][k])
      } else {
        walk <- walk[seq_len(pos)]; walk_w <- walk_w[seq_len(pos - 1)]
      }
      h <- nxt
    }
    m <- length(walk)
    src <- c(src, walk[-m]); snk <- c(snk, walk[-1]); ew <- c(ew, walk_w)
    in_tree[as.character(walk)] <- TRUE
  }
  list(source = src, sink = snk, weight = ew)
}
cut_ref <- function(vertices, from, to, w) {
  t <- wilson_ref(vertices, from, to, w)
  b <- pick_ref(t$weight)
  s <- t$source[-b]; d <- t$sink[-b]; left <- min(vertices)
  repeat {
    new <- setdiff(union(d[s %in% left], s[d %in% left]), left)
    if (!length(new)) break
    left <- c(left, new)
  }
  sort(left)
}
)");
}

}  // namespace test_r

#endif

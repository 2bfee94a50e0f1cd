# How much of a fit is kept. The coefficient draws at the training data grow with
# draws x chains x observations x coefficients; they are kept only while small, and
# otherwise every summary at the training data is computed from the stored trees when
# asked, a block of observations at a time.

# Largest size in bytes of the kept coefficient draws when keep_draws = NULL.
default_draw_bytes <- 1e8

# Whether the fit keeps its coefficient draws at the training data: the user's choice, or
# by size when keep_draws is NULL.
keep_training_draws <- function(keep_draws, n, p, settings) {
  if (!is.null(keep_draws)) return(keep_draws)
  limit <- getOption("quorvane.keep_draws_bytes", default_draw_bytes)
  8 * as.double(settings$draws) * settings$chains * n * p <= limit
}

# Observations per block when coefficient draws are computed from the trees: blocks of
# draws x observations x coefficients doubles of at most about 16 MB (another size in
# bytes with options(quorvane.block_bytes = )), but at least `min_rows` observations.
# Blocks of a few MB are reused by the memory allocator and stay in cache: at 64 MB a
# prediction at many rows took twice as long, mostly in fresh allocations' page faults.
block_rows <- function(draws, p, min_rows = 2L) {
  bytes <- getOption("quorvane.block_bytes", 1.6e7)
  max(2L, min_rows, as.integer(floor(bytes / (8 * as.double(draws) * p))))
}

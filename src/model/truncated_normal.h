// Draws from normal distributions truncated to a half line, for the latent outcomes of
// binary fits. Every draw comes from R's generator through RNG; the number of generator
// calls of a draw is random (rejection), its distribution exact.
#ifndef QUORVANE_MODEL_TRUNCATED_NORMAL_H
#define QUORVANE_MODEL_TRUNCATED_NORMAL_H

#include "model/rng.h"

/// A standard normal draw conditioned on being at least a. For a <= 0 standard normal
/// draws are rejected until one is >= a (accepted with probability >= 1/2); for a > 0 a
/// shifted exponential with the optimal rate (a + sqrt(a^2 + 4)) / 2 is accepted with
/// probability exp(-(z - rate)^2 / 2) (Robert 1995), which stays efficient however far
/// out the tail is.
double std_normal_above(double a, RNG& gen);

/// A draw of N(mean, sd^2) truncated to (threshold, inf) when above, else to
/// (-inf, threshold].
double truncated_normal(double mean, double sd, double threshold, bool above, RNG& gen);

#endif

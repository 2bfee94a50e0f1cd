// Draws from R's random number generator. The class holds no state: the generator
// state lives in R and is loaded and saved by the routine frame's random-number scope.
// The number and order of draws of every method are part of its behaviour.
#ifndef QUORVANE_MODEL_RNG_H
#define QUORVANE_MODEL_RNG_H

#include <vector>

class RNG {
 public:
  /// Uniform on (a, b); one runif draw.
  double uniform(double a = 0.0, double b = 1.0);
  /// log of a standard uniform, as minus one exp(1) draw; never positive.
  double log_uniform();
  /// One rnorm draw.
  double normal(double mean = 0.0, double sd = 1.0);
  /// Gamma with the given shape and *scale*; one rgamma(shape, 1) draw.
  double gamma(double shape, double scale);
  /// Beta(a, b) as x / (x + y), drawing x ~ Gamma(a) before y ~ Gamma(b).
  double beta(double a, double b);
  /// One rchisq draw.
  double chi_square(double df);
  /// Index drawn with probability proportional to the weights (Gumbel-max trick);
  /// n exponential draws for n >= 2 weights, none otherwise.
  int categorical(std::vector<double>& probs);
  /// As above, with bounds-checked access.
  int categorical(std::vector<double>* probs);
};

#endif

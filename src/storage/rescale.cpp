/*
 * Undoes standardisation on a whole container at once, for draws held as cube slices and for
 * averages held as matrix columns. Both entry points first check the lengths of the scale vectors,
 * then reject a container without coefficients, and then hand one shared template a small accessor
 * that picks out coefficient j. The input is left unchanged and a new container of the same size
 * is returned.
 */
#include "storage/rescale.h"

#include <sstream>
#include <stdexcept>
#include <string>

namespace {

void check_scale_lengths(const char* routine, arma::uword p, const arma::vec& x_mean,
                         const arma::vec& x_sd) {
  auto refuse = [&](const char* name, arma::uword len) {
    std::ostringstream msg;
    msg << "[" << routine << "]: " << name << " has " << len << " entries but beta has " << p
        << " coefficients; one entry per coefficient is needed";
    throw std::invalid_argument(msg.str());
  };
  // Only too few entries are refused; extra ones are ignored. Entry 0 must exist although the
  // arithmetic starts reading at entry 1.
  if (x_mean.n_elem < p) refuse("x_mean", x_mean.n_elem);
  if (x_sd.n_elem < p) refuse("x_sd", x_sd.n_elem);
}

// Out_0 = y_mean + y_sd * B_0 - sum_{j>=1} (y_sd / x_sd_j) * x_mean_j * B_j, and
// Out_j = (y_sd / x_sd_j) * B_j, subtracting one j at a time in increasing j. `part`
// extracts slice or column j of a container, so both shapes share one arithmetic.
template <typename T, typename Part>
T rescale(const T& in, arma::uword p, double y_mean, double y_sd, const arma::vec& x_mean,
          const arma::vec& x_sd, Part part) {
  T out(arma::size(in), arma::fill::zeros);
  part(out, 0) = part(in, 0) * y_sd;
  part(out, 0) += y_mean;
  for (arma::uword j = 1; j < p; ++j) {
    // With y_mean 10, y_sd 2, x_mean_1 3, x_sd_1 4, B_0 1 and B_1 4, the intercept starts at 12, s
    // is 0.5, Out_1 is 2, t is 1.5 and the intercept ends at 12 - 6 = 6.
    double s = y_sd / x_sd[j];
    part(out, j) = part(in, j) * s;
    double t = s * x_mean[j];
    part(out, 0) -= part(in, j) * t;
  }
  return out;
}

}  // namespace

arma::cube rescale_beta(const arma::cube& beta, double y_mean, double y_sd,
                        const arma::vec& x_mean, const arma::vec& x_sd) {
  check_scale_lengths("rescale_beta", beta.n_slices, x_mean, x_sd);
  // The template touches coefficient 0 before its loop, so an empty container has to stop here.
  if (beta.n_slices == 0) arma::arma_stop_bounds_error("Cube::slice(): index out of bounds");
  // decltype(auto) keeps the reference that slice() returns; plain auto would copy the slice and
  // the writes to the result would be lost.
  return rescale(beta, beta.n_slices, y_mean, y_sd, x_mean, x_sd,
                 [](auto& c, arma::uword j) -> decltype(auto) { return c.slice(j); });
}

arma::mat rescale_beta_mean(const arma::mat& beta_mean, double y_mean, double y_sd,
                            const arma::vec& x_mean, const arma::vec& x_sd) {
  check_scale_lengths("rescale_beta_mean", beta_mean.n_cols, x_mean, x_sd);
  if (beta_mean.n_cols == 0) arma::arma_stop_bounds_error("Mat::col(): index out of bounds");
  return rescale(beta_mean, beta_mean.n_cols, y_mean, y_sd, x_mean, x_sd,
                 [](auto& m, arma::uword j) -> decltype(auto) { return m.col(j); });
}

// The linear trends of the coefficient functions as a step of the chain (hyper/linear_terms.h).
// The trees are fitted to the outcome minus the trends' part of the fit, so every tree move
// and every other step sees the trends as a known offset; the trends are then drawn given
// the trees, as one Gaussian block, and the offset and residuals follow.
//
// The design of the trends has one column per coefficient j and basis column k,
// d_i(j, k) = x_ij u_ik; d'd and, under compound symmetry, the per-subject sums of d are
// fixed, so an iteration costs one pass for d'e and one for the trends' part of the fit.
#include <algorithm>
#include <cmath>

#include "sampler/sampler.h"

template <class Errors>
void sampler<Errors>::start_linear() {
  const int N = data_.N;
  const int q = static_cast<int>(extra_.linear_basis.size() / N);
  // The trends' global scale as the trees' unless given: the outcome's spread over sqrt(N).
  const double tau0 = extra_.linear_tau0 > 0.0 ? extra_.linear_tau0
                                               : outcome_sd_ / std::sqrt(static_cast<double>(N));
  linear_.start(p_, q, tau0);
  const int K = linear_.size();
  lin_.assign(N, 0.0);
  y_source_ = data_.y;
  y_eff_.assign(data_.y, data_.y + N);
  data_.y = y_eff_.data();
  linear_gram();
}

// The Gram matrix of the trends' design and, under compound symmetry, its sums per subject;
// formed again whenever the design's rows are reweighted.
template <class Errors>
void sampler<Errors>::linear_gram() {
  const int N = data_.N;
  const int K = linear_.size();
  lin_gram_.zeros(K, K);
  if (Errors::has_rho) lin_subject_.zeros(K, data_.n);
  std::vector<double> d(K);
  for (int i = 0; i < N; ++i) {
    linear_design(i, d.data());
    for (int a = 0; a < K; ++a) {
      for (int b = 0; b <= a; ++b) lin_gram_(a, b) += d[a] * d[b];
      if (Errors::has_rho) lin_subject_(a, data_.subj_id[i]) += d[a];
    }
  }
  lin_gram_ = arma::symmatl(lin_gram_);
}

// The trends' part of the fit at the current trends, and the outcome the trees see.
template <class Errors>
void sampler<Errors>::apply_linear_trends() {
  const int N = data_.N;
  const int K = linear_.size();
  std::vector<double> d(K);
  for (int i = 0; i < N; ++i) {
    linear_design(i, d.data());
    double l = 0.0;
    for (int a = 0; a < K; ++a) l += d[a] * linear_.gamma[a];
    lin_[i] = l;
    y_eff_[i] = y_source_[i] - l;
  }
}

// Row i of the trends' design: x_ij u_ik at j * q + k.
template <class Errors>
void sampler<Errors>::linear_design(int i, double* d) const {
  const int q = linear_.q;
  const double* u = extra_.linear_basis.data() + static_cast<std::size_t>(q) * i;
  const double* x = data_.x + static_cast<std::size_t>(p_) * i;
  for (int j = 0; j < p_; ++j) {
    for (int k = 0; k < q; ++k) d[j * q + k] = x[j] * u[k];
  }
}

template <class Errors>
void sampler<Errors>::linear_step() {
  const int N = data_.N;
  const int K = linear_.size();
  // The residual of the trees alone, e = y - trees = rp + lin, its d'e and (compound
  // symmetry) its sums per subject.
  arma::vec de(K, arma::fill::zeros);
  std::vector<double> d(K);
  std::vector<double> e_sum(Errors::has_rho ? data_.n : 0, 0.0);
  for (int i = 0; i < N; ++i) {
    const double e = rp_[i] + lin_[i];
    linear_design(i, d.data());
    for (int a = 0; a < K; ++a) de(a) += d[a] * e;
    if constexpr (Errors::has_rho) e_sum[data_.subj_id[i]] += e;
  }
  arma::mat gram;
  arma::vec score;
  double rho = 0.0;
  if constexpr (Errors::has_rho) rho = errors_.rho;
  linear_likelihood(lin_gram_, de, lin_subject_, e_sum, data_.ni, sigma_, rho, gram, score);
  draw_linear_trends(linear_, gram, score, gen_);
  apply_linear_trends();
  set_residuals();
  draw_linear_scales(linear_, gen_);
}

// The fits and coefficients of the draw, trends included, for the recorder.
template <class Errors>
void sampler<Errors>::add_linear_parts() {
  const int N = data_.N;
  const int q = linear_.q;
  fit_out_.resize(N);
  coef_out_.resize(coef_.size());
  for (int i = 0; i < N; ++i) fit_out_[i] = fit_[i] + lin_[i];
  for (int j = 0; j < p_; ++j) {
    const double* g = linear_.gamma.data() + static_cast<std::size_t>(j) * q;
    const std::size_t at = static_cast<std::size_t>(j) * N;
    for (int i = 0; i < N; ++i) {
      const double* u = extra_.linear_basis.data() + static_cast<std::size_t>(q) * i;
      double l = 0.0;
      for (int k = 0; k < q; ++k) l += g[k] * u[k];
      coef_out_[at + i] = coef_[at + i] + l;
    }
  }
}

template void sampler<independent_errors>::start_linear();
template void sampler<compound_symmetry>::start_linear();
template void sampler<independent_errors>::linear_design(int, double*) const;
template void sampler<compound_symmetry>::linear_design(int, double*) const;
template void sampler<independent_errors>::linear_gram();
template void sampler<compound_symmetry>::linear_gram();
template void sampler<independent_errors>::apply_linear_trends();
template void sampler<compound_symmetry>::apply_linear_trends();
template void sampler<independent_errors>::linear_step();
template void sampler<compound_symmetry>::linear_step();
template void sampler<independent_errors>::add_linear_parts();
template void sampler<compound_symmetry>::add_linear_parts();

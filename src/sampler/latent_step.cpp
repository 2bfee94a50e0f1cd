// The latent outcomes of binary (probit) fits as a step of the chain. With y_i = 1 exactly
// when w_i > t_i and w ~ N(fit, sd^2 Sigma), the latent outcomes given the trees are normal
// truncated to the side of the threshold their outcome says. Under independent errors each
// is one truncated normal draw; under compound symmetry the subject's latent outcomes are
// drawn coordinate by coordinate from their conditionals (one Gibbs sweep per iteration),
// which leaves their joint truncated normal invariant. The residuals then follow.
#include <algorithm>
#include <cmath>

#include "model/truncated_normal.h"
#include "sampler/sampler.h"

template <class Errors>
void sampler<Errors>::start_latent() {
  const int N = data_.N;
  outcome_.assign(data_.y, data_.y + N);
  latent_.resize(N);
  const std::vector<double>& t = extra_.latent_threshold;
  // Any value on the outcome's side of its threshold; the first draw replaces it.
  for (int i = 0; i < N; ++i) {
    const double ti = t.empty() ? 0.0 : t[i];
    latent_[i] = outcome_[i] > 0.5 ? ti + extra_.latent_sd : ti - extra_.latent_sd;
  }
  data_.y = latent_.data();
  sigma_ = extra_.latent_sd;
  subject_start_.assign(data_.n + 1, 0);
  for (int i = 0; i < N; ++i) ++subject_start_[data_.subj_id[i] + 1];
  for (int s = 0; s < data_.n; ++s) subject_start_[s + 1] += subject_start_[s];
  subject_obs_.assign(N, 0);
  std::vector<int> next(subject_start_.begin(), subject_start_.end() - 1);
  for (int i = 0; i < N; ++i) subject_obs_[next[data_.subj_id[i]]++] = i;
}

template <class Errors>
void sampler<Errors>::draw_latent() {
  const double sd = extra_.latent_sd;
  const std::vector<double>& t = extra_.latent_threshold;
  const auto threshold = [&t](int i) { return t.empty() ? 0.0 : t[i]; };
  // The latent mean: the trees' fit plus the linear trends' part, when there are trends.
  const auto mean = [this](int i) { return lin_.empty() ? fit_[i] : fit_[i] + lin_[i]; };
  if constexpr (!Errors::has_rho) {
    for (int i = 0; i < data_.N; ++i) {
      latent_[i] = truncated_normal(mean(i), sd, threshold(i), outcome_[i] > 0.5, gen_);
    }
  } else {
    // Given the other latent residuals e_k of its subject (n observations), e_i is normal
    // with mean c * sum_{k != i} e_k, c = rho / (1 + (n - 2) rho), and variance
    // sd^2 (1 - rho)(1 + (n - 1) rho) / (1 + (n - 2) rho).
    const double rho = errors_.rho;
    for (int s = 0; s < data_.n; ++s) {
      const int* obs = subject_obs_.data() + subject_start_[s];
      const int n = subject_start_[s + 1] - subject_start_[s];
      double sum = 0.0;
      for (int k = 0; k < n; ++k) sum += latent_[obs[k]] - mean(obs[k]);
      const double denom = 1.0 + (n - 2) * rho;
      const double c = rho / denom;
      const double cond_sd = sd * std::sqrt((1.0 - rho) * (1.0 + (n - 1) * rho) / denom);
      for (int k = 0; k < n; ++k) {
        const int i = obs[k];
        const double others = sum - (latent_[i] - mean(i));
        latent_[i] =
            truncated_normal(mean(i) + c * others, cond_sd, threshold(i), outcome_[i] > 0.5, gen_);
        sum = others + (latent_[i] - mean(i));
      }
    }
  }
  // With linear trends the trees see the latent outcomes less the trends.
  for (std::size_t i = 0; i < lin_.size(); ++i) y_eff_[i] = latent_[i] - lin_[i];
  set_residuals();
}

template <class Errors>
void sampler<Errors>::update_errors() {
  if (extra_.probit) {
    errors_.update_correlation(sigma_, di_train_, gen_);
  } else {
    errors_.update_variance(sigma_, settings_.sigma_nu, settings_.sigma_lambda, di_train_, gen_);
  }
}

template void sampler<independent_errors>::start_latent();
template void sampler<compound_symmetry>::start_latent();
template void sampler<independent_errors>::draw_latent();
template void sampler<compound_symmetry>::draw_latent();
template void sampler<independent_errors>::update_errors();
template void sampler<compound_symmetry>::update_errors();

// The warm start as a step of the chain: each tree in turn is taken out of the fit, regrown
// from its root against its partial residual, given leaf values drawn from their conditional
// and put back (binary fits draw the latent outcomes first); after every sweep the splitting
// probabilities, the error variance (and correlation) and the shrinkage scales are drawn as
// in an iteration (with the joint scale moves when the chain uses them).
#include <numeric>
#include <vector>

#include "hyper/splitting.h"
#include "likelihood/leaf.h"
#include "sampler/sampler.h"
#include "sampler/warm_start.h"

template <class Errors>
void sampler<Errors>::warm_start(int sweeps) {
  if (sweeps <= 0) return;
  std::vector<int> all(data_.N);
  std::iota(all.begin(), all.end(), 0);
  arma::mat P;
  arma::vec Theta;
  std::map<int, int> leaf_map;
  const bool testing = data_.N_test >= 1;
  for (int sweep = 0; sweep < sweeps; ++sweep) {
    if (extra_.probit) draw_latent();
    for (int j = 0; j < p_; ++j) {
      for (int m = 0; m < M_; ++m) {
        tree& t = trees_[j][m];
        remove_tree(j, m);
        count_rules(t, var_count_[j], data_.R_cont, -1);
        regrow_tree(t, all, j, sigma_, di_train_, tree_pi_[j], gen_);
        count_rules(t, var_count_[j], data_.R_cont, 1);
        tree_traversal(ss_train_[j][m], t, di_train_);
        leaves_changed(j, m);
        if (testing) tree_traversal(ss_test_[j][m], t, di_test_);
        const error_structure errors = errors_.structure();
        if (errors.compound_symmetry) {
          compute_p_theta_cs(j, P, Theta, leaf_map, ss_train_[j][m], errors.rho, sigma_,
                             di_train_);
        } else {
          compute_p_theta_ind(j, P, Theta, leaf_map, ss_train_[j][m], sigma_, di_train_);
        }
        draw_mu_safe(t, P, Theta, leaf_map, tree_pi_[j]);
        restore_tree(j, m);
        poll_interrupt_();
      }
      if (settings_.sparse) {
        int R = data_.R;
        update_theta_u(theta_[j], u_[j], var_count_[j], R, settings_.a_u, settings_.b_u, gen_);
      }
    }
    form_state();
    update_errors();
    update_shrinkage(shrink_, trees_, tree_pi_, M_, gen_);
    // Given the leaves alone the scales creep; the joint moves let them follow the fit.
    if (extra_.scale_moves) scale_step(0);
  }
}

template void sampler<independent_errors>::warm_start(int);
template void sampler<compound_symmetry>::warm_start(int);

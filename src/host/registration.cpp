// The table of .Call routines, in registration order.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "host/routines.h"

// R checks the number of arguments of a .Call against the last field, so it must change together
// with the declaration in routines.h. The fit routines add to the 33 shared arguments: Y_train
// makes 34, rho_init 35, and error_structure with settings 37. R stops reading at the null row,
// which must stay last.
static const R_CallMethodDef call_methods[] = {
    {"_Quorvane_predict_tarvel", (DL_FUNC)&_Quorvane_predict_tarvel, 6},
    {"_Quorvane_rescale_beta_mean", (DL_FUNC)&_Quorvane_rescale_beta_mean, 5},
    {"_Quorvane_rescale_beta", (DL_FUNC)&_Quorvane_rescale_beta, 5},
    {"_Quorvane_tarvel_cs_fit", (DL_FUNC)&_Quorvane_tarvel_cs_fit, 35},
    {"_Quorvane_tarvel_ind_fit", (DL_FUNC)&_Quorvane_tarvel_ind_fit, 34},
    {"_Quorvane_tarvel_fit_ext", (DL_FUNC)&_Quorvane_tarvel_fit_ext, 37},
    {"_Quorvane_read_forest", (DL_FUNC)&_Quorvane_read_forest, 3},
    {"_Quorvane_predict_forest", (DL_FUNC)&_Quorvane_predict_forest, 4},
    {"_Quorvane_tree_checksum", (DL_FUNC)&_Quorvane_tree_checksum, 1},
    {"_Quorvane_monitor_average", (DL_FUNC)&_Quorvane_monitor_average, 2},
    {"_Quorvane_object_checksum", (DL_FUNC)&_Quorvane_object_checksum, 1},
    {"_Quorvane_mixture_quantiles", (DL_FUNC)&_Quorvane_mixture_quantiles, 4},
    {"_Quorvane_copy_loop", (DL_FUNC)&_Quorvane_copy_loop, 3},
    {NULL, NULL, 0}};

// The table has static storage, so the returned pointer stays valid.
const R_CallMethodDef* quorvane_call_methods() { return call_methods; }

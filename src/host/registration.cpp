// Registration of the .Call routines. Dynamic symbol lookup is switched off, so R can
// reach only the names in this table.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "host/routines.h"

static const R_CallMethodDef call_methods[] = {
    {"_Quorvane_predict_tarvel", (DL_FUNC)&_Quorvane_predict_tarvel, 6},
    {"_Quorvane_rescale_beta_mean", (DL_FUNC)&_Quorvane_rescale_beta_mean, 5},
    {"_Quorvane_rescale_beta", (DL_FUNC)&_Quorvane_rescale_beta, 5},
    {NULL, NULL, 0}};

extern "C" void R_init_Quorvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

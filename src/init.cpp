// Load-time entry point. Dynamic symbol lookup is switched off, so R can reach only the
// routines of the registration table.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "host/routines.h"

extern "C" void R_init_Quorvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, quorvane_call_methods(), NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

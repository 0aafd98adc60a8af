/* The 32 exports of a library: the F and jac_F families of the external
 * function interface. Everything here is a constant of the library; the
 * sizes and records come from the generated header of its configuration.
 * The public header declares every export, so each definition below is
 * checked against the prototype that hosts compile with. */
#include "include/wbm_model_functions.h"
#include "interface/eval.h"

#include "wbm_records.h"

/* Keeps the marked functions in the dynamic symbol table even when the library is built with
   hidden default visibility. */
#define WBM_EXPORT __attribute__((visibility("default")))

/* ---- F ---- */

WBM_EXPORT int F(const casadi_real** arg, casadi_real** res, casadi_int* iw, casadi_real* w, int mem) {
  return F_eval(arg, res, iw, w, mem);
}

WBM_EXPORT casadi_int F_n_in(void) { return 1; }
WBM_EXPORT casadi_int F_n_out(void) { return 1; }

/* Index 0 is the sole valid one here; any other, negative ones included, yields a null pointer, as
   in the sparsity lookups. */
WBM_EXPORT const char* F_name_in(casadi_int i) { return i == 0 ? "i0" : 0; }
WBM_EXPORT const char* F_name_out(casadi_int i) { return i == 0 ? "o0" : 0; }

WBM_EXPORT const casadi_int* F_sparsity_in(casadi_int i) { return i == 0 ? i0_sparsity : 0; }
WBM_EXPORT const casadi_int* F_sparsity_out(casadi_int i) { return i == 0 ? o0_sparsity : 0; }

WBM_EXPORT casadi_real F_default_in(casadi_int i) {
  (void)i;
  return 0.0;
}

/* Each size pointer may be null, and that size is then skipped. sz_arg and sz_res equal F_n_in and
   F_n_out; the zeros say that no integer or real scratch space is requested. */
WBM_EXPORT int F_work(casadi_int* sz_arg, casadi_int* sz_res, casadi_int* sz_iw, casadi_int* sz_w) {
  if (sz_arg) *sz_arg = 1;
  if (sz_res) *sz_res = 1;
  if (sz_iw) *sz_iw = 0;
  if (sz_w) *sz_w = 0;
  return 0;
}

/* Memory handling is stateless: checkout hands out index 0 every time, and init, release and free
   leave nothing to undo, so the calls need no pairing. */
WBM_EXPORT int F_alloc_mem(void) { return 0; }
WBM_EXPORT int F_init_mem(int mem) {
  (void)mem;
  return 0;
}
WBM_EXPORT void F_free_mem(int mem) { (void)mem; }
WBM_EXPORT int F_checkout(void) { return 0; }
WBM_EXPORT void F_release(int mem) { (void)mem; }
WBM_EXPORT void F_incref(void) {}
WBM_EXPORT void F_decref(void) {}

/* ---- jac_F ---- */

WBM_EXPORT int jac_F(const casadi_real** arg, casadi_real** res, casadi_int* iw, casadi_real* w, int mem) {
  return jac_F_eval(arg, res, iw, w, mem);
}

WBM_EXPORT casadi_int jac_F_n_in(void) { return 2; }
WBM_EXPORT casadi_int jac_F_n_out(void) { return 1; }

/* Input 1, out_o0, is an extra argument that F lacks; index 2 and beyond give null. */
WBM_EXPORT const char* jac_F_name_in(casadi_int i) { return i == 0 ? "i0" : i == 1 ? "out_o0" : 0; }
WBM_EXPORT const char* jac_F_name_out(casadi_int i) { return i == 0 ? "jac" : 0; }

WBM_EXPORT const casadi_int* jac_F_sparsity_in(casadi_int i) {
  return i == 0 ? i0_sparsity : i == 1 ? out_o0_sparsity : 0;
}
WBM_EXPORT const casadi_int* jac_F_sparsity_out(casadi_int i) { return i == 0 ? jac_sparsity : 0; }

WBM_EXPORT casadi_real jac_F_default_in(casadi_int i) {
  (void)i;
  return 0.0;
}

WBM_EXPORT int jac_F_work(casadi_int* sz_arg, casadi_int* sz_res, casadi_int* sz_iw, casadi_int* sz_w) {
  /* Two argument slots, in step with jac_F_n_in; change both together. */
  if (sz_arg) *sz_arg = 2;
  if (sz_res) *sz_res = 1;
  if (sz_iw) *sz_iw = 0;
  if (sz_w) *sz_w = 0;
  return 0;
}

WBM_EXPORT int jac_F_alloc_mem(void) { return 0; }
WBM_EXPORT int jac_F_init_mem(int mem) {
  (void)mem;
  return 0;
}
WBM_EXPORT void jac_F_free_mem(int mem) { (void)mem; }
WBM_EXPORT int jac_F_checkout(void) { return 0; }
WBM_EXPORT void jac_F_release(int mem) { (void)mem; }
WBM_EXPORT void jac_F_incref(void) {}
WBM_EXPORT void jac_F_decref(void) {}

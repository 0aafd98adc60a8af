/* The exports of a whole-body model-function library (libwbm_<name>.so).
 *
 * Every library exports the same 32 plain C functions: the F family (the
 * model function) and the jac_F family (its sparse Jacobian) of the CasADi
 * external-function interface. A host that links one library directly calls
 * the prototypes below; a host that loads libraries with dlopen looks the
 * names up and casts them to the function-pointer types at the end.
 *
 * All pointers returned (names, sparsity records) point to constant data of
 * the library, valid while it is loaded. Every status result is 0.
 */
#ifndef WBM_MODEL_FUNCTIONS_H
#define WBM_MODEL_FUNCTIONS_H

/* The interface's integer (counts, indices, work sizes, pattern entries)
 * and real number, as macros the way the interface's generated code defines
 * them, so that this header and such code (or a -D on the command line)
 * can meet in one translation unit. The libraries are built with these. */
#ifndef casadi_int
#define casadi_int long long int
#endif
#ifndef casadi_real
#define casadi_real double
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- F: the model function, input "i0" (n_in values), output "o0" ---- */

/* arg[0]: input (null reads as all zeros); res[0]: output (null: not
 * stored). iw, w and mem are ignored. Returns 0. */
int F(const casadi_real** arg, casadi_real** res, casadi_int* iw, casadi_real* w, int mem);
casadi_int F_n_in(void);
casadi_int F_n_out(void);
const char* F_name_in(casadi_int i);
const char* F_name_out(casadi_int i);
const casadi_int* F_sparsity_in(casadi_int i);
const casadi_int* F_sparsity_out(casadi_int i);
casadi_real F_default_in(casadi_int i);
int F_work(casadi_int* sz_arg, casadi_int* sz_res, casadi_int* sz_iw, casadi_int* sz_w);
int F_alloc_mem(void);
int F_init_mem(int mem);
void F_free_mem(int mem);
int F_checkout(void);
void F_release(int mem);
void F_incref(void);
void F_decref(void);

/* ---- jac_F: the Jacobian of F, inputs "i0" and "out_o0" (never read),
 * output "jac" (the entries of jac_F_sparsity_out(0)) ---- */

int jac_F(const casadi_real** arg, casadi_real** res, casadi_int* iw, casadi_real* w, int mem);
casadi_int jac_F_n_in(void);
casadi_int jac_F_n_out(void);
const char* jac_F_name_in(casadi_int i);
const char* jac_F_name_out(casadi_int i);
const casadi_int* jac_F_sparsity_in(casadi_int i);
const casadi_int* jac_F_sparsity_out(casadi_int i);
casadi_real jac_F_default_in(casadi_int i);
int jac_F_work(casadi_int* sz_arg, casadi_int* sz_res, casadi_int* sz_iw, casadi_int* sz_w);
int jac_F_alloc_mem(void);
int jac_F_init_mem(int mem);
void jac_F_free_mem(int mem);
int jac_F_checkout(void);
void jac_F_release(int mem);
void jac_F_incref(void);
void jac_F_decref(void);

/* ---- Function-pointer types for a host that resolves the exports by name
 * (the same types serve both families) ---- */

/* F, jac_F */
typedef int (*wbm_eval_fn)(const casadi_real** arg, casadi_real** res, casadi_int* iw, casadi_real* w, int mem);
/* _n_in, _n_out */
typedef casadi_int (*wbm_count_fn)(void);
/* _name_in, _name_out */
typedef const char* (*wbm_name_fn)(casadi_int i);
/* _sparsity_in, _sparsity_out */
typedef const casadi_int* (*wbm_sparsity_fn)(casadi_int i);
/* _default_in */
typedef casadi_real (*wbm_default_fn)(casadi_int i);
/* _work */
typedef int (*wbm_work_fn)(casadi_int* sz_arg, casadi_int* sz_res, casadi_int* sz_iw, casadi_int* sz_w);
/* _alloc_mem, _checkout */
typedef int (*wbm_checkout_fn)(void);
/* _init_mem */
typedef int (*wbm_init_mem_fn)(int mem);
/* _free_mem, _release */
typedef void (*wbm_release_fn)(int mem);
/* _incref, _decref */
typedef void (*wbm_ref_fn)(void);

#ifdef __cplusplus
}
#endif

#endif

/* A host that links libwbm_toe_contact_p1 directly and knows the library
 * only through the public header: every export is taken through its
 * prototype and through the function-pointer type a dlopen host would use
 * (a prototype that disagreed with either would not compile), the shape
 * queries answer for this configuration, and F and jac_F evaluate.
 * Exits 0 when every check holds, else 1 after printing the failures. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "wbm_model_functions.h"

static int failures = 0;

#define CHECK(cond)                                                 \
  do {                                                              \
    if (!(cond)) {                                                  \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                   \
    }                                                               \
  } while (0)

/* One family of the interface, as a dlopen host holds it. */
struct family {
  const char* name;
  wbm_eval_fn eval;
  wbm_count_fn n_in, n_out;
  wbm_name_fn name_in, name_out;
  wbm_sparsity_fn sparsity_in, sparsity_out;
  wbm_default_fn default_in;
  wbm_work_fn work;
  wbm_checkout_fn alloc_mem;
  wbm_init_mem_fn init_mem;
  wbm_release_fn free_mem;
  wbm_checkout_fn checkout;
  wbm_release_fn release;
  wbm_ref_fn incref, decref;
  /* expected answers */
  casadi_int want_n_in, want_work_arg;
  const char* want_names_in[2];
  const char* want_name_out;
};

static const struct family families[2] = {
    {"F", F, F_n_in, F_n_out, F_name_in, F_name_out, F_sparsity_in, F_sparsity_out, F_default_in, F_work,
     F_alloc_mem, F_init_mem, F_free_mem, F_checkout, F_release, F_incref, F_decref, 1, 1, {"i0", NULL}, "o0"},
    {"jac_F", jac_F, jac_F_n_in, jac_F_n_out, jac_F_name_in, jac_F_name_out, jac_F_sparsity_in,
     jac_F_sparsity_out, jac_F_default_in, jac_F_work, jac_F_alloc_mem, jac_F_init_mem, jac_F_free_mem,
     jac_F_checkout, jac_F_release, jac_F_incref, jac_F_decref, 2, 2, {"i0", "out_o0"}, "jac"},
};

enum { n_coordinates = 31, n_in = 3 * n_coordinates, n_out = 49, nnz = 1833 };

/* Number of stored entries of a compressed-column record. */
static casadi_int stored(const casadi_int* record) { return record[2 + record[1]]; }

/* Stored position of (row, col) in the Jacobian record, or -1. */
static casadi_int entry(const casadi_int* record, casadi_int row, casadi_int col) {
  const casadi_int* col_start = record + 2;
  const casadi_int* row_index = record + 3 + record[1];
  for (casadi_int k = col_start[col]; k < col_start[col + 1]; ++k)
    if (row_index[k] == row) return k;
  return -1;
}

static int same_string(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

int main(void) {
  for (int f = 0; f < 2; ++f) {
    const struct family* fam = &families[f];
    CHECK(fam->n_in() == fam->want_n_in);
    CHECK(fam->n_out() == 1);
    for (casadi_int i = 0; i < fam->want_n_in; ++i) CHECK(same_string(fam->name_in(i), fam->want_names_in[i]));
    CHECK(fam->name_in(fam->want_n_in) == NULL);
    CHECK(same_string(fam->name_out(0), fam->want_name_out));
    CHECK(fam->name_out(1) == NULL && fam->sparsity_out(1) == NULL);
    CHECK(fam->sparsity_in(0) == F_sparsity_in(0));
    CHECK(fam->default_in(0) == 0.0);
    casadi_int sz_arg = -1, sz_res = -1, sz_iw = -1, sz_w = -1;
    CHECK(fam->work(&sz_arg, &sz_res, &sz_iw, &sz_w) == 0);
    CHECK(sz_arg == fam->want_work_arg && sz_res == 1 && sz_iw == 0 && sz_w == 0);
    CHECK(fam->alloc_mem() == 0 && fam->init_mem(0) == 0 && fam->checkout() == 0);
    fam->release(0);
    fam->free_mem(0);
    fam->incref();
    fam->decref();
  }
  const casadi_int* in = F_sparsity_in(0);
  const casadi_int* out = F_sparsity_out(0);
  const casadi_int* jac = jac_F_sparsity_out(0);
  CHECK(in[0] == n_in && in[1] == 1 && stored(in) == n_in);
  CHECK(out[0] == n_out && out[1] == 1 && stored(out) == n_out);
  CHECK(jac[0] == n_out && jac[1] == n_in && stored(jac) == nnz);
  CHECK(stored(jac_F_sparsity_in(1)) == 0);
  if (failures) return 1;

  /* At rest with the pelvis 10 m above the ground nothing touches it: the
   * pelvis_y force carries the whole weight, and its derivative by the
   * pelvis_y acceleration is the whole mass. */
  enum { pelvis_y = 4 };
  casadi_real x[n_in] = {0};
  casadi_real y[n_out], J[nnz];
  x[2 * pelvis_y] = 10.0;
  const casadi_real* arg[2] = {x, NULL};
  casadi_real* res[1] = {y};
  CHECK(F(arg, res, NULL, NULL, 0) == 0);
  res[0] = J;
  CHECK(jac_F(arg, res, NULL, NULL, 0) == 0);

  const double g = 9.80665;
  const double weight = y[pelvis_y];
  const casadi_int k = entry(jac, pelvis_y, 2 * n_coordinates + pelvis_y);
  CHECK(weight > 0.0 && isfinite(weight));
  CHECK(k >= 0);
  if (k >= 0) CHECK(fabs(J[k] * g - weight) <= 1e-12 * weight);
  CHECK(y[3] == 0.0 && y[5] == 0.0);                                  /* no horizontal force */
  for (int i = 0; i < 3; ++i) CHECK(y[n_coordinates + i] == 0.0);     /* right ground reaction */
  for (int i = 3; i < 6; ++i) CHECK(y[n_coordinates + i] == 0.0);     /* left ground reaction */
  for (int i = 12; i < 18; ++i) CHECK(y[n_coordinates + i] == 0.0);   /* contact moments */

  /* A null output pointer stores nothing; the call still succeeds. */
  res[0] = NULL;
  CHECK(F(arg, res, NULL, NULL, 0) == 0 && jac_F(arg, res, NULL, NULL, 0) == 0);

  if (failures) return 1;
  printf("direct link: weight %.6f N, mass %.6f kg\n", weight, J[k]);
  return 0;
}

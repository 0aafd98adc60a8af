/* Example host: loads a model-function library by path, asks it for the
 * shape of F as an optimisation host would, evaluates F at a standing state
 * and prints every output with its name.
 *
 *   wbm_example_host build/lib/libwbm_toe_contact_p1.so
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "wbm_model_functions.h"

/* Indexed by with-toe coordinate number, so the order is fixed: main skips entries 18 and 19, the
   toes, for a structure without them. */
static const char* const coordinates[31] = {
    "pelvis_pitch", "pelvis_roll", "pelvis_yaw", "pelvis_x", "pelvis_y", "pelvis_z",
    "hip_flex_l", "hip_add_l", "hip_introt_l", "hip_flex_r", "hip_add_r", "hip_introt_r",
    "knee_ext_l", "knee_ext_r", "ankle_dorsi_l", "ankle_dorsi_r", "subtalar_inv_l", "subtalar_inv_r",
    "toe_dorsi_l", "toe_dorsi_r", "lumbar_ext", "lumbar_bend", "lumbar_twist",
    "shoulder_flex_l", "shoulder_add_l", "shoulder_introt_l",
    "shoulder_flex_r", "shoulder_add_r", "shoulder_introt_r", "elbow_flex_l", "elbow_flex_r"};

/* Three rows each, x, y and z, straight after the generalized forces. */
static const char* const contact_vectors[6] = {
    "ground_reaction_force_r", "ground_reaction_force_l", "subtalar_centre_r",
    "subtalar_centre_l", "contact_moment_r", "contact_moment_l"};

/* The other layout's rows after the generalized forces: two per point, x and z. */
static const char* const body_points[10] = {
    "subtalar_centre_r", "subtalar_centre_l", "hip_centre_r", "hip_centre_l", "hand_origin_r",
    "hand_origin_l", "knee_centre_r", "knee_centre_l", "toe_centre_r", "toe_centre_l"};

/* Exits when the name is absent, so main casts and calls the result without a check of its own. */
static void* symbol(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (!p) {
    fprintf(stderr, "missing export %s\n", name);
    exit(1);
  }
  return p;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s path/to/libwbm_<deliverable>.so\n", argv[0]);
    return 2;
  }
  /* RTLD_NOW makes an unresolved function fail here, not at its first call. RTLD_LOCAL keeps names
     such as F, which every model library exports, out of the global scope. */
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  wbm_count_fn n_in = (wbm_count_fn)symbol(lib, "F_n_in");
  wbm_count_fn n_out = (wbm_count_fn)symbol(lib, "F_n_out");
  wbm_name_fn name_in = (wbm_name_fn)symbol(lib, "F_name_in");
  wbm_name_fn name_out = (wbm_name_fn)symbol(lib, "F_name_out");
  wbm_sparsity_fn sparsity_in = (wbm_sparsity_fn)symbol(lib, "F_sparsity_in");
  wbm_sparsity_fn sparsity_out = (wbm_sparsity_fn)symbol(lib, "F_sparsity_out");
  wbm_sparsity_fn jac_sparsity_out = (wbm_sparsity_fn)symbol(lib, "jac_F_sparsity_out");
  wbm_work_fn work = (wbm_work_fn)symbol(lib, "F_work");
  wbm_eval_fn eval = (wbm_eval_fn)symbol(lib, "F");

  const casadi_int* in = sparsity_in(0);
  const casadi_int* out = sparsity_out(0);
  const casadi_int* jac = jac_sparsity_out(0);
  casadi_int sz_arg, sz_res, sz_iw, sz_w;
  work(&sz_arg, &sz_res, &sz_iw, &sz_w);
  /* A sparsity record starts with its row and column counts. Each coordinate has a value, a speed
     and an acceleration, so 93 inputs mean 31 coordinates and 87 mean 29. */
  const casadi_int m = in[0], p = out[0], n = m / 3;
  printf("%s\n", argv[1]);
  printf("F: %lld input \"%s\" (%lld x %lld), %lld output \"%s\" (%lld x %lld)\n", n_in(), name_in(0), in[0],
         in[1], n_out(), name_out(0), out[0], out[1]);
  /* The column starts follow the two counts, and the last of them is the number of stored entries:
     with 93 columns, jac[95]. */
  printf("work: arg %lld, res %lld, iw %lld, w %lld; jac_F stores %lld entries\n", sz_arg, sz_res, sz_iw,
         sz_w, jac[2 + jac[1]]);

  /* Standing: pelvis 0.95 m up, everything else at rest. */
  casadi_real* x = calloc((size_t)m, sizeof *x);
  casadi_real* y = calloc((size_t)p, sizeof *y);
  if (!x || !y) return 1;
  /* Values and speeds alternate at the front of x, so coordinate 4, pelvis_y, has its value at 2 *
     4 = 8. */
  x[8] = 0.95;
  const casadi_real* arg[1] = {x};
  casadi_real* res[1] = {y};
  /* Null work arrays will do: F ignores iw, w and mem. */
  if (eval(arg, res, NULL, NULL, 0) != 0) return 1;

  for (casadi_int j = 0; j < n; ++j) {
    /* Without toes, numbers from 18 on move up by two: j = 18 reads entry 20, lumbar_ext. */
    const int k = (n == 31 || j < 18) ? (int)j : (int)j + 2;
    printf("o0[%2lld] generalized_force %-18s % .12e\n", j, coordinates[k], y[j]);
  }
  const char axis[3] = {'x', 'y', 'z'};
  /* 18 further rows are six vectors of three components; otherwise ten points of two are read. */
  if (p - n == 18) {
    for (int v = 0; v < 6; ++v)
      for (int a = 0; a < 3; ++a)
        printf("o0[%2lld] %-23s %c % .12e\n", n + 3 * v + a, contact_vectors[v], axis[a], y[n + 3 * v + a]);
  } else {
    /* axis[2 * a] turns a = 0, 1 into x and z, passing over y. */
    for (int pt = 0; pt < 10; ++pt)
      for (int a = 0; a < 2; ++a)
        printf("o0[%2lld] %-23s %c % .12e\n", n + 2 * pt + a, body_points[pt], axis[2 * a], y[n + 2 * pt + a]);
  }
  free(x);
  free(y);
  /* Closed last, since the names, records and function pointers all point into the library. */
  dlclose(lib);
  return 0;
}

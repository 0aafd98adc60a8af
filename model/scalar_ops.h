/* The two scalar routines of the evaluation code, shared by the generated
 * C code and the C++ model. Plain C so that the libraries need no C++
 * runtime. */
#ifndef WBM_SCALAR_OPS_H
#define WBM_SCALAR_OPS_H

/* x when x < y, otherwise y: ties and NaN operands give y. */
static inline double scalar_min(double x, double y) { return x < y ? x : y; }

/* One rounded multiplication. */
static inline double scalar_square(double x) { return x * x; }

#endif

/* The vector forms of the generated Jacobian code, lane by lane, at the
 * instruction-set level this file is compiled for (built once per level).
 * Every form is checked against plain double arithmetic, including the
 * lanes it must keep or clear whatever the arithmetic gave there (NaN
 * products, negative zeros). Exits nonzero on the first mismatch. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "codegen/wbm_lanes.h"

static int failures = 0;

static int same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0 || (isnan(a) && isnan(b)); }

/* Vectors go by pointer: without AVX, passing one by value changes the ABI. */
static void expect_lanes(const char* form, const wbm_lanes* got, const double want[4]) {
  for (int j = 0; j < 4; ++j)
    if (!same_bits((*got)[j], want[j])) {
      printf("%s lane %d: got %.17g, want %.17g\n", form, j, (*got)[j], want[j]);
      ++failures;
    }
}
#define EXPECT(form, want)                  \
  do {                                      \
    const wbm_lanes wbm_got = (form);       \
    expect_lanes(#form, &wbm_got, (want));  \
  } while (0)

/* A product and a sum: rounded once where the level has fused multiply-add. */
static double fused(double x, double s, double y) {
#if defined(__FMA__) && defined(__AVX__)
  return fma(x, s, y);
#else
  return x * s + y;
#endif
}

int main(void) {
  /* Lane 0 tells one rounding from two: (1 + 2^-30)^2 - 1 loses its last
     term when the product is rounded first. */
  const double e = 0x1p-30;
  const wbm_lanes x = {1.0 + e, -2.5, NAN, 0.75};
  const wbm_lanes y = {-1.0 - 2 * e, 4.0, 6.0, -0.0};
  double s = 1.0 + e; /* in memory, as the named-factor forms need */
  const double nan_lane = NAN;

  double want[4];
  for (int j = 0; j < 4; ++j) want[j] = fused(x[j], s, y[j]);
  EXPECT(WBM_FMA(x, s, y), want);
  EXPECT(WBM_FMA_OF(x, s, y), want);
  for (int j = 0; j < 4; ++j) want[j] = fused(-x[j], s, y[j]);
  EXPECT(WBM_FNMA(x, s, y), want);
  EXPECT(WBM_FNMA_OF(x, s, y), want);
  for (int j = 0; j < 4; ++j) want[j] = x[j] * s;
  EXPECT(WBM_SCALE_OF(x, s), want);

  /* Cleared lanes are +0.0 whatever they held (NaN, -0.0). */
  const wbm_lanes z = {nan_lane, -0.0, -3.0, 5.0};
  const double cleared[4] = {0.0, 0.0, -3.0, 0.0};
  EXPECT(WBM_CLEAR(z, 1, 1, 0, 1), cleared);

  const double blended[4] = {x[0], y[1], x[2], y[3]};
  EXPECT(WBM_BLEND(x, y, 0, 1, 0, 1), blended);

  /* Kept lanes hold y even where the product is NaN (lane 2). */
  for (int j = 0; j < 4; ++j) want[j] = j == 2 || j == 3 ? y[j] : fused(x[j], s, y[j]);
  EXPECT(WBM_FMA_KEEP(x, s, y, 0, 0, 1, 1), want);
  EXPECT(WBM_FMA_OF_KEEP(x, s, y, 0, 0, 1, 1), want);
  for (int j = 0; j < 4; ++j) want[j] = j == 2 || j == 3 ? y[j] : fused(-x[j], s, y[j]);
  EXPECT(WBM_FNMA_KEEP(x, s, y, 0, 0, 1, 1), want);
  EXPECT(WBM_FNMA_OF_KEEP(x, s, y, 0, 0, 1, 1), want);

  WBM_CLEAN_UPPER();
  if (failures) return 1;
  printf("all vector forms agree lane by lane\n");
  return 0;
}

/* The vector type and forms of the generated jac_F_eval: the tangents of
 * four input columns side by side in one vector of four doubles. Each form
 * is written for three instruction-set levels: none (plain vector
 * arithmetic the compiler splits into halves), AVX2 with FMA, and AVX-512VL,
 * where a factor is read straight from memory and a masked instruction
 * keeps lanes. Included only by generated code. */
#ifndef WBM_LANES_H
#define WBM_LANES_H
typedef double wbm_lanes __attribute__((vector_size(32)));
#if defined(__AVX__)
#include <immintrin.h>
#endif
/* x * s + y and y - x * s: rounded once where the machine has fused
   multiply-add, else as a product and a sum. */
#if defined(__FMA__) && defined(__AVX__)
#define WBM_FMA(x, s, y) _mm256_fmadd_pd((x), _mm256_set1_pd(s), (y))
#define WBM_FNMA(x, s, y) _mm256_fnmadd_pd((x), _mm256_set1_pd(s), (y))
#else
#define WBM_FMA(x, s, y) ((x) * (s) + (y))
#define WBM_FNMA(x, s, y) ((y) - (x) * (s))
#endif
/* The same and x * s with a named factor s, broadcast from where it is
   kept: the operation can read it from memory without a shuffle. With
   AVX-512 every such operation takes the factor from memory: left to
   itself, the compiler broadcasts a factor used twice into a register,
   one instruction more and a register less. */
#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__FMA__)
#define WBM_FUSED_OF(instruction, x, s, y) \
  __extension__({ \
    wbm_lanes wbm_y = (y); \
    __asm__(instruction " %2%{1to4%}, %1, %0" : "+v"(wbm_y) : "v"(x), "m"(s)); \
    wbm_y; \
  })
#define WBM_FMA_OF(x, s, y) WBM_FUSED_OF("vfmadd231pd", x, s, y)
#define WBM_FNMA_OF(x, s, y) WBM_FUSED_OF("vfnmadd231pd", x, s, y)
#define WBM_SCALE_OF(x, s) \
  __extension__({ \
    wbm_lanes wbm_p; \
    __asm__("vmulpd %2%{1to4%}, %1, %0" : "=v"(wbm_p) : "v"(x), "m"(s)); \
    wbm_p; \
  })
#elif defined(__FMA__) && defined(__AVX__)
/* The factor broadcast from memory into a register. clang keeps the
   broadcast of a factor used several times as a vector, four times the
   double, live and spilled across the routine, and its frames grow beyond
   64 KiB; an inline-asm broadcast it forms near its uses instead (uses
   close together may still share one). */
#if defined(__clang__)
#define WBM_BROADCAST_OF(s) \
  __extension__({ \
    __m256d wbm_b; \
    __asm__("vbroadcastsd %1, %0" : "=x"(wbm_b) : "m"(s)); \
    wbm_b; \
  })
#else
#define WBM_BROADCAST_OF(s) _mm256_broadcast_sd(&(s))
#endif
#define WBM_FMA_OF(x, s, y) _mm256_fmadd_pd((x), WBM_BROADCAST_OF(s), (y))
#define WBM_FNMA_OF(x, s, y) _mm256_fnmadd_pd((x), WBM_BROADCAST_OF(s), (y))
#define WBM_SCALE_OF(x, s) _mm256_mul_pd((x), WBM_BROADCAST_OF(s))
#else
#define WBM_FMA_OF(x, s, y) WBM_FMA(x, s, y)
#define WBM_FNMA_OF(x, s, y) WBM_FNMA(x, s, y)
#define WBM_SCALE_OF(x, s) ((x) * (s))
#endif
/* x with lane j set to +0.0 where cj is 1; x with lane j of y where bj is 1. */
typedef long long wbm_lane_bits __attribute__((vector_size(32)));
#define WBM_CLEAR(x, c0, c1, c2, c3) \
  ((wbm_lanes)((wbm_lane_bits)(x) & (wbm_lane_bits){(c0) - 1LL, (c1) - 1LL, (c2) - 1LL, (c3) - 1LL}))
#if defined(__AVX__)
#define WBM_BLEND(x, y, b0, b1, b2, b3) \
  ((wbm_lanes)_mm256_blend_pd((__m256d)(x), (__m256d)(y), (b0) | (b1) << 1 | (b2) << 2 | (b3) << 3))
#else
#define WBM_BLEND(x, y, b0, b1, b2, b3)                                                  \
  ((wbm_lanes)(((wbm_lane_bits)(x) & (wbm_lane_bits){(b0) - 1LL, (b1) - 1LL, (b2) - 1LL, (b3) - 1LL}) | \
               ((wbm_lane_bits)(y) & (wbm_lane_bits){-(b0), -(b1), -(b2), -(b3)})))
#endif
/* The fused forms with lane j of y kept where bj is 1, whatever the
   product gave there. With AVX-512 this is one instruction that writes
   only the other lanes of y. */
#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__FMA__)
#define WBM_WRITTEN_LANES(b0, b1, b2, b3) ((__mmask8)(~((b0) | (b1) << 1 | (b2) << 2 | (b3) << 3) & 15))
#define WBM_FMA_KEEP(x, s, y, b0, b1, b2, b3) \
  _mm256_mask3_fmadd_pd((x), _mm256_set1_pd(s), (y), WBM_WRITTEN_LANES(b0, b1, b2, b3))
#define WBM_FNMA_KEEP(x, s, y, b0, b1, b2, b3) \
  _mm256_mask3_fnmadd_pd((x), _mm256_set1_pd(s), (y), WBM_WRITTEN_LANES(b0, b1, b2, b3))
#define WBM_FUSED_OF_KEEP(instruction, x, s, y, b0, b1, b2, b3) \
  __extension__({ \
    wbm_lanes wbm_y = (y); \
    __asm__(instruction " %2%{1to4%}, %1, %0%{%3%}" \
            : "+v"(wbm_y) : "v"(x), "m"(s), "Yk"(WBM_WRITTEN_LANES(b0, b1, b2, b3))); \
    wbm_y; \
  })
#define WBM_FMA_OF_KEEP(x, s, y, b0, b1, b2, b3) WBM_FUSED_OF_KEEP("vfmadd231pd", x, s, y, b0, b1, b2, b3)
#define WBM_FNMA_OF_KEEP(x, s, y, b0, b1, b2, b3) WBM_FUSED_OF_KEEP("vfnmadd231pd", x, s, y, b0, b1, b2, b3)
#else
#define WBM_FMA_KEEP(x, s, y, b0, b1, b2, b3) WBM_BLEND(WBM_FMA(x, s, y), y, b0, b1, b2, b3)
#define WBM_FNMA_KEEP(x, s, y, b0, b1, b2, b3) WBM_BLEND(WBM_FNMA(x, s, y), y, b0, b1, b2, b3)
#define WBM_FMA_OF_KEEP(x, s, y, b0, b1, b2, b3) WBM_BLEND(WBM_FMA_OF(x, s, y), y, b0, b1, b2, b3)
#define WBM_FNMA_OF_KEEP(x, s, y, b0, b1, b2, b3) WBM_BLEND(WBM_FNMA_OF(x, s, y), y, b0, b1, b2, b3)
#endif
/* Library code and the caller may use instructions that run slowly while
   the upper halves of the vector registers hold data: clear them first. */
#if defined(__AVX__)
#define WBM_CLEAN_UPPER() __builtin_ia32_vzeroupper()
#else
#define WBM_CLEAN_UPPER() ((void)0)
#endif

#endif

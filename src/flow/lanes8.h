// What the flow kernels' eight-lane paths share: whether the processor runs
// them (ProcessorHasAvx512), the attribute their functions are built with
// (AIRBOX_AVX512_FN), the special-value lookup's plain-value test on eight
// floats (PlainLanes8) and the first derivative of flow/derivatives.h in
// eight lanes (FirstDerivative8), with the same operations in the same order
// as the one-cell code, so every lane gives its bytes.
#pragma once

#include <immintrin.h>

#include "model/model_state.h"

#define AIRBOX_AVX512_FN __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw")))

inline bool ProcessorHasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
}

// The lanes whose value the special-value lookup leaves in place (IsPlainValue).
AIRBOX_AVX512_FN inline __mmask8 PlainLanes8(__m256 v) {
  const __m256 size = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
  return _mm256_cmp_ps_mask(size, _mm256_set1_ps(1e25f), _CMP_LT_OQ) &
         _mm256_cmp_ps_mask(v, _mm256_set1_ps(kMarkerValue), _CMP_NEQ_UQ);
}

// FirstDerivative() with the weights hm2, h02 and den of each lane.
AIRBOX_AVX512_FN inline __m512d FirstDerivative8(__m512d hm2, __m512d h02, __m512d den, __m512d prev,
                                                 __m512d self, __m512d next) {
  return _mm512_div_pd(
      _mm512_sub_pd(_mm512_add_pd(_mm512_mul_pd(hm2, next), _mm512_mul_pd(_mm512_sub_pd(h02, hm2), self)),
                    _mm512_mul_pd(h02, prev)),
      den);
}

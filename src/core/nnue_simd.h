// The integer vector operations of the NNUE kernels, one wrapper per thing done to our data:
// 512-bit at the x86-64-v4 level (VELMAR_AVX512), 256-bit at the v3 levels (VELMAR_AVX2) and
// 128-bit SSE2 below them, so every level runs the same kernels. The only file that includes
// <immintrin.h>; without VELMAR_SSE2 it is empty and nnue.cpp uses its scalar twins. Loads and
// stores are aligned: rows and accumulators are 64-byte aligned.
#pragma once

#include <cstdint>

#if VELMAR_SSE2
#include <immintrin.h>

namespace velmar::simd {

#if VELMAR_AVX512
using VecI16 = __m512i;  // 32 hidden values
using VecI32 = __m512i;  // 16 partial sums
inline constexpr int I16_LANES = 32;

inline VecI16 load(const int16_t* p) {
    return _mm512_load_si512(p);
}
inline void store(int16_t* p, VecI16 v) {
    _mm512_store_si512(p, v);
}
inline VecI16 add(VecI16 a, VecI16 b) {
    return _mm512_add_epi16(a, b);
}
inline VecI16 sub(VecI16 a, VecI16 b) {
    return _mm512_sub_epi16(a, b);
}
inline VecI16 clip_0_255(VecI16 a) {
    return _mm512_min_epi16(_mm512_max_epi16(a, _mm512_setzero_si512()), _mm512_set1_epi16(255));
}
inline VecI16 mul_low(VecI16 v, VecI16 w) {
    return _mm512_mullo_epi16(v, w);
}
inline VecI32 mul_pairs(VecI16 v, VecI16 p) {
    return _mm512_madd_epi16(v, p);
}
inline VecI32 zero32() {
    return _mm512_setzero_si512();
}
inline VecI32 add32(VecI32 a, VecI32 b) {
    return _mm512_add_epi32(a, b);
}
// Neither _mm512_reduce_add_epi32 nor _mm512_castsi512_si256: g++ 12 builds both on an
// undefined vector and then reports a use of uninitialised data, which fails -Werror wherever
// the kernels are compiled outside link-time optimisation. The zero-masked extract has no
// undefined operand; integer sums give the same total in any order.
inline int32_t sum_lanes(VecI32 v) {
    const __m256i halves = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, v, 0),
                                            _mm512_maskz_extracti64x4_epi64(0xFF, v, 1));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}
#elif VELMAR_AVX2

using VecI16 = __m256i;  // 16 hidden values
using VecI32 = __m256i;  // 8 partial sums
inline constexpr int I16_LANES = 16;

inline VecI16 load(const int16_t* p) {
    return _mm256_load_si256(reinterpret_cast<const VecI16*>(p));
}
inline void store(int16_t* p, VecI16 v) {
    _mm256_store_si256(reinterpret_cast<VecI16*>(p), v);
}
// Wrapping 16-bit lane arithmetic, the same as the scalar twins' modulo-2^16 sums.
inline VecI16 add(VecI16 a, VecI16 b) {
    return _mm256_add_epi16(a, b);
}
inline VecI16 sub(VecI16 a, VecI16 b) {
    return _mm256_sub_epi16(a, b);
}
inline VecI16 clip_0_255(VecI16 a) {
    return _mm256_min_epi16(_mm256_max_epi16(a, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}
// Low 16 bits of v x w: exact, since |w| <= 127 and 0 <= v <= 255.
inline VecI16 mul_low(VecI16 v, VecI16 w) {
    return _mm256_mullo_epi16(v, w);
}
// Adjacent pairs of v x p summed into 32 bits; a pair is at most 2 x 255 x 32385, no overflow.
inline VecI32 mul_pairs(VecI16 v, VecI16 p) {
    return _mm256_madd_epi16(v, p);
}
inline VecI32 zero32() {
    return _mm256_setzero_si256();
}
inline VecI32 add32(VecI32 a, VecI32 b) {
    return _mm256_add_epi32(a, b);
}
inline int32_t sum_lanes(VecI32 v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}
#else
// SSE2 has every operation the kernels need: 16-bit add, subtract, signed min and max, low
// multiply and the pairwise multiply-add. SSSE3 and SSE4.1 add nothing here (a horizontal add
// is slower than the two shuffles of sum_lanes), so x86-64-v2 runs the same code.

using VecI16 = __m128i;  // 8 hidden values
using VecI32 = __m128i;  // 4 partial sums
inline constexpr int I16_LANES = 8;

inline VecI16 load(const int16_t* p) {
    return _mm_load_si128(reinterpret_cast<const VecI16*>(p));
}
inline void store(int16_t* p, VecI16 v) {
    _mm_store_si128(reinterpret_cast<VecI16*>(p), v);
}
inline VecI16 add(VecI16 a, VecI16 b) {
    return _mm_add_epi16(a, b);
}
inline VecI16 sub(VecI16 a, VecI16 b) {
    return _mm_sub_epi16(a, b);
}
inline VecI16 clip_0_255(VecI16 a) {
    return _mm_min_epi16(_mm_max_epi16(a, _mm_setzero_si128()), _mm_set1_epi16(255));
}
inline VecI16 mul_low(VecI16 v, VecI16 w) {
    return _mm_mullo_epi16(v, w);
}
inline VecI32 mul_pairs(VecI16 v, VecI16 p) {
    return _mm_madd_epi16(v, p);
}
inline VecI32 zero32() {
    return _mm_setzero_si128();
}
inline VecI32 add32(VecI32 a, VecI32 b) {
    return _mm_add_epi32(a, b);
}
inline int32_t sum_lanes(VecI32 v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return _mm_cvtsi128_si32(v);
}
#endif

}  // namespace velmar::simd
#endif

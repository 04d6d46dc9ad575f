// Built with -mavx2; only ever called after CpuHasAvx2() said yes.

#include <cstdint>

#include "core/count_lf.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace zemb {

#if defined(__AVX2__)
std::uint64_t CountLfAvx2(const char* data, std::size_t size) {
  const __m256i lf = _mm256_set1_epi8('\n');
  std::uint64_t count = 0;
  std::size_t i = 0;
  // Four vectors per round keep the loads ahead of the compares.
  for (; i + 128 <= size; i += 128) {
    const auto* p = reinterpret_cast<const __m256i*>(data + i);
    std::uint32_t m0 = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(p), lf)));
    std::uint32_t m1 = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(p + 1), lf)));
    std::uint32_t m2 = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(p + 2), lf)));
    std::uint32_t m3 = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(p + 3), lf)));
    count += static_cast<std::uint64_t>(
        __builtin_popcount(m0) + __builtin_popcount(m1) +
        __builtin_popcount(m2) + __builtin_popcount(m3));
  }
  for (; i + 32 <= size; i += 32) {
    const auto* p = reinterpret_cast<const __m256i*>(data + i);
    count += static_cast<std::uint64_t>(__builtin_popcount(
        static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(p), lf)))));
  }
  return count + CountLfPortable(data + i, size - i);
}
#else
std::uint64_t CountLfAvx2(const char* data, std::size_t size) {
  return CountLfPortable(data, size);
}
#endif

}  // namespace zemb

// Built with -mavx2; only ever called after CpuHasAvx2() said yes.

#include <algorithm>
#include <cstdint>

#include "core/count_lf.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace zemb {

#if defined(__AVX2__)
std::uint64_t CountLfAvx2(const char* data, std::size_t size) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  // A compare gives -1 in each byte lane that holds an LF: subtracting it
  // counts the lane up by one, a cheaper step than a mask and a popcount.
  // Two counters, each counted up twice a round, so the rounds do not wait
  // on one another; after 127 rounds a lane could overflow, so the lanes
  // are summed into 64-bit totals first.
  constexpr std::size_t kRound = 128;
  constexpr std::size_t kRoundsPerSum = 127;
  __m256i totals = zero;
  std::size_t i = 0;
  while (i + kRound <= size) {
    std::size_t rounds = std::min((size - i) / kRound, kRoundsPerSum);
    __m256i even = zero;
    __m256i odd = zero;
    for (; rounds > 0; --rounds, i += kRound) {
      const auto* p = reinterpret_cast<const __m256i*>(data + i);
      even =
          _mm256_sub_epi8(even, _mm256_cmpeq_epi8(_mm256_loadu_si256(p), lf));
      odd = _mm256_sub_epi8(odd,
                            _mm256_cmpeq_epi8(_mm256_loadu_si256(p + 1), lf));
      even = _mm256_sub_epi8(even,
                             _mm256_cmpeq_epi8(_mm256_loadu_si256(p + 2), lf));
      odd = _mm256_sub_epi8(odd,
                            _mm256_cmpeq_epi8(_mm256_loadu_si256(p + 3), lf));
    }
    totals = _mm256_add_epi64(totals, _mm256_sad_epu8(even, zero));
    totals = _mm256_add_epi64(totals, _mm256_sad_epu8(odd, zero));
  }
  std::uint64_t count =
      static_cast<std::uint64_t>(_mm256_extract_epi64(totals, 0)) +
      static_cast<std::uint64_t>(_mm256_extract_epi64(totals, 1)) +
      static_cast<std::uint64_t>(_mm256_extract_epi64(totals, 2)) +
      static_cast<std::uint64_t>(_mm256_extract_epi64(totals, 3));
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

// Built with -mavx2 (source/CMakeLists.txt); called only when the
// processor has AVX2 (ChooseMaskFunction).

#include <immintrin.h>

#include "source/language_classifier.h"
#include "source/language_masks.h"

namespace zemb {

// Classifies 64 bytes per element of |out|, as two halves of 32: bit i of a mask stands for byte i
// of the piece. The caller must provide 64 * |count| readable bytes, as there is no handling of a
// shorter last piece.
void Avx2Masks(const CompiledSyntax& syntax, const char* bytes,
               std::size_t count, ByteMasks* out) {
  // The byte shuffle looks up within each 128-bit lane, so both lanes need the same 16 entries.
  // The load is an aligned one: the tables must lie on 16-byte boundaries.
  const __m256i lo_table = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(syntax.lo.data())));
  const __m256i hi_table = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(syntax.hi.data())));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i tab = _mm256_set1_epi8('\t');
  const __m256i four = _mm256_set1_epi8(4);
  const __m256i blank = _mm256_set1_epi8(' ');
  for (std::size_t piece = 0; piece < count; ++piece, bytes += 64) {
    std::uint64_t special = 0;
    std::uint64_t lfs = 0;
    std::uint64_t white = 0;
    for (int half = 0; half < 2; ++half) {
      const __m256i v = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(bytes + 32 * half));
      const __m256i lo = _mm256_and_si256(v, nibble);
      // AVX2 has no 8-bit shift; the mask clears the bits that a 16-bit shift brings in from the
      // neighbouring byte.
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
      // A byte is special when its two entries share a bit: for '/' (0x2f), when lo[15] & hi[2] is
      // not zero.
      const __m256i hit = _mm256_and_si256(_mm256_shuffle_epi8(lo_table, lo),
                                           _mm256_shuffle_epi8(hi_table, hi));
      const auto none = static_cast<std::uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, zero)));
      // Tab to CR are 9..13: v - 9 is at most 4 (unsigned) just for them.
      const __m256i from_tab = _mm256_sub_epi8(v, tab);
      const __m256i ws = _mm256_or_si256(
          _mm256_cmpeq_epi8(_mm256_min_epu8(from_tab, four), from_tab),
          _mm256_cmpeq_epi8(v, blank));
      const auto is_lf = static_cast<std::uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf)));
      const auto is_white =
          static_cast<std::uint32_t>(_mm256_movemask_epi8(ws));
      // |none| marks the bytes without a hit, hence the inversion. The second half lands in bits
      // 32 to 63.
      special |= static_cast<std::uint64_t>(~none) << (32 * half);
      lfs |= static_cast<std::uint64_t>(is_lf) << (32 * half);
      white |= static_cast<std::uint64_t>(is_white) << (32 * half);
    }
    out[piece] = ByteMasks{special, lfs, ~white};
  }
}

}  // namespace zemb

/*
 * Turns 64-byte pieces into the bit masks that steer the classifier's walk, with the
 * implementation picked at run time.
 */
#include "source/language_masks.h"

#include "source/language_classifier.h"

namespace zemb {

void ScalarMasks(const CompiledSyntax& syntax, const char* bytes,
                 std::size_t count, ByteMasks* out) {
  // Each piece is read whole, so the caller pads a short tail; zero padding counts as visible, and
  // Walk's ranges must cut it off.
  for (std::size_t piece = 0; piece < count; ++piece, bytes += 64) {
    ByteMasks masks{0, 0, 0};
    for (int i = 0; i < 64; ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (syntax.special[b]) masks.special |= bit;
      if (b == '\n') masks.lf |= bit;
      const bool white = b == ' ' || (b >= '\t' && b <= '\r');
      if (!white) masks.visible |= bit;
    }
    out[piece] = masks;
  }
}

MaskFunction ChooseMaskFunction() {
#if defined(__x86_64__) || defined(__i386__)
  // Without this check, an older processor would fault on an illegal instruction.
  if (__builtin_cpu_supports("avx2")) return &Avx2Masks;
#endif
  return &ScalarMasks;
}

}  // namespace zemb

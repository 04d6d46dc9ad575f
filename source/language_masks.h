// The vector pass of the classifier: which of 64 bytes it must visit.

#ifndef ZEMB_SOURCE_LANGUAGE_MASKS_H_
#define ZEMB_SOURCE_LANGUAGE_MASKS_H_

#include <cstddef>
#include <cstdint>

namespace zemb {

class CompiledSyntax;

// Bit i of each mask is about byte i of a piece of 64 bytes:
// *special: the syntax's byte set; *lf: an LF; *visible: not white space
// (blank, tab, LF, VT, FF, CR are white space).
struct ByteMasks {
  std::uint64_t special;
  std::uint64_t lf;
  std::uint64_t visible;
};
// The masks of |count| pieces of 64 bytes from |bytes| into |out|.
using MaskFunction = void (*)(const CompiledSyntax& syntax, const char* bytes,
                              std::size_t count, ByteMasks* out);

// The fastest kind this processor runs, chosen once.
MaskFunction ChooseMaskFunction();

// One byte at a time, for any processor (and to check the others).
void ScalarMasks(const CompiledSyntax& syntax, const char* bytes,
                 std::size_t count, ByteMasks* out);
// AVX2; only where the processor has it.
void Avx2Masks(const CompiledSyntax& syntax, const char* bytes,
               std::size_t count, ByteMasks* out);

}  // namespace zemb

#endif  // ZEMB_SOURCE_LANGUAGE_MASKS_H_

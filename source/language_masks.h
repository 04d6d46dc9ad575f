// The vector pass of the classifier: which of 64 bytes it must visit.

#ifndef ZEMB_SOURCE_LANGUAGE_MASKS_H_
#define ZEMB_SOURCE_LANGUAGE_MASKS_H_

#include <cstdint>

namespace zemb {

class CompiledSyntax;

// Bit i of each mask is about byte i of |bytes| (64 readable bytes):
// *special: the syntax's byte set; *lf: an LF; *visible: not white space
// (blank, tab, LF, VT, FF, CR are white space).
struct ByteMasks {
  std::uint64_t special;
  std::uint64_t lf;
  std::uint64_t visible;
};
using MaskFunction = ByteMasks (*)(const CompiledSyntax& syntax,
                                   const char* bytes);

// The fastest kind this processor runs, chosen once.
MaskFunction ChooseMaskFunction();

// One byte at a time, for any processor (and to check the others).
ByteMasks ScalarMasks(const CompiledSyntax& syntax, const char* bytes);
// AVX2; only where the processor has it.
ByteMasks Avx2Masks(const CompiledSyntax& syntax, const char* bytes);

}  // namespace zemb

#endif  // ZEMB_SOURCE_LANGUAGE_MASKS_H_

// UTF-8 well-formedness of byte strings such as paths and keys, which are
// bytes and may hold anything but NUL.

#ifndef ZEMB_FRONTEND_UTF8_H_
#define ZEMB_FRONTEND_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace zemb {

// The length (1 to 4) of the well-formed UTF-8 sequence that begins at
// |text|[|pos|], or 0 when none does there: a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate (U+D800 to U+DFFF) or a
// code point above U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos);

bool IsValidUtf8(std::string_view text);

// Appends |bytes| to |out| with each byte that is not part of a well-formed
// sequence replaced by U+FFFD: the text every report format shows for a
// name, next to its hex where the two differ.
void AppendUtf8Text(std::string& out, std::string_view bytes);

// Two lower-case hex digits per byte: "\xff." gives "ff2e".
std::string HexBytes(std::string_view bytes);

}  // namespace zemb

#endif  // ZEMB_FRONTEND_UTF8_H_

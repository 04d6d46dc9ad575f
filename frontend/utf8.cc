/*
 * Walks byte strings as UTF-8 and turns ill-formed ones into showable text or hex. The validity
 * test and the replacing copy both advance by the sequence length found at the current position,
 * so they agree on which bytes are ill-formed.
 */
#include "frontend/utf8.h"

namespace zemb {

// |pos| must be below the size of |text|: the lead byte is read before any length test.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[pos + i]);
  };
  const std::size_t left = text.size() - pos;
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // The range of the second byte narrows for E0, ED, F0 and F4, which is
  // what rules out overlong forms, surrogates and code points past U+10FFFF.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Comes before the later bytes are read: E2 82 at the end of the text has 2 bytes left of 3 and
  // gives 0.
  if (left < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string HexBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  return hex;
}

}  // namespace zemb

namespace zemb {

void AppendUtf8Text(std::string& out, std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t length = Utf8SequenceLength(bytes, pos);
    if (length == 0) {
      out.append("\xef\xbf\xbd");  // U+FFFD
      // One byte only, so a valid byte after a broken sequence survives: E2 82 41 gives two
      // U+FFFD, then "A".
      ++pos;
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
}

}  // namespace zemb

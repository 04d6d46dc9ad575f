/*
 * Computes a SHA-1 digest in one call over data held in memory. Sha1 runs Compress over the whole
 * 64-byte blocks in place, then over a padded copy of what remains, and writes the five state
 * words out with the high byte first.
 */
#include "source/sha1.h"

#include <cstring>

namespace zemb {
namespace {

// |n| must be 1 to 31: with 0, the right shift by 32 would be undefined. The callers use 1, 5 and
// 30.
std::uint32_t Rotate(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One 64-byte block into the state |h| (FIPS 180-4, section 6.1.2).
void Compress(std::uint32_t h[5], const unsigned char* block) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) {
    w[i] = Rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  }
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      // Bit by bit, b chooses between c and d.
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      // The majority of the three bits.
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const std::uint32_t t = Rotate(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotate(b, 30);
    b = a;
    a = t;
  }
  // The block's result is added to the old state, which links each block to those before it.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

Sha1Digest Sha1(std::string_view data) {
  std::uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t whole = data.size() / 64;
  for (std::size_t i = 0; i < whole; ++i) Compress(h, bytes + 64 * i);
  // The tail, a 1 bit, zeros, and the length in bits.
  unsigned char tail[128] = {};
  const std::size_t rest = data.size() - whole * 64;
  // Skipped for no bytes, when the data pointer may be null.
  if (rest > 0) std::memcpy(tail, bytes + whole * 64, rest);
  tail[rest] = 0x80;
  // The 1 bit takes a byte and the length eight: 55 left-over bytes just fit in 64, while 56 need
  // a second block.
  const std::size_t tail_size = rest < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) {
    // High byte first: for "abc", 24 bits, tail[63] is 24 and the seven bytes before it are 0.
    tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  Compress(h, tail);
  if (tail_size == 128) Compress(h, tail + 64);
  Sha1Digest digest;
  for (int i = 0; i < 5; ++i) {
    digest[4 * i] = static_cast<unsigned char>(h[i] >> 24);
    digest[4 * i + 1] = static_cast<unsigned char>(h[i] >> 16);
    digest[4 * i + 2] = static_cast<unsigned char>(h[i] >> 8);
    digest[4 * i + 3] = static_cast<unsigned char>(h[i]);
  }
  return digest;
}

}  // namespace zemb

#include "core/count_lf.h"

#include <algorithm>
#include <cstring>

namespace zemb {

std::uint64_t CountLfPortable(const char* data, std::size_t size) {
  // Eight bytes at a time, without popcount (which processors without AVX2
  // may lack, and which then becomes a library call). A byte of x is 0
  // exactly where the input held an LF; ((x & 0x7f..) + 0x7f..) | x has its
  // high bit clear exactly at the zero bytes, with no carry between bytes.
  // Each zero byte adds 1 to its lane of |lanes|, which is summed before a
  // lane can pass 255.
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr std::uint64_t kLf = 0x0a0a0a0a0a0a0a0aULL;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kEvenBytes = 0x00ff00ff00ff00ffULL;
  std::uint64_t count = 0;
  std::size_t i = 0;
  while (i + 8 <= size) {
    std::uint64_t lanes = 0;
    const std::size_t stop = std::min(size - 8, i + 254 * 8);  // 255 words
    for (; i <= stop; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      std::uint64_t x = word ^ kLf;
      std::uint64_t nonzero = ((x & kLow7) + kLow7) | x;
      lanes += (~nonzero >> 7) & kOnes;
    }
    // Pairs of lanes into 16-bit sums (at most 510), then all four.
    std::uint64_t pairs = (lanes & kEvenBytes) + ((lanes >> 8) & kEvenBytes);
    count += (pairs * 0x0001000100010001ULL) >> 48;
  }
  for (; i < size; ++i) count += data[i] == '\n';
  return count;
}

bool CpuHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

std::uint64_t CountLf(const char* data, std::size_t size) {
  using Kernel = std::uint64_t (*)(const char*, std::size_t);
  static const Kernel kernel = CpuHasAvx2() ? CountLfAvx2 : CountLfPortable;
  return kernel(data, size);
}

}  // namespace zemb

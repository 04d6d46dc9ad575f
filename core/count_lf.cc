#include "core/count_lf.h"

#include <cstring>

namespace zemb {

std::uint64_t CountLfPortable(const char* data, std::size_t size) {
  // Eight bytes at a time: a byte of x is 0 exactly where the input held an
  // LF; (x - 0x01..) & ~x & 0x80.. would mis-flag bytes after a borrow, so
  // use the exact form ((x & 0x7f..) + 0x7f..) | x, whose high bit is clear
  // only for zero bytes.
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr std::uint64_t kLf = 0x0a0a0a0a0a0a0a0aULL;
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    std::uint64_t x = word ^ kLf;
    std::uint64_t nonzero = (((x & kLow7) + kLow7) | x) & ~kLow7;
    count += 8 - static_cast<std::uint64_t>(__builtin_popcountll(nonzero));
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

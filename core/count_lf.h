// CountLf: the number of LF bytes in a block, with the fastest kernel the
// processor offers.

#ifndef ZEMB_CORE_COUNT_LF_H_
#define ZEMB_CORE_COUNT_LF_H_

#include <cstddef>
#include <cstdint>

namespace zemb {

// Dispatches once, on first use, to the AVX2 kernel when the processor has
// it and to the portable one otherwise. Thread-safe.
std::uint64_t CountLf(const char* data, std::size_t size);

// The kernels themselves, for tests and benchmarks.
std::uint64_t CountLfPortable(const char* data, std::size_t size);
// REQUIRES: the processor supports AVX2 (CpuHasAvx2()).
std::uint64_t CountLfAvx2(const char* data, std::size_t size);
bool CpuHasAvx2();

}  // namespace zemb

#endif  // ZEMB_CORE_COUNT_LF_H_

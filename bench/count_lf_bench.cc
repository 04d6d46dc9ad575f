// Throughput of the LF kernels over blocks of 4 KiB to 1 MiB of text.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "core/count_lf.h"

namespace {

// Text lines of 0 to 80 letters: about one LF in 40 bytes.
const std::string& Text() {
  // Built once, on the first call; the fixed seed gives every kernel the same bytes.
  static const std::string text = [] {
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < (1 << 20)) {
      s.append(rng() % 81, 'a' + static_cast<char>(rng() % 26));
      s.push_back('\n');
    }
    // The last line may overshoot by up to 80 bytes; the cut leaves exactly 1 MiB, the largest
    // block that Sizes asks for.
    s.resize(1 << 20);
    return s;
  }();
  return text;
}

std::uint64_t CountLfNaive(const char* data, std::size_t size) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < size; ++i) s += data[i] == '\n';
  return s;
}

template <std::uint64_t (*kKernel)(const char*, std::size_t)>
void BM_Kernel(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const char* data = Text().data();
  for (auto _ : state) {
    // Makes the compiler assume the pointer may have changed, so it cannot move the count out of
    // the loop as a constant result.
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(kKernel(data, size));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_CountLfAvx2(benchmark::State& state) {
  // CountLfAvx2 requires this check: without AVX2 its instructions would end the whole benchmark
  // run.
  if (!zemb::CpuHasAvx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  BM_Kernel<zemb::CountLfAvx2>(state);
}

void Sizes(benchmark::internal::Benchmark* b) {
  // Gives 4, 16, 64 and 256 KiB and 1 MiB. A larger upper bound would read past the end of Text().
  b->RangeMultiplier(4)->Range(4 << 10, 1 << 20);
}
BENCHMARK(BM_Kernel<CountLfNaive>)->Name("CountLfNaive")->Apply(Sizes);
BENCHMARK(BM_Kernel<zemb::CountLfPortable>)
    ->Name("CountLfPortable")
    ->Apply(Sizes);
BENCHMARK(BM_CountLfAvx2)->Name("CountLfAvx2")->Apply(Sizes);
BENCHMARK(BM_Kernel<zemb::CountLf>)->Name("CountLf")->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();

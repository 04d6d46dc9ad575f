// Counting the lines of a 64 MiB file in the page cache through the real
// file system, with read buffers of 16 KiB to 4 MiB: where the per-read
// system call cost stops mattering and where the buffer falls out of cache.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/line_counter.h"
#include "system/posix_file_system.h"

namespace {

constexpr std::size_t kFileSize = 64 << 20;

// Writes the file once per process and removes it at exit.
const std::string& FilePath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp ? tmp : "/tmp") + "/zemb_read_buffer_" +
                    std::to_string(::getpid()) + ".txt";
    std::string line =
        "the quick brown fox jumps over the lazy dog 0123456789\n";
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) std::abort();
    for (std::size_t n = 0; n < kFileSize; n += line.size()) {
      std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
    static const std::string remove_at_exit = p;
    std::atexit([] { std::remove(remove_at_exit.c_str()); });
    return p;
  }();
  return path;
}

void BM_CountLinesOfFile(benchmark::State& state) {
  zemb::PosixFileSystem file_system;
  zemb::ReadBuffer buffer(static_cast<std::size_t>(state.range(0)));
  const std::string& path = FilePath();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<zemb::ReadableFile> file;
    std::int64_t lines = 0;
    if (!file_system.OpenForRead(path, &file).ok() ||
        !zemb::CountLines(*file, buffer, &lines).ok() ||
        !file->Size(&bytes).ok()) {
      state.SkipWithError("cannot read the file");
      return;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_CountLinesOfFile)->RangeMultiplier(4)->Range(16 << 10, 4 << 20);

}  // namespace

BENCHMARK_MAIN();

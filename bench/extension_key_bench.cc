// Cost of the extension key rule over paths like those of a source tree.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/extension_key.h"

namespace {

const std::vector<std::string>& Paths() {
  // The paths reach each way out of ExtensionKey: "Makefile" has no dot, the last dot of
  // "build.d/LICENSE" is in the parent's name and ".gitignore" has only a leading dot, so all
  // three give an empty key; "notes.txt " loses its space and "x." gives ".".
  static const std::vector<std::string> paths = {
      "/tmp/zemb-bench/small/repo000_c/src/parser0/lexer_3.c",
      "/tmp/zemb-bench/small/repo001_web/src/router2/widget/view_11.ts",
      "/home/dev/project/include/zemb/core/extension_key.h",
      "/home/dev/project/Makefile",
      "/home/dev/project/.gitignore",
      "/srv/www/static/css/site.min.css",
      "/var/log/archive/access.log.2024-01-01.gz",
      "src/main/java/org/example/queue/WorkerQueue.java",
      "docs/notes.txt ",
      "build.d/LICENSE",
      "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/deep_file.rs",
      "x.",
  };
  return paths;
}

void BM_ExtensionKey(benchmark::State& state) {
  const std::vector<std::string>& paths = Paths();
  for (auto _ : state) {
    for (const std::string& path : paths) {
      benchmark::DoNotOptimize(zemb::ExtensionKey(path));
    }
  }
  // One iteration handles all 12 paths, so the rate reported is per path.
  state.SetItemsProcessed(
      static_cast<std::int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_ExtensionKey);

}  // namespace

BENCHMARK_MAIN();

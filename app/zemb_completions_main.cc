// zemb-completions SHELL OUT: writes zemb's completion script for SHELL
// (bash, zsh or fish) to the file OUT, at build time.

#include <cstdio>
#include <string>

#include "app/completions.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zemb-completions bash|zsh|fish OUT\n");
    return 2;
  }
  const std::string script = zemb::CompletionScript(argv[1]);
  if (script.empty()) {
    std::fprintf(stderr, "zemb-completions: unknown shell '%s'\n", argv[1]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr ||
      std::fwrite(script.data(), 1, script.size(), out) != script.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}

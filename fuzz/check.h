// CHECK for the fuzz targets: a violated property prints what failed and
// aborts, which libFuzzer records as a crash together with the input.

#ifndef ZEMB_FUZZ_CHECK_H_
#define ZEMB_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define ZEMB_FUZZ_CHECK(condition)                                        \
  do {                                                                    \
    if (!(condition)) {                                                   \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__,      \
                   __LINE__, #condition);                                 \
      std::abort();                                                       \
    }                                                                     \
  } while (0)

#endif  // ZEMB_FUZZ_CHECK_H_

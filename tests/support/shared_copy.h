// A copy of a program that any user can run, for tests that drop their
// privileges: the build may lie below a folder only its owner may enter
// (a clone under /root, or in a mktemp -d folder).

#ifndef ZEMB_TESTS_SUPPORT_SHARED_COPY_H_
#define ZEMB_TESTS_SUPPORT_SHARED_COPY_H_

#include <string>

namespace zemb::testing {

// The path of a copy of |program| in a folder of its own (mode 755, in
// $TMPDIR or /tmp), made at the first call for each program and removed
// when the process exits. Aborts the test program when the copy cannot be
// made.
const std::string& SharedCopy(const std::string& program);

}  // namespace zemb::testing

#endif  // ZEMB_TESTS_SUPPORT_SHARED_COPY_H_

// Runs the zemb program under test as a child process.

#ifndef ZEMB_TESTS_APP_ZEMB_PROCESS_H_
#define ZEMB_TESTS_APP_ZEMB_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/temp_tree.h"

namespace zemb::testing {

struct ProgramRun {
  std::string out;
  std::string err;
  int exit_code = -1;  // 128 + the signal when one ended it
};

// Runs zemb with |args| in |cwd|, |input| as standard input, standard
// output and standard error into files of |tree| (under ".io/").
ProgramRun RunZemb(const ScopedTempTree& tree,
                   const std::vector<std::string>& args,
                   const std::string& input, const std::string& cwd);

// Starts |binary| (zemb for StartZemb) with |args| in |cwd| on the given
// descriptors (0, 1, 2 in that order), with this process's environment
// plus the "NAME=value" entries of |env|; the caller waits for it with
// WaitForExit.
pid_t StartProgram(const std::string& binary,
                   const std::vector<std::string>& args, const std::string& cwd,
                   int in_fd, int out_fd, int err_fd,
                   const std::vector<std::string>& env = {});
pid_t StartZemb(const std::vector<std::string>& args, const std::string& cwd,
                int in_fd, int out_fd, int err_fd,
                const std::vector<std::string>& env = {});
int WaitForExit(pid_t pid);

// The names in |dir| (but "." and "..") in the order its listing gives
// them, which is the order a walk takes them in.
std::vector<std::string> ListingOrder(const std::string& dir);

// "Time consumed 0.0 seconds" with the number as X.
std::string MaskTimes(const std::string& text);

// The block of |path| (a last component of its own) with no rows, the
// time masked as MaskTimes does.
std::string EmptyBlock(const std::string& path);

// What the dialogue prints before it reads the paths, and its last line.
inline const std::string kDialogueHead =
    "Path Example : /struct/numbers/files/abc\n"
    "Enter the directory path seperated by comma(,):";
inline const std::string kBanner =
    "**********************************COMPLETED*************************************\n";

// The fixture tree of most tests, "proj" under the tree's root: 5 files,
// 9 lines, 67 bytes in 4 keys.
//   proj/main.py     4 lines, 33 bytes      proj/README      1 line
//   proj/lib/a.py    1 line                 proj/lib/b.TXT   lone CRs
//   proj/.git/x.txt  counted like the rest  proj/fifo        skipped
void BuildProject(const ScopedTempTree& tree);

}  // namespace zemb::testing

#endif  // ZEMB_TESTS_APP_ZEMB_PROCESS_H_

// The zemb program as a function, so that every front door runs the same
// argument mode and dialogue.

#ifndef ZEMB_APP_RUN_H_
#define ZEMB_APP_RUN_H_

#include <string>
#include <vector>

namespace zemb {

// Runs zemb with |args|, the arguments after the program name (none: the
// dialogue), on file descriptors 0, 1 and 2, and returns the exit status.
// It sets SIGPIPE to be ignored for the rest of the process, installs the
// interrupt handler, and may end the process by SIGPIPE or SIGINT the way
// a shell expects of a program stopped by them (a reader gone in argument
// mode, Ctrl-C). A failed allocation ends the run with status 1 and
// "MemoryError" on standard error.
int RunZemb(const std::vector<std::string>& args);

}  // namespace zemb

#endif  // ZEMB_APP_RUN_H_

// The console dialogue: example line, prompt, one report per typed path,
// the closing banner and the final wait.

#ifndef ZEMB_FRONTEND_DIALOGUE_H_
#define ZEMB_FRONTEND_DIALOGUE_H_

#include <functional>
#include <string>
#include <string_view>

#include "core/tally.h"
#include "core/walker.h"
#include "host/console.h"
#include "host/file_system.h"
#include "host/status.h"

namespace zemb {

// The walk's effects as the dialogue shows them: each file tallied under
// its key in |table|, each missing directory as a line on |console|.
class TallyingObserver final : public WalkObserver {
 public:
  TallyingObserver(TallyTable& table, Console& console,
                   std::function<bool()> interrupted = {})
      : table_(table), console_(console), interrupted_(std::move(interrupted)) {}

  Status OnFile(std::string_view path, std::int64_t lines,
                std::int64_t bytes) override;
  Status OnMissingDirectory(std::string_view path) override;
  bool InterruptRequested() override {
    return interrupted_ && interrupted_();
  }

 private:
  TallyTable& table_;
  Console& console_;
  std::function<bool()> interrupted_;
};

// "*** <path> *** does not exist\n"
std::string MissingDirectoryLine(std::string_view path);

// Does the host platform name contain "win"? Then paths are shown the
// Windows way in the example line.
std::string_view PathExampleLine(std::string_view platform);

struct DialogueServices {
  Console& console;
  Clock& clock;
  FileSystem& file_system;
  std::string platform;                // as the host names it ("linux2")
  std::function<bool()> interrupted;   // polled during the walk; may be empty
};

// Runs the whole dialogue once. On a failure (end of input at either read,
// a typed path that is not a directory, a file or directory below it that
// cannot be read, an interrupt) it stops at once and returns the failure;
// what was written so far has been handed to the console, and |table|
// keeps the files counted before the failure. |table| is emptied after
// each report, never before the first.
Status RunDialogue(const DialogueServices& services, TallyTable& table);

}  // namespace zemb

#endif  // ZEMB_FRONTEND_DIALOGUE_H_

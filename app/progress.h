// The progress line zemb shows on a terminal while a path takes long.
//
// After half a second of a walk, a line such as
//   zemb: 1204 files, 3.1 GB after 2 s in /srv/data
// is drawn on standard error and redrawn five times a second, each time
// over the last ("\r" before it, "\x1b[K" erasing what is left of the old
// one after it). It is erased before anything else is written for the path.

#ifndef ZEMB_APP_PROGRESS_H_
#define ZEMB_APP_PROGRESS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "frontend/dialogue.h"

namespace zemb {

// The text of the line, without cursor controls, at most |columns| - 1
// characters long so that it never wraps. Control characters and bytes that
// are not UTF-8 in |path| show as "?", so that a file name cannot move the
// cursor or garble the terminal.
std::string ProgressText(std::string_view path, std::int64_t files,
                         std::int64_t bytes, double seconds, int columns);

// When to draw and erase, apart from any clock, thread or terminal: it is
// told the time and gives back what to write.
class ProgressLine final {
 public:
  static constexpr double kDelaySeconds = 0.5;

  // A walk of |path| begins at |now|.
  void Start(std::string_view path, double now);
  // What to write at |now|: the line redrawn once the walk has run
  // kDelaySeconds, nothing before or when no walk runs.
  std::string Tick(double now, std::int64_t files, std::int64_t bytes,
                   int columns);
  // The walk is over: what erases the line if it is shown, else nothing.
  std::string Stop();

 private:
  std::string path_;
  double start_ = 0;
  bool running_ = false;
  bool shown_ = false;
};

// Draws the progress line on the terminal |fd| from a thread of its own.
// The walk only adds to two relaxed atomic counters per file; the thread
// reads them. Make one only when |fd| is a terminal.
class ProgressMeter final : public CountWatcher {
 public:
  static constexpr int kRedrawsPerSecond = 5;

  explicit ProgressMeter(int fd);
  ~ProgressMeter() override;
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  void WalkStarted(std::string_view path) override;
  void FileCounted(std::int64_t bytes) override {
    files_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Returns once the line is erased; nothing is drawn until the next walk.
  void WalkEnded() override;

 private:
  void Run();
  void Write(const std::string& text);  // with |mutex_| held

  const int fd_;
  std::atomic<std::int64_t> files_{0};
  std::atomic<std::int64_t> bytes_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;    // guarded by |mutex_|
  bool broken_ = false;  // a write failed: draw no more; guarded
  ProgressLine line_;    // guarded by |mutex_|
  std::thread thread_;
};

}  // namespace zemb

#endif  // ZEMB_APP_PROGRESS_H_

// The progress line zemb shows on a terminal while a path takes long.
//
// After half a second of a walk, a line such as
//   zemb: 1204 files, 3.1 GB after 2 s in /srv/data/src/lib
// ("after N s" from the first whole second on)
// is drawn on standard error and redrawn five times a second, each time
// over the last ("\r" before it, "\x1b[K" erasing what is left of the old
// one after it). It names the directory of the file counted last, cut from
// the left ("...rc/lib") to fit the terminal. It is erased before anything
// else is written for the path, and before each warning, and drawn again
// under it.

#ifndef ZEMB_APP_PROGRESS_H_
#define ZEMB_APP_PROGRESS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/read_watch.h"
#include "frontend/dialogue.h"

namespace zemb {

// Columns the line leaves free for the terminal's echo of Ctrl-C ("^C"),
// so that the echo never wraps it onto a line the erase would not reach.
inline constexpr int kEchoColumns = 2;

// The text of the line, without cursor controls, at most |columns| - 1 -
// kEchoColumns display columns wide so that it never wraps, not even once
// the terminal has echoed "^C" behind it (a CJK character takes two,
// a combining mark none, as wcwidth(3) of a UTF-8 locale says). Control
// characters, bytes that are not UTF-8 and characters the locale cannot
// print in |dir| show as "?", so that a file name cannot move the cursor or
// garble the terminal. A |dir| too wide is cut from the left, after
// "..."; where not even that fits, the directory is left out and the
// counts are cut after the last whole word that fits.
std::string ProgressText(std::string_view dir, std::int64_t files,
                         std::int64_t bytes, double seconds, int columns);

// The display width of |text| as ProgressText measures it.
int DisplayWidth(std::string_view text);

// When to draw and erase, apart from any clock, thread or terminal: it is
// told the time and gives back what to write.
class ProgressLine final {
 public:
  static constexpr double kDelaySeconds = 0.5;

  // A walk of |path| begins at |now|; the line names |path| until told
  // another directory.
  void Start(std::string_view path, double now);
  // The line names |dir| from the next Tick on.
  void SetDirectory(std::string_view dir) { path_.assign(dir); }
  // What to write at |now|: the line redrawn once the walk has run
  // kDelaySeconds, nothing before or when no walk runs.
  std::string Tick(double now, std::int64_t files, std::int64_t bytes,
                   int columns);
  // The walk is over: what erases the line if it is shown, else nothing.
  std::string Stop();
  // What erases the line if it is shown, so that something else can be
  // written there; the walk goes on, and the next Tick draws it again.
  std::string Hide();

 private:
  std::string path_;
  double start_ = 0;
  bool running_ = false;
  bool shown_ = false;
};

// Draws the progress line on the terminal |fd| from a thread of its own.
// The walk only adds to two relaxed atomic counters per file, and copies
// the file's directory when the thread has asked for it (once per redraw);
// the thread reads them. As the ReadListener of a ReadWatch it also counts
// what is read of large files before they are done, and names the folder
// of such a file, so that the line moves while one big file is read. Make
// one only when |fd| is a terminal.
class ProgressMeter final : public CountWatcher, public ReadListener {
 public:
  static constexpr int kRedrawsPerSecond = 5;

  explicit ProgressMeter(int fd);
  ~ProgressMeter() override;
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  void WalkStarted(std::string_view path) override;
  void FileCounted(std::string_view path, std::int64_t bytes) override {
    files_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    if (want_directory_.load(std::memory_order_relaxed)) TakeDirectory(path);
  }
  // Returns once the line is erased; nothing is drawn until the next walk.
  void WalkEnded() override;
  void BytesRead(std::string_view path, std::int64_t delta) override {
    partial_bytes_.fetch_add(delta, std::memory_order_relaxed);
    if (want_directory_.load(std::memory_order_relaxed)) TakeDirectory(path);
  }

  // Writes |text| (whole lines) on the terminal, the line erased before it
  // and drawn again under it at the next redraw.
  void WriteAbove(std::string_view text);

 private:
  void Run();
  void Write(std::string_view text);  // with |mutex_| held
  void TakeDirectory(std::string_view file_path);

  const int fd_;
  std::atomic<std::int64_t> files_{0};
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<std::int64_t> partial_bytes_{0};  // of large files being read
  // Set by the thread before a redraw; the walk then hands it the
  // directory of its next file in |directory_|.
  std::atomic<bool> want_directory_{false};
  std::mutex directory_mutex_;  // only for |directory_|: the walk never
                                // waits on a write to the terminal
  std::string directory_;       // guarded by |directory_mutex_|
  bool have_directory_ = false;  // guarded by |directory_mutex_|
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;    // guarded by |mutex_|
  bool broken_ = false;  // a write failed: draw no more; guarded
  ProgressLine line_;    // guarded by |mutex_|
  std::thread thread_;
};

}  // namespace zemb

#endif  // ZEMB_APP_PROGRESS_H_

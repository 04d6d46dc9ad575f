#include "app/progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/convert_bytes.h"
#include "frontend/utf8.h"

namespace zemb {
namespace {

constexpr std::string_view kErase = "\x1b[K";

double SteadySeconds() {
  using Seconds = std::chrono::duration<double>;
  return std::chrono::duration_cast<Seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int TerminalColumns(int fd) {
  struct winsize size = {};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

// Appends |text| with every character that a terminal would act on (C0 and
// C1 controls, DEL) and every byte that is not UTF-8 shown as "?". Returns
// the number of characters appended.
std::size_t AppendPrintable(std::string& out, std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < text.size(); ++characters) {
    std::size_t length = Utf8SequenceLength(text, pos);
    const auto lead = static_cast<unsigned char>(text[pos]);
    const bool control =
        length == 1 ? (lead < 0x20 || lead == 0x7F)
                    : (length == 2 && lead == 0xC2 &&
                       static_cast<unsigned char>(text[pos + 1]) < 0xA0);
    if (length == 0 || control) {
      out.push_back('?');
      pos += length == 0 ? 1 : length;
    } else {
      out.append(text, pos, length);
      pos += length;
    }
  }
  return characters;
}

// The first |characters| characters of the UTF-8 |text|.
std::string FirstCharacters(const std::string& text, std::size_t characters) {
  std::size_t pos = 0;
  for (; pos < text.size() && characters > 0; --characters) {
    std::size_t length = Utf8SequenceLength(text, pos);
    pos += length == 0 ? 1 : length;
  }
  return text.substr(0, pos);
}

}  // namespace

std::string ProgressText(std::string_view path, std::int64_t files,
                         std::int64_t bytes, double seconds, int columns) {
  std::string text =
      "zemb: " + std::to_string(files) + (files == 1 ? " file, " : " files, ") +
      SizeText(bytes) + " after " +
      std::to_string(static_cast<std::int64_t>(seconds)) + " s in ";
  std::size_t characters = text.size();
  characters += AppendPrintable(text, path);
  const std::size_t room =
      columns > 1 ? static_cast<std::size_t>(columns) - 1 : 0;
  return characters <= room ? text : FirstCharacters(text, room);
}

void ProgressLine::Start(std::string_view path, double now) {
  path_.assign(path);
  start_ = now;
  running_ = true;
  shown_ = false;
}

std::string ProgressLine::Tick(double now, std::int64_t files,
                               std::int64_t bytes, int columns) {
  if (!running_ || now - start_ < kDelaySeconds) return "";
  shown_ = true;
  std::string out = "\r";
  out += ProgressText(path_, files, bytes, now - start_, columns);
  out += kErase;
  return out;
}

std::string ProgressLine::Stop() {
  running_ = false;
  if (!shown_) return "";
  shown_ = false;
  std::string out = "\r";
  out.append(kErase);
  return out;
}

ProgressMeter::ProgressMeter(int fd) : fd_(fd) {
  // Signals stay with the main thread: its blocking read of the console
  // must be the one that SIGINT interrupts.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

ProgressMeter::~ProgressMeter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    Write(line_.Stop());
  }
  wake_.notify_one();
  thread_.join();
}

void ProgressMeter::WalkStarted(std::string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.store(0, std::memory_order_relaxed);
  bytes_.store(0, std::memory_order_relaxed);
  line_.Start(path, SteadySeconds());
}

void ProgressMeter::WalkEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  Write(line_.Stop());
}

void ProgressMeter::Run() {
  const auto interval = std::chrono::milliseconds(1000 / kRedrawsPerSecond);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    wake_.wait_for(lock, interval);
    if (quit_) break;
    Write(line_.Tick(SteadySeconds(), files_.load(std::memory_order_relaxed),
                     bytes_.load(std::memory_order_relaxed),
                     TerminalColumns(fd_)));
  }
}

void ProgressMeter::Write(const std::string& text) {
  std::size_t done = 0;
  while (!broken_ && done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_ = true;  // a terminal that is gone: counting goes on without
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace zemb

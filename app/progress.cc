#include "app/progress.h"

#include <locale.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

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

// A UTF-8 locale for wcwidth(3), made once and used only through
// uselocale(3), so that the process's own locale stays "C". None (0) when
// the system has none; then the table below stands in.
locale_t Utf8Locale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, locale_t{0})) return l;
    }
    return locale_t{0};
  }();
  return locale;
}

// The wide (two-column) blocks of East Asian scripts and emoji, for a
// system without a UTF-8 locale.
int FallbackWidth(char32_t c) {
  constexpr std::pair<char32_t, char32_t> kWide[] = {
      {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
      {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
      {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},
      {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
      {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}};
  for (const auto& [first, last] : kWide) {
    if (c >= first && c <= last) return 2;
  }
  return 1;
}

// The code point of the well-formed sequence of |length| bytes at |pos|.
char32_t DecodeUtf8(std::string_view text, std::size_t pos,
                    std::size_t length) {
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]));
  };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 |
             (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

// One character as shown: its bytes (or "?") and its columns.
struct Glyph {
  std::string_view text;
  int width;
};

// |text| as it may be shown: every character that a terminal would act on
// (C0 and C1 controls, DEL), every byte that is not UTF-8 and every
// character the locale calls unprintable becomes "?".
std::vector<Glyph> Glyphs(std::string_view text) {
  static constexpr std::string_view kUnknown = "?";
  std::vector<Glyph> glyphs;
  glyphs.reserve(text.size());
  const locale_t utf8 = Utf8Locale();
  const locale_t old = utf8 != locale_t{0} ? ::uselocale(utf8) : locale_t{0};
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) {
      glyphs.push_back({kUnknown, 1});
      ++pos;
      continue;
    }
    const char32_t c = DecodeUtf8(text, pos, length);
    int width = -1;
    if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0)) {
      width = utf8 != locale_t{0} ? ::wcwidth(static_cast<wchar_t>(c))
                                  : FallbackWidth(c);
    }
    if (width < 0) {
      glyphs.push_back({kUnknown, 1});
    } else {
      glyphs.push_back({text.substr(pos, length), width});
    }
    pos += length;
  }
  if (old != locale_t{0}) ::uselocale(old);
  return glyphs;
}

int Width(const std::vector<Glyph>& glyphs) {
  int width = 0;
  for (const Glyph& glyph : glyphs) width += glyph.width;
  return width;
}

}  // namespace

int DisplayWidth(std::string_view text) { return Width(Glyphs(text)); }

std::string ProgressText(std::string_view dir, std::int64_t files,
                         std::int64_t bytes, double seconds, int columns) {
  // "after 0 s" says nothing: the seconds show from the first whole one.
  // The parts a line too narrow may end after: no word or number is cut.
  const auto whole_seconds = static_cast<std::int64_t>(seconds);
  std::string parts[4] = {"zemb:", " ", ", ", ""};
  parts[1].append(std::to_string(files)).append(files == 1 ? " file" : " files");
  parts[2].append(SizeText(bytes));
  if (whole_seconds >= 1) {
    parts[3].append(" after ").append(std::to_string(whole_seconds)).append(" s");
  }
  std::string counts;
  for (const std::string& part : parts) counts.append(part);
  const std::string head = counts + " in ";
  constexpr std::string_view kCut = "...";
  // Two columns fewer than would fit: the terminal's echo of Ctrl-C ("^C")
  // then still ends on the line, and erasing the line erases it too.
  const int room = columns > kEchoColumns ? columns - 1 - kEchoColumns : 0;
  const int head_width = static_cast<int>(head.size());  // all ASCII
  const std::vector<Glyph> glyphs = Glyphs(dir);
  std::string text = head;
  if (head_width + Width(glyphs) <= room) {
    for (const Glyph& glyph : glyphs) text.append(glyph.text);
    return text;
  }
  const int tail_room = room - head_width - static_cast<int>(kCut.size());
  if (tail_room >= 1) {
    // The end of the directory says where the walk is: that stays.
    std::size_t first = glyphs.size();
    int width = 0;
    while (first > 0 && width + glyphs[first - 1].width <= tail_room) {
      width += glyphs[--first].width;
    }
    text.append(kCut);
    for (std::size_t i = first; i < glyphs.size(); ++i) {
      text.append(glyphs[i].text);
    }
    return text;
  }
  // Too narrow for any of the directory: the counts alone, as many of
  // their parts as fit whole.
  const auto fits = static_cast<std::size_t>(room);
  if (parts[0].size() > fits) return parts[0].substr(0, fits);
  std::string cut;
  for (const std::string& part : parts) {
    if (cut.size() + part.size() > fits) break;
    cut.append(part);
  }
  return cut;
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

std::string ProgressLine::Hide() {
  if (!shown_) return "";
  shown_ = false;
  std::string out = "\r";
  out.append(kErase);
  return out;
}

std::string ProgressLine::Stop() {
  running_ = false;
  return Hide();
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
  partial_bytes_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> directory_lock(directory_mutex_);
    have_directory_ = false;
  }
  line_.Start(path, SteadySeconds());
}

void ProgressMeter::WalkEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  want_directory_.store(false, std::memory_order_relaxed);
  Write(line_.Stop());
}

void ProgressMeter::WriteAbove(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  Write(line_.Hide());
  Write(text);
}

void ProgressMeter::TakeDirectory(std::string_view file_path) {
  if (!want_directory_.exchange(false, std::memory_order_relaxed)) return;
  const std::size_t slash = file_path.rfind('/');
  std::string_view dir = file_path;
  if (slash != std::string_view::npos) dir = file_path.substr(0, slash == 0 ? 1 : slash);
  std::lock_guard<std::mutex> lock(directory_mutex_);
  directory_.assign(dir);
  have_directory_ = true;
}

void ProgressMeter::Run() {
  const auto interval = std::chrono::milliseconds(1000 / kRedrawsPerSecond);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    wake_.wait_for(lock, interval);
    if (quit_) break;
    {
      std::lock_guard<std::mutex> directory_lock(directory_mutex_);
      if (have_directory_) line_.SetDirectory(directory_);
    }
    // The walk's next file brings the directory for the redraw after this.
    want_directory_.store(true, std::memory_order_relaxed);
    // The files counted, and what is read so far of large ones not yet.
    const std::int64_t bytes =
        bytes_.load(std::memory_order_relaxed) +
        std::max<std::int64_t>(0, partial_bytes_.load(std::memory_order_relaxed));
    Write(line_.Tick(SteadySeconds(), files_.load(std::memory_order_relaxed),
                     bytes, TerminalColumns(fd_)));
  }
}

void ProgressMeter::Write(std::string_view text) {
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

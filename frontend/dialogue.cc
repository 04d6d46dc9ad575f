#include "frontend/dialogue.h"

#include <optional>
#include <vector>

#include "core/extension_key.h"
#include "frontend/report.h"

namespace zemb {
namespace {

constexpr std::string_view kPrompt =
    "Enter the directory path seperated by comma(,):";
constexpr std::string_view kBanner =
    "**********************************COMPLETED*****************************"
    "********\n";

// The comma cut: n commas give n + 1 pieces, empty ones included.
std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      pieces.emplace_back(text, start);
      return pieces;
    }
    pieces.emplace_back(text, start, comma - start);
    start = comma + 1;
  }
}

}  // namespace

Status TallyingObserver::OnFile(std::string_view path, std::int64_t lines,
                                std::int64_t bytes) {
  table_.Record(ExtensionKey(path), lines, bytes);
  return Status();
}

Status TallyingObserver::OnMissingDirectory(std::string_view path) {
  return console_.Write(MissingDirectoryLine(path));
}

std::string MissingDirectoryLine(std::string_view path) {
  std::string line = "*** ";
  line.append(path);
  line.append(" *** does not exist\n");
  return line;
}

std::string_view PathExampleLine(std::string_view platform) {
  if (platform.find("win") != std::string_view::npos) {
    return "Path Example : C:\\programs\\hyd\\abc\n";
  }
  return "Path Example : /struct/numbers/files/abc\n";
}

Status RunDialogue(const DialogueServices& services, TallyTable& table) {
  Console& console = services.console;
  if (Status s = console.Write(PathExampleLine(services.platform)); !s.ok()) {
    return s;
  }
  std::string raw_path;
  if (Status s = console.ReadLine(kPrompt, &raw_path); !s.ok()) return s;

  TallyingObserver observer(table, console, services.interrupted);
  Walker walker(services.file_system, observer);
  for (const std::string& path : SplitAtCommas(raw_path)) {
    // The operating system cannot take a path with a NUL byte; the host's
    // status call refuses it with this text before asking.
    if (path.find('\0') != std::string::npos) {
      return Status::TypeError(
          "stat() argument 1 must be encoded string without NULL bytes, not "
          "str");
    }
    if (services.file_system.Stat(path).type == FileType::kMissing) {
      std::string line = "Given path  ";
      line.append(path).append(" does not exist\n");
      if (Status s = console.Write(line); !s.ok()) return s;
      continue;
    }
    const double start = services.clock.Now();
    std::optional<std::int64_t> total;
    if (Status s = walker.CountDirectory(path, &total); !s.ok()) return s;
    if (Status s = console.Write(FormatPathReport(path, table.SortedRows()));
        !s.ok()) {
      return s;
    }
    const double elapsed = services.clock.Now() - start;
    if (Status s = console.Write(FormatTimeFooter(elapsed)); !s.ok()) return s;
    table.Clear();
  }
  if (Status s = console.Write(kBanner); !s.ok()) return s;
  std::string ignored;
  return console.ReadLine("", &ignored);
}

}  // namespace zemb

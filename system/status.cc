/*
 * Builds failure values and turns them into the text an interpreter would print. The named
 * factories go through one private constructor, and the errno text is looked up at that moment,
 * not when the status is printed. Message chooses between the bare text and the errno form,
 * ToString puts the name of the kind in front, and HostRepr quotes the path so that newlines and
 * control bytes show as escapes.
 */
#include "system/status.h"

#include <string.h>

#include <cerrno>

namespace zemb {
namespace {

std::string ErrnoText(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be |buffer|.
  return std::string(strerror_r(error_number, buffer, sizeof buffer));
}

}  // namespace

Status::Status(ErrorKind kind, int error_number, std::string text,
               bool has_path, std::string_view path)
    : kind_(kind),
      error_number_(error_number),
      has_path_(has_path),
      text_(std::move(text)),
      path_(path) {}

Status Status::OSError(int error_number, std::string_view path) {
  return Status(ErrorKind::kOSError, error_number, ErrnoText(error_number),
                true, path);
}

Status Status::IOError(int error_number, std::string_view path) {
  return Status(ErrorKind::kIOError, error_number, ErrnoText(error_number),
                true, path);
}

Status Status::IOErrorNoPath(int error_number) {
  return Status(ErrorKind::kIOError, error_number, ErrnoText(error_number),
                false, {});
}

Status Status::EndOfInput() {
  return Status(ErrorKind::kEOFError, 0, "EOF when reading a line", false, {});
}

Status Status::Interrupted() {
  return Status(ErrorKind::kKeyboardInterrupt, 0, "", false, {});
}

Status Status::TypeError(std::string_view message) {
  return Status(ErrorKind::kTypeError, 0, std::string(message), false, {});
}

Status Status::MemoryError() {
  return Status(ErrorKind::kMemoryError, 0, "", false, {});
}

std::string Status::Message() const {
  // An errno of 0 marks a fixed text, returned as it is; for Interrupted that is the empty string.
  if (error_number_ == 0) return text_;
  // EnvironmentError.__str__: "[Errno %s] %s: %s" with the repr of the
  // filename, or "[Errno %s] %s" without one.
  std::string out = "[Errno " + std::to_string(error_number_) + "] " + text_;
  // The flag decides, not an empty path: OSError(2, "") still ends in a colon and a pair of
  // quotes.
  if (has_path_) {
    out += ": ";
    out += HostRepr(path_);
  }
  return out;
}

std::string Status::ToString() const {
  if (ok()) return "OK";
  std::string out = ErrorKindName(kind_);
  std::string message = Message();
  // Without this test a failure with no message would end in a dangling colon.
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  return out;
}

const char* ErrorKindName(ErrorKind kind) {
  // There is no default label, so a compiler can warn about an enumerator left out; the return
  // after the switch serves values outside the enumeration.
  switch (kind) {
    case ErrorKind::kOk:
      return "OK";
    case ErrorKind::kOSError:
      return "OSError";
    case ErrorKind::kIOError:
      return "IOError";
    case ErrorKind::kEOFError:
      return "EOFError";
    case ErrorKind::kKeyboardInterrupt:
      return "KeyboardInterrupt";
    case ErrorKind::kTypeError:
      return "TypeError";
    case ErrorKind::kMemoryError:
      return "MemoryError";
  }
  return "Error";
}

std::string HostRepr(std::string_view bytes) {
  // Same choice of quote as the host's string_repr.
  char quote = '\'';
  // A lone apostrophe, as in it's, switches to double quotes and needs no escape. Text with both
  // kinds keeps single quotes, and the loop escapes the apostrophes.
  if (bytes.find('\'') != std::string_view::npos &&
      bytes.find('"') == std::string_view::npos) {
    quote = '"';
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() + 2);
  out += quote;
  // Unsigned matters here: as a signed char, 0xff would be -1, pass for a control byte and index
  // kHex out of range.
  for (unsigned char c : bytes) {
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < ' ' || c >= 0x7f) {
      out += "\\x";
      // The high four bits come first: byte 0x1b gives 1, then b.
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

}  // namespace zemb

// Status: the outcome of a host service call, as a cheap value.
//
// A failure carries what the interpreter would report for it: the kind of
// exception (named after the host's exception class), the errno, and the path
// the failing call was given. The native program prints it as the last line
// of a traceback would read ("OSError: [Errno 20] Not a directory: '/etc/x'");
// the extension module turns the same facts into the host's own exception.

#ifndef ZEMB_SYSTEM_STATUS_H_
#define ZEMB_SYSTEM_STATUS_H_

#include <string>
#include <string_view>

namespace zemb {

// Named after the host exception class that stands for each failure.
enum class ErrorKind {
  kOk,
  kOSError,            // listing a directory, status of a path
  kIOError,            // opening or reading a file, writing the console
  kEOFError,           // end of input while a line was expected
  kKeyboardInterrupt,  // SIGINT while counting or waiting for input
  kTypeError,          // a path the operating system cannot take (NUL byte)
  kMemoryError,
};

// Copyable and movable: an OK status holds two empty strings and allocates
// nothing, so passing it around on the hot path costs a few words.
class [[nodiscard]] Status final {
 public:
  Status() = default;  // OK

  // errno-carrying failures. |path| is kept byte for byte.
  static Status OSError(int error_number, std::string_view path);
  static Status IOError(int error_number, std::string_view path);
  // An IOError that names no file, as a failed read or write reports it.
  static Status IOErrorNoPath(int error_number);
  // Failures described by a fixed text.
  static Status EndOfInput();  // "EOF when reading a line"
  static Status Interrupted();
  static Status TypeError(std::string_view message);
  static Status MemoryError();

  bool ok() const { return kind_ == ErrorKind::kOk; }
  ErrorKind kind() const { return kind_; }
  // 0 for failures that carry no errno.
  int error_number() const { return error_number_; }
  bool has_path() const { return has_path_; }
  const std::string& path() const { return path_; }
  // The strerror() text for errno failures, the fixed text otherwise.
  const std::string& text() const { return text_; }

  // The exception's message as the host's str() of it gives it:
  // "[Errno 13] Permission denied: 'a/b'", "EOF when reading a line", "".
  std::string Message() const;
  // "OSError: [Errno 20] Not a directory: '/etc/passwd'", or just
  // "KeyboardInterrupt" for a failure without a message. "OK" when ok().
  std::string ToString() const;

 private:
  Status(ErrorKind kind, int error_number, std::string text, bool has_path,
         std::string_view path);

  ErrorKind kind_ = ErrorKind::kOk;
  int error_number_ = 0;
  bool has_path_ = false;
  std::string text_;
  std::string path_;
};

// The host's class name for |kind| ("OSError", "IOError", ...).
const char* ErrorKindName(ErrorKind kind);

// The host's repr() of a byte string: single quotes unless the text holds a
// single quote and no double quote; backslash, the quote, \t \n \r escaped;
// other bytes below 0x20 or from 0x7f up as \xNN.
std::string HostRepr(std::string_view bytes);

}  // namespace zemb

#endif  // ZEMB_SYSTEM_STATUS_H_

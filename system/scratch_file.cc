/*
 * Collects appended bytes in memory and moves them to a temporary file in blocks, while reads may
 * start at any offset of what was appended. The data is one sequence in two parts: the file holds
 * the first written_ bytes and buffer_ holds what follows, so a read picks its source by comparing
 * its offset with written_. Open must come first, since it sets the descriptor and empties both
 * parts.
 */
#include "system/scratch_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zemb {
namespace {

// Large enough that writing costs one call per few thousand records.
constexpr std::size_t kBufferBytes = 256 << 10;

}  // namespace

Status ScratchFile::Open() {
  const char* tmpdir = ::getenv("TMPDIR");
  folder_ = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  int fd = -1;
#ifdef O_TMPFILE
  do {
    fd = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
#endif
  if (fd < 0) {
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string name = folder_ + "/zemb-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Status::OSError(errno, folder_);
    ::unlink(name.c_str());
  }
  // Closes the descriptor of an earlier Open, if there was one; the resets below make the new file
  // start empty.
  fd_ = UniqueFd(fd);
  buffer_.clear();
  buffer_.reserve(kBufferBytes);
  written_ = 0;
  return Status();
}

Status ScratchFile::Append(std::string_view data) {
  // Flushing first keeps the order: with 200 KiB buffered, 100 KiB more would pass the limit, so
  // the 200 go out and the 100 start a new buffer.
  if (buffer_.size() + data.size() > kBufferBytes) {
    if (Status s = FlushBuffer(); !s.ok()) return s;
  }
  buffer_.append(data);
  return Status();
}

Status ScratchFile::FlushBuffer() {
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    ssize_t n = ::pwrite(fd_.get(), rest.data(), rest.size(),
                         static_cast<off_t>(written_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::IOError(errno, folder_);
    }
    // pwrite may take fewer bytes than asked, so the rest and the file offset advance together.
    rest.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  buffer_.clear();
  return Status();
}

Status ScratchFile::ReadAt(std::uint64_t offset, std::size_t size,
                           std::string* out) {
  out->clear();
  if (offset >= written_ && !buffer_.empty()) {
    // Still in the buffer: nothing to read from the file.
    const std::uint64_t in_buffer = offset - written_;
    if (in_buffer < buffer_.size()) {
      // assign stops at the buffer's end, so size may exceed what is left.
      out->assign(buffer_, static_cast<std::size_t>(in_buffer), size);
    }
    return Status();
  }
  // The range starts in the file but may run on into the buffer; once that is written, one pread
  // loop covers both.
  if (!buffer_.empty()) {
    if (Status s = FlushBuffer(); !s.ok()) return s;
  }
  out->resize(size);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd_.get(), out->data() + got, size - got,
                        static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::IOError(errno, folder_);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out->resize(got);
  return Status();
}

}  // namespace zemb

// A file system that tells the progress line how a large file's read goes,
// so that the line moves while one big file takes minutes, instead of
// standing still until the file is done.

#ifndef ZEMB_APP_READ_WATCH_H_
#define ZEMB_APP_READ_WATCH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "system/file_system.h"
#include "system/forwarding_file_system.h"

namespace zemb {

// Told of the reads of large files, from any walking thread at once.
class ReadListener {
 public:
  virtual ~ReadListener() = default;
  // |delta| more bytes of the file |path| were read (negative: that many
  // are taken back, when the file is closed and its count is about to be
  // told as a whole). Must be cheap and thread-safe.
  virtual void BytesRead(std::string_view path, std::int64_t delta) = 0;
};

// Everything as |base| does it; the reads of each file are also told to
// |listener| once that file has given kLargeBytes, and every block after.
// Small files cost no more than the extra call. Thread-safe as |base|.
class ReadWatch final : public ForwardingFileSystem {
 public:
  // A file becomes worth telling about past this many bytes read.
  static constexpr std::int64_t kLargeBytes = 4 << 20;

  ReadWatch(FileSystem& base, ReadListener& listener)
      : ForwardingFileSystem(base), listener_(listener) {}

  Status OpenForRead(const std::string& path,
                     std::unique_ptr<ReadableFile>* file) override;
  Status OpenDirectory(const std::string& path, std::vector<DirEntry>* entries,
                       std::unique_ptr<DirectoryHandle>* directory) override;

 private:
  class File;
  class Handle;

  ReadListener& listener_;
};

}  // namespace zemb

#endif  // ZEMB_APP_READ_WATCH_H_

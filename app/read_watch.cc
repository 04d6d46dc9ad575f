/*
 * Wraps each file that a base file system opens in a counter, which tells a listener about reads
 * once the file proves large. Files are reached in two ways, opened directly by path or through a
 * directory handle; that handle is wrapped too and wraps its subdirectories in turn, so the
 * counting reaches any depth of a walk. The wrappers keep only a reference to the listener, which
 * must therefore outlive every file and handle.
 */
#include "app/read_watch.h"

#include <atomic>

namespace zemb {

// One open file: counts its own reads, and tells them once there are many.
// A large file may be read by several workers at once (ReadAt), so the
// count is atomic; a small file's reads touch only this object.
class ReadWatch::File final : public ReadableFile {
 public:
  // |path| must outlive the file, as DirectoryHandle::OpenEntryForRead
  // asks of its caller; |owned| may hold it.
  File(std::unique_ptr<ReadableFile> inner, std::string_view path,
       ReadListener& listener, std::string owned = {})
      : inner_(std::move(inner)),
        owned_(std::move(owned)),
        path_(owned_.empty() ? path : owned_),
        listener_(listener) {}
  // Still uses the path and the listener, so both must be valid until the file is destroyed. A
  // file that stayed below kLargeBytes has told nothing and takes nothing back.
  ~File() override {
    const std::int64_t told = told_.load(std::memory_order_relaxed);
    if (told > 0) listener_.BytesRead(path_, -told);
  }

  Status Read(char* buffer, std::size_t capacity, std::size_t* got) override {
    Status s = inner_->Read(buffer, capacity, got);
    // Counts what was delivered, not |capacity|; after a failure *got is not looked at.
    if (s.ok()) Count(static_cast<std::int64_t>(*got));
    return s;
  }
  Status ReadAt(char* buffer, std::size_t capacity, std::int64_t offset,
                std::size_t* got) override {
    Status s = inner_->ReadAt(buffer, capacity, offset, got);
    if (s.ok()) Count(static_cast<std::int64_t>(*got));
    return s;
  }
  Status Stat(FileStatus* status) override { return inner_->Stat(status); }

 private:
  // With a single reader and reads of 3, 2 and 1 MiB, the first is silent, the second tells 5 MiB
  // and the third 1 MiB.
  void Count(std::int64_t bytes) {
    if (bytes == 0) return;
    // fetch_add returns the count before this read, so |bytes| is added again to get the total
    // including it.
    const std::int64_t read =
        read_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (read < kLargeBytes) return;
    // What has not been told yet: all of it at the first crossing.
    const std::int64_t told = told_.exchange(read, std::memory_order_relaxed);
    if (read > told) listener_.BytesRead(path_, read - told);
  }

  std::unique_ptr<ReadableFile> inner_;
  // Must stay declared before |path_|, which may be a view of it and is initialized from it.
  const std::string owned_;
  const std::string_view path_;
  ReadListener& listener_;
  std::atomic<std::int64_t> read_{0};
  std::atomic<std::int64_t> told_{0};
};

class ReadWatch::Handle final : public DirectoryHandle {
 public:
  Handle(std::unique_ptr<DirectoryHandle> inner, ReadListener& listener)
      : inner_(std::move(inner)), listener_(listener) {}

  FileStatus StatEntry(const std::string& name,
                       const std::string& path) override {
    return inner_->StatEntry(name, path);
  }
  Status OpenEntryForRead(const std::string& name, const std::string& path,
                          std::unique_ptr<ReadableFile>* file) override {
    std::unique_ptr<ReadableFile> inner;
    Status s = inner_->OpenEntryForRead(name, path, &inner);
    // On failure *file is left as the caller had it.
    if (!s.ok()) return s;
    *file = std::make_unique<File>(std::move(inner), path, listener_);
    return Status();
  }
  Status OpenSubdirectory(const std::string& name, const std::string& path,
                          std::vector<DirEntry>* entries,
                          std::unique_ptr<DirectoryHandle>* directory) override {
    std::unique_ptr<DirectoryHandle> sub;
    Status s = inner_->OpenSubdirectory(name, path, entries, &sub);
    if (!s.ok()) return s;
    *directory = std::make_unique<Handle>(std::move(sub), listener_);
    return Status();
  }

 private:
  std::unique_ptr<DirectoryHandle> inner_;
  ReadListener& listener_;
};

// The path is passed twice: the second becomes the file's own copy, so here the caller's string
// need not outlive the file.
Status ReadWatch::OpenForRead(const std::string& path,
                              std::unique_ptr<ReadableFile>* file) {
  std::unique_ptr<ReadableFile> inner;
  Status s = base().OpenForRead(path, &inner);
  if (!s.ok()) return s;
  *file = std::make_unique<File>(std::move(inner), path, listener_, path);
  return Status();
}

Status ReadWatch::OpenDirectory(const std::string& path,
                                std::vector<DirEntry>* entries,
                                std::unique_ptr<DirectoryHandle>* directory) {
  std::unique_ptr<DirectoryHandle> inner;
  Status s = base().OpenDirectory(path, entries, &inner);
  if (!s.ok()) return s;
  *directory = std::make_unique<Handle>(std::move(inner), listener_);
  return Status();
}

}  // namespace zemb

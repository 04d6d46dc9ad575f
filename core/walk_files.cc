// Counting a regular file, and sharing a big one among the workers in
// chunks.

#include "core/walk_engine.h"

namespace zemb {
namespace walk_internal {

void Engine::CountRegular(Item& item, const std::string& name,
                          const std::string& path, bool status_taken,
                          DirectoryHandle& directory, ReadBuffer& buffer,
                          std::unique_ptr<ReadableFile>& file) {
  Status s;
  try {
    s = directory.OpenEntryForRead(name, path, &file);
  } catch (...) {
    PublishNoMemory(item);
    return;
  }
  // Closed on every way out that does not close it itself.
  struct CloseOnReturn {
    std::unique_ptr<ReadableFile>& file;
    ~CloseOnReturn() {
      if (file != nullptr) file->Close();
    }
  } close_on_return{file};
  if (!s.ok()) {
    // The listing said "regular file" but no status was taken. Take it
    // now: where it cannot be had (the file went after the listing, or the
    // directory may be read but not searched) the file counts 0, as a walk
    // that asks for the status first finds.
    if (!status_taken &&
        directory.StatEntry(name, path).type != FileType::kRegular) {
      ItemDone(item);
      return;
    }
    PublishError(item, std::move(s));
    return;
  }
  ContentScanner* scanner = nullptr;
  if (options_.scanner != nullptr) {
    try {
      scanner = &buffers_.Scanner(*options_.scanner);
      scanner->Begin(path);
    } catch (...) {
      PublishNoMemory(item);
      return;
    }
  }
  // A scanner of a prefix is done once it has seen that much: from there
  // on the file is read (or shared in chunks) as without one.
  const std::size_t prefix =
      scanner != nullptr ? options_.scanner->prefix_bytes() : 0;
  ContentFacts facts;
  LineCounter counter;
  std::int64_t offset = 0;
  FileStatus st;
  Status stat;
  bool have_status = false;  // |st| is of the file as it ends
  bool checked = false;      // the file has been looked at after a read
  bool skipped = false;      // the scanner wants no more of it
  for (;;) {
    std::size_t got = 0;
    s = file->Read(buffer.data(), buffer.size(), &got);
    if (!s.ok() || got == 0) break;
    counter.Add(buffer.data(), got);
    offset += static_cast<std::int64_t>(got);
    if (scanner != nullptr) {
      if (!scanner->Feed(buffer.data(), got)) {
        skipped = true;
        break;
      }
      if (prefix > 0 && static_cast<std::size_t>(offset) >= prefix) {
        facts = scanner->Finish();
        scanner = nullptr;
      }
    }
    if (Cancelled() || ConsumerInterrupted()) return;
    const bool short_read = got < buffer.size();
    // Where a short read cannot end the file, only a read of 0 will.
    if (checked && (!short_read || !st.short_read_is_end)) continue;
    // After the first block, and after a short one: the size query that is
    // due anyway. A device put in the file's place since the listing stops
    // here, as a pipe does: a read of /dev/zero would never end.
    stat = file->Stat(&st);
    if (!stat.ok() || st.type != FileType::kRegular) {
      have_status = true;
      break;
    }
    // A short read ends the file only where the file system says so and
    // the size agrees; anywhere else (/proc, whose files say 0 bytes and
    // hand out a page a read) the file ends at the read that returns 0.
    if (short_read && st.short_read_is_end && st.size <= offset) {
      have_status = true;
      break;
    }
    if (!checked && !short_read && options_.chunk_threshold > 0 &&
        st.size >= options_.chunk_threshold && scanner == nullptr) {
      // A full first block of a large file: it is shared among the workers.
      item.facts = facts;
      if (StartChunks(item, path, counter, offset, st.size,
                      buffer.data()[got - 1] == '\n')) {
        return;
      }
    }
    checked = true;
  }
  if (!have_status) stat = file->Stat(&st);
  file->Close();  // closed before the slot is published
  if (stat.ok() && st.type != FileType::kRegular) {
    // A pipe or device put in the file's place after the listing.
    ItemDone(item);
    return;
  }
  if (!s.ok() || !stat.ok()) {
    PublishError(item, !s.ok() ? std::move(s) : std::move(stat));
    return;
  }
  item.kind = ItemKind::kFile;
  item.lines = counter.lines();
  item.bytes = st.size;
  if (scanner != nullptr) facts = scanner->Finish();
  if (options_.scanner != nullptr) {
    item.facts = facts;
    if (skipped || item.facts.skip) {
      item.facts.skip = true;
      item.lines = 0;
    }
  }
  ItemDone(item);
}

bool Engine::StartChunks(Item& item, const std::string& path,
                         const LineCounter& counter, std::int64_t offset,
                         std::int64_t size, bool last_is_lf) {
  // Owned by the chunks: the last one to end frees it (ChunkDone).
  std::unique_ptr<ChunkedFile> owned;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  try {
    owned = std::make_unique<ChunkedFile>();
    owned->path = path;
    for (std::int64_t b = offset; b < size; b += options_.chunk_bytes) {
      ranges.emplace_back(b, std::min(size, b + options_.chunk_bytes));
    }
  } catch (...) {
    return false;  // read on alone
  }
  ChunkedFile* chunked = owned.release();
  chunked->item = &item;
  chunked->lf_count =
      static_cast<std::uint64_t>(counter.lines()) - (last_is_lf ? 0 : 1);
  chunked->end_reached = offset;
  chunked->last_byte_is_lf = last_is_lf;
  if (ranges.empty()) ranges.emplace_back(offset, offset);
  ranges.back().second = -1;  // the last chunk reads to the end
  chunked->remaining = static_cast<int>(ranges.size());
  // From here on the chunks own the item: one that cannot be spawned is
  // done at once, with the failure.
  for (const auto& [b, e] : ranges) {
    WalkTask task;
    task.run = &ChunkJob;
    task.context = this;
    task.object = chunked;
    task.begin = b;
    task.end = e;
    if (!pool_->TryPush(task)) {
      ChunkDone(*chunked, b, b, '\n', 0, Status::MemoryError());
    }
  }
  return true;
}

void Engine::CountChunk(ChunkedFile* file, std::int64_t begin,
                        std::int64_t end) {
  std::uint64_t lf = 0;
  std::int64_t offset = begin;
  char last = '\n';
  Status s;
  if (!Cancelled()) {
    try {
      ReadBuffer& buffer = buffers_.Get();
      // Each chunk opens the file itself: with private descriptor tables, a
      // descriptor opened on one worker means nothing on another.
      std::unique_ptr<ReadableFile> handle;
      s = fs_.OpenForRead(file->path, &handle);
      if (s.ok()) {
        // The path may lead to a pipe or device by now, whose reads could
        // wait or never end (/dev/zero): such a chunk reads nothing, and
        // the file counts 0 (FinishChunked).
        FileStatus st;
        s = handle->Stat(&st);
        if (s.ok() && st.type != FileType::kRegular) handle.reset();
      }
      while (s.ok() && handle && (end < 0 || offset < end) && !Cancelled()) {
        std::size_t want = buffer.size();
        if (end >= 0) want = std::min<std::size_t>(want, static_cast<std::size_t>(end - offset));
        std::size_t got = 0;
        s = handle->ReadAt(buffer.data(), want, offset, &got);
        if (!s.ok() || got == 0) break;
        lf += CountLf(buffer.data(), got);
        last = buffer.data()[got - 1];
        offset += static_cast<std::int64_t>(got);
      }
    } catch (...) {
      s = Status::MemoryError();
    }
  }
  ChunkDone(*file, begin, offset, last, lf, std::move(s));
}

void Engine::ChunkDone(ChunkedFile& file, std::int64_t begin,
                       std::int64_t offset, char last, std::uint64_t lf,
                       Status s) {
  file.lf_count.fetch_add(lf, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(file.mutex);
    if (!s.ok() && (file.error_offset < 0 || begin < file.error_offset)) {
      file.error_offset = begin;
      file.error = std::move(s);
    }
    if (offset > begin && offset > file.end_reached) {
      file.end_reached = offset;
      file.last_byte_is_lf = last == '\n';
    }
  }
  if (file.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    FinishChunked(file);
    delete &file;
  }
}

void Engine::FinishChunked(ChunkedFile& file) {
  if (Cancelled()) return;
  Item& item = *file.item;
  Status s = std::move(file.error);
  FileStatus st;
  if (s.ok()) {
    try {
      std::unique_ptr<ReadableFile> handle;
      s = fs_.OpenForRead(file.path, &handle);
      if (s.ok()) s = handle->Stat(&st);
    } catch (...) {
      s = Status::MemoryError();
    }
  }
  if (s.ok() && st.type != FileType::kRegular) {
    // A pipe or device put in the file's place while it was counted.
    ItemDone(item);
    return;
  }
  if (!s.ok()) {
    PublishError(item, std::move(s));
    return;
  }
  item.kind = ItemKind::kFile;
  item.lines = static_cast<std::int64_t>(file.lf_count.load()) +
               (file.last_byte_is_lf ? 0 : 1);
  item.bytes = st.size;
  ItemDone(item);
}

}  // namespace walk_internal
}  // namespace zemb

#include "frontend/file_list.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace zemb {
namespace {

// A record: the path's length (4 bytes), lines and bytes (8 each), in the
// machine's own byte order (the file lives as long as the process), then
// the path.
constexpr std::size_t kHeaderBytes = 4 + 8 + 8;
// How much of the file is read at once in walk order.
constexpr std::size_t kReadBytes = 1 << 20;

void DecodeHeader(const char* p, std::uint32_t* length, CountedFile* file) {
  std::memcpy(length, p, 4);
  std::memcpy(&file->lines, p + 4, 8);
  std::memcpy(&file->bytes, p + 12, 8);
}

}  // namespace

Status FileList::Add(std::string_view path, std::int64_t lines,
                     std::int64_t bytes) {
  if (!file_.is_open()) {
    if (Status s = file_.Open(); !s.ok()) return s;
  }
  char header[kHeaderBytes];
  const auto length = static_cast<std::uint32_t>(path.size());
  std::memcpy(header, &length, 4);
  std::memcpy(header + 4, &lines, 8);
  std::memcpy(header + 12, &bytes, 8);
  if (Status s = file_.Append(std::string_view(header, kHeaderBytes));
      !s.ok()) {
    return s;
  }
  return file_.Append(path);
}

Status FileList::ForEachInWalkOrder(
    std::uint64_t begin, std::uint64_t end,
    const std::function<Status(std::uint64_t, const CountedFile&)>& each) {
  std::string block;
  std::string chunk;
  std::size_t pos = 0;      // in |block|
  std::uint64_t at = begin;  // the file offset of block[pos]
  std::uint64_t read_to = begin;
  CountedFile file;
  while (at < end) {
    // Enough in |block| for the next header, and then for its path.
    auto need = [&](std::size_t bytes) -> Status {
      while (block.size() - pos < bytes && read_to < end) {
        block.erase(0, pos);
        pos = 0;
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(kReadBytes, end - read_to));
        if (Status s = file_.ReadAt(read_to, want, &chunk); !s.ok()) return s;
        if (chunk.empty()) break;
        block.append(chunk);
        read_to += chunk.size();
      }
      if (block.size() - pos < bytes) return Status::IOErrorNoPath(EIO);
      return Status();
    };
    if (Status s = need(kHeaderBytes); !s.ok()) return s;
    std::uint32_t length = 0;
    DecodeHeader(block.data() + pos, &length, &file);
    if (Status s = need(kHeaderBytes + length); !s.ok()) return s;
    file.path.assign(block, pos + kHeaderBytes, length);
    if (Status s = each(at, file); !s.ok()) return s;
    pos += kHeaderBytes + length;
    at += kHeaderBytes + length;
  }
  return Status();
}

Status FileList::ForEach(
    std::uint64_t begin, std::uint64_t end, SortOrder order,
    const std::function<Status(const CountedFile&)>& each) {
  if (order.key != SortKey::kLines && order.key != SortKey::kBytes &&
      !order.reverse) {
    return ForEachInWalkOrder(
        begin, end,
        [&](std::uint64_t, const CountedFile& file) { return each(file); });
  }
  // What each file sorts by and where it is: 16 bytes a file.
  struct Place {
    std::int64_t value;
    std::uint64_t offset;
  };
  std::vector<Place> places;
  if (Status s = ForEachInWalkOrder(
          begin, end,
          [&](std::uint64_t offset, const CountedFile& file) {
            places.push_back(
                {FileSortValue(order.key, file.lines, file.bytes), offset});
            return Status();
          });
      !s.ok()) {
    return s;
  }
  // Largest first; ties in walk order.
  std::stable_sort(places.begin(), places.end(),
                   [](const Place& a, const Place& b) { return a.value > b.value; });
  if (order.reverse) std::reverse(places.begin(), places.end());
  std::string record;
  CountedFile file;
  for (const Place& place : places) {
    if (Status s = file_.ReadAt(place.offset, kHeaderBytes, &record); !s.ok()) {
      return s;
    }
    if (record.size() < kHeaderBytes) return Status::IOErrorNoPath(EIO);
    std::uint32_t length = 0;
    DecodeHeader(record.data(), &length, &file);
    if (Status s = file_.ReadAt(place.offset + kHeaderBytes, length, &file.path);
        !s.ok()) {
      return s;
    }
    if (file.path.size() != length) return Status::IOErrorNoPath(EIO);
    if (Status s = each(file); !s.ok()) return s;
  }
  return Status();
}

}  // namespace zemb

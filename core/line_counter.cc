/*
 * Reads a file block by block through one reusable buffer, carrying the LF count and the last
 * byte's state across blocks, so a line split between two reads counts once.
 */
#include "core/line_counter.h"

#include <cstdlib>
#include <new>

#include "core/count_lf.h"

namespace zemb {

void LineCounter::Add(const char* data, std::size_t size) {
  // An empty piece has no last byte to look at and must leave the flag of the piece before it.
  if (size == 0) return;
  lf_count_ += CountLf(data, size);
  open_fragment_ = data[size - 1] != '\n';
}

void ReadBuffer::Free::operator()(char* p) const { std::free(p); }

ReadBuffer::ReadBuffer(char* data, std::size_t size)
    : data_(data), size_(size) {}

ReadBuffer ReadBuffer::Over(char* data, std::size_t size) {
  return ReadBuffer(data, size);
}

ReadBuffer::ReadBuffer(std::size_t size) : size_(size) {
  // aligned_alloc wants a multiple of the alignment.
  std::size_t rounded = (size + 31) / 32 * 32;
  owned_.reset(static_cast<char*>(std::aligned_alloc(32, rounded)));
  if (!owned_) throw std::bad_alloc();
  data_ = owned_.get();
}

Status CountLines(ReadableFile& file, ReadBuffer& buffer, std::int64_t* lines,
                  bool (*poll)(void*), void* poll_arg, ContentScanner* scanner,
                  std::size_t scan_prefix) {
  LineCounter counter;
  std::size_t fed = 0;
  for (;;) {
    std::size_t got = 0;
    if (Status s = file.Read(buffer.data(), buffer.size(), &got); !s.ok()) {
      return s;
    }
    if (got == 0) break;
    counter.Add(buffer.data(), got);
    if (poll != nullptr && poll(poll_arg)) return Status::Interrupted();
    if (scanner != nullptr) {
      // The refused block is already counted, so *lines still gets a total, with an OK status.
      if (!scanner->Feed(buffer.data(), got)) break;
      fed += got;
      // Clears only the local pointer; with full 100-byte blocks and a prefix of 150, the second
      // block is fed whole, the third only counted.
      if (scan_prefix > 0 && fed >= scan_prefix) scanner = nullptr;
    }
  }
  *lines = counter.lines();
  return Status();
}

}  // namespace zemb

// Line counting over arbitrary bytes cut at arbitrary block boundaries.
//
// Properties:
//  - both LF kernels (portable and AVX2) give the number of LF bytes at
//    every start offset and length, whatever the alignment;
//  - LineCounter fed the bytes in pieces gives the count of the whole in
//    one block, which is the LF count plus one for a final fragment;
//  - CountLines over a file that hands out pieces of any size smaller than
//    asked, through a read buffer of any size, gives that same count.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/count_lf.h"
#include "core/line_counter.h"
#include "fuzz/check.h"

namespace {

std::uint64_t NaiveLf(const char* data, std::size_t size) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < size; ++i) n += data[i] == '\n';
  return n;
}

// Hands out |content| in the piece sizes given, each cut to the capacity.
class PieceFile final : public zemb::ReadableFile {
 public:
  PieceFile(const std::vector<char>& content,
            const std::vector<std::size_t>& pieces)
      : content_(content), pieces_(pieces) {}

  zemb::Status Read(char* buffer, std::size_t capacity,
                    std::size_t* got) override {
    std::size_t want = capacity;
    // A piece of 0 would read as the end of the file.
    if (next_piece_ < pieces_.size()) {
      want = std::min(want, std::max<std::size_t>(1, pieces_[next_piece_++]));
    }
    want = std::min(want, content_.size() - offset_);
    if (want > 0) std::memcpy(buffer, content_.data() + offset_, want);
    offset_ += want;
    *got = want;
    return zemb::Status();
  }
  zemb::Status ReadAt(char*, std::size_t, std::int64_t,
                      std::size_t* got) override {
    *got = 0;
    return zemb::Status();
  }
  zemb::Status Stat(zemb::FileStatus* status) override {
    status->type = zemb::FileType::kRegular;
    status->size = static_cast<std::int64_t>(content_.size());
    return zemb::Status();
  }

 private:
  const std::vector<char>& content_;
  const std::vector<std::size_t>& pieces_;
  std::size_t offset_ = 0;
  std::size_t next_piece_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t buffer_size = in.ConsumeIntegralInRange<std::size_t>(1, 700);
  const std::size_t length =
      in.ConsumeIntegralInRange<std::size_t>(0, in.remaining_bytes());
  // Exactly sized, so ASan sees any read past the end.
  const std::vector<char> content = in.ConsumeBytes<char>(length);
  std::vector<std::size_t> pieces;
  while (in.remaining_bytes() > 0) {
    pieces.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 300));
  }

  const char* bytes = content.data();
  const std::size_t n = content.size();
  const std::uint64_t lf = NaiveLf(bytes, n);
  const std::int64_t expected =
      static_cast<std::int64_t>(lf) + (n > 0 && bytes[n - 1] != '\n' ? 1 : 0);

  // Kernels at every misalignment of the start and the end.
  for (std::size_t skip = 0; skip < std::min<std::size_t>(n, 40); ++skip) {
    for (std::size_t cut : {std::size_t{0}, skip % 7, n - skip}) {
      if (cut > n - skip) continue;
      const std::size_t len = n - skip - cut;
      const std::uint64_t want = NaiveLf(bytes + skip, len);
      // Copied to a block of its own, so nothing beyond it is readable.
      std::unique_ptr<char[]> exact(new char[len == 0 ? 1 : len]);
      if (len > 0) std::memcpy(exact.get(), bytes + skip, len);
      ZEMB_FUZZ_CHECK(zemb::CountLfPortable(exact.get(), len) == want);
      if (zemb::CpuHasAvx2()) {
        ZEMB_FUZZ_CHECK(zemb::CountLfAvx2(exact.get(), len) == want);
      }
      ZEMB_FUZZ_CHECK(zemb::CountLf(exact.get(), len) == want);
    }
  }

  zemb::LineCounter whole;
  whole.Add(bytes, n);
  ZEMB_FUZZ_CHECK(whole.lines() == expected);

  zemb::LineCounter split;
  std::size_t offset = 0;
  for (std::size_t piece : pieces) {
    const std::size_t take = std::min(piece, n - offset);
    split.Add(bytes + offset, take);
    offset += take;
  }
  split.Add(bytes + offset, n - offset);
  ZEMB_FUZZ_CHECK(split.lines() == expected);

  PieceFile file(content, pieces);
  zemb::ReadBuffer buffer(buffer_size);
  std::int64_t lines = -1;
  ZEMB_FUZZ_CHECK(zemb::CountLines(file, buffer, &lines).ok());
  ZEMB_FUZZ_CHECK(lines == expected);
  return 0;
}

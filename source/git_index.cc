#include "source/git_index.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "source/sha1.h"

namespace zemb::native_git {
namespace {

IndexRead Decline(std::string* why, std::string reason) {
  *why = std::move(reason);
  return IndexRead::kDeclined;
}
IndexRead Damaged(std::string* why, std::string reason) {
  *why = std::move(reason);
  return IndexRead::kDamaged;
}

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// --- Paths of entries --------------------------------------------------

// libgit2 refuses an index holding a path that could reach into a `.git`
// directory on some file system: ".git" in any case, its Windows short
// name "GIT~1", ".git" with trailing dots or blanks or an alternate data
// stream, the same spelled with characters that HFS+ ignores, and for a
// link, the same for ".gitmodules". Every such path is refused here too,
// and a few harmless ones with them (".git.old"): libgit2 has the last word.
bool ComponentIsPlain(std::string_view component, bool link) {
  if (component.empty() || component == "." || component == "..") {
    return false;
  }
  std::string folded;  // its ASCII characters, lowercase
  bool non_ascii = false;
  for (char c : component) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      non_ascii = true;
    } else {
      folded.push_back(AsciiLower(c));
    }
  }
  if (folded.compare(0, 4, "git~") == 0) return false;
  if (link && component.find('~') != std::string_view::npos) return false;
  if (folded.compare(0, 4, ".git") == 0) {
    if (folded.size() == 4 || link || non_ascii) return false;
    char next = folded[4];
    if (next == ' ' || next == '.' || next == ':' || next == '\\') {
      return false;
    }
  }
  return true;
}

bool PathIsPlain(std::string_view path, bool link) {
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    if (!ComponentIsPlain(path.substr(start, slash - start), link)) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// --- The file's layout ---------------------------------------------------

std::uint32_t Be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
         std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}
std::uint16_t Be16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint64_t Be64(const unsigned char* p) {
  return std::uint64_t{Be32(p)} << 32 | Be32(p + 4);
}

// "DIRC", version, entry count; the entries; extensions; the SHA-1 of all
// before it. A repository of another hash says so in
// extensions.objectformat, which ConfigIsPlain declines.
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kChecksumSize = 20;
// ctime, mtime, dev, ino, mode, uid, gid, size (4 bytes each but the
// times 8), object name, flags.
constexpr std::size_t kEntryFixedSize = 62;
constexpr std::size_t kModeOffset = 24;
constexpr std::size_t kFlagsOffset = 60;
constexpr std::uint16_t kFlagExtended = 0x4000;
constexpr std::uint16_t kNameMask = 0x0fff;
// skip-worktree and intent-to-add; the rest is reserved.
constexpr std::uint16_t kExtendedFlagsKnown = 0x6000;
constexpr std::uint32_t kModeDirectory = 040000;  // a sparse index's

bool ModeIsTracked(std::uint32_t mode) {
  return mode == 0100644 || mode == 0100755 || mode == 0120000 ||
         mode == 0160000;
}

// One entry: where it lies, what it says.
struct Entry {
  std::uint32_t mode = 0;
  std::size_t name_length = 0;  // from the flags
  std::size_t name_at = 0;      // after the fixed part and extended flags
};

// The fixed part of the entry at |pos|. False when it does not fit before
// |end| or its flags are not read here (|*problem| then says so, else the
// entry is cut).
bool ReadEntryHead(std::string_view data, std::size_t end, std::size_t pos,
                   std::uint32_t version, Entry* entry, std::string* problem) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (end - pos < kEntryFixedSize) return false;
  entry->mode = Be32(bytes + pos + kModeOffset);
  const std::uint16_t flags = Be16(bytes + pos + kFlagsOffset);
  entry->name_length = flags & kNameMask;
  entry->name_at = pos + kEntryFixedSize;
  if ((flags & kFlagExtended) != 0) {
    if (version < 3) {
      *problem = "extended flags in an index of version 2";
      return false;
    }
    if (end - entry->name_at < 2) return false;
    if ((Be16(bytes + entry->name_at) & ~kExtendedFlagsKnown) != 0) {
      *problem = "reserved extended flags in the index";
      return false;
    }
    entry->name_at += 2;
  }
  return true;
}

// Versions 2 and 3: the path up to its NUL, NULs padding the entry to a
// multiple of 8 bytes (at least one). Sets *path and *next; false when the
// entry is cut.
bool ReadPathV2(std::string_view data, std::size_t end, std::size_t pos,
                const Entry& entry, std::string* path, std::size_t* next) {
  const void* nul =
      std::memchr(data.data() + entry.name_at, '\0', end - entry.name_at);
  if (nul == nullptr) return false;
  const auto name_end =
      static_cast<std::size_t>(static_cast<const char*>(nul) - data.data());
  path->assign(data.data() + entry.name_at, name_end - entry.name_at);
  const std::size_t entry_size =
      (name_end - pos + 8) & ~static_cast<std::size_t>(7);
  if (entry_size > end - pos) return false;
  *next = pos + entry_size;
  return true;
}

// Version 4: how many bytes to strip from the end of the path before, as
// an offset varint (each continuation adds one), then the rest of this path
// up to its NUL; no padding. *path holds the path before on entry. False
// when the entry is cut or its prefix length is impossible (*problem).
bool ReadPathV4(std::string_view data, std::size_t end, const Entry& entry,
                std::string* path, std::size_t* next, std::string* problem) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t at = entry.name_at;
  if (at >= end) return false;
  unsigned char c = bytes[at++];
  std::uint64_t strip = c & 0x7f;
  while ((c & 0x80) != 0) {
    if (at >= end || strip >= (std::uint64_t{1} << 56)) {
      *problem = "a bad prefix length in the index";
      return false;
    }
    c = bytes[at++];
    strip = ((strip + 1) << 7) | (c & 0x7f);
  }
  if (strip > path->size()) {
    *problem = "a bad prefix length in the index";
    return false;
  }
  const void* nul = std::memchr(data.data() + at, '\0', end - at);
  if (nul == nullptr) return false;
  const auto name_end =
      static_cast<std::size_t>(static_cast<const char*>(nul) - data.data());
  path->resize(path->size() - static_cast<std::size_t>(strip));
  path->append(data.data() + at, name_end - at);
  *next = name_end + 1;
  return true;
}

// An EWAH bitmap (Git's compressed bitmaps, as the split index's "link"
// extension holds two): 32-bit count of bits, 32-bit count of 64-bit words,
// the words, 32-bit position of the last run word. Each run word says, in
// its lowest bit, which bit a run of whole words repeats, in the next 32
// bits how many words the run has, and in the top 31 bits how many literal
// words follow it. Sets the positions of its one bits in |*bits|; false
// when it does not fit in |data| from |*pos| on (then moved past it).
bool ReadEwah(std::string_view data, std::size_t* pos,
              std::vector<bool>* bits) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() - *pos < 8) return false;
  const std::uint32_t bit_count = Be32(bytes + *pos);
  const std::uint32_t word_count = Be32(bytes + *pos + 4);
  *pos += 8;
  if ((data.size() - *pos) / 8 < word_count ||
      data.size() - *pos - std::size_t{word_count} * 8 < 4) {
    return false;
  }
  bits->assign(bit_count, false);
  std::size_t bit = 0;
  for (std::uint32_t w = 0; w < word_count;) {
    const std::uint64_t run = Be64(bytes + *pos + 8 * std::size_t{w++});
    const bool running = (run & 1) != 0;
    const std::uint64_t run_words = (run >> 1) & 0xffffffffu;
    const std::uint64_t literals = run >> 33;
    if (running) {
      for (std::uint64_t i = 0; i < run_words * 64 && bit < bit_count; ++i) {
        (*bits)[bit++] = true;
      }
    } else {
      bit = static_cast<std::size_t>(
          std::min<std::uint64_t>(bit_count, bit + run_words * 64));
    }
    for (std::uint64_t l = 0; l < literals; ++l) {
      if (w >= word_count) return false;
      const std::uint64_t literal = Be64(bytes + *pos + 8 * std::size_t{w++});
      for (int b = 0; b < 64 && bit < bit_count; ++b, ++bit) {
        if ((literal >> b) & 1) (*bits)[bit] = true;
      }
    }
  }
  *pos += std::size_t{word_count} * 8 + 4;
  return true;
}

// What the extensions say beyond the entries.
struct Extensions {
  bool split = false;        // "link": the entries are changes to another
  std::string shared_hash;   // the shared index's checksum, 20 bytes
  std::vector<bool> deleted;   // entries of the shared index taken out
  std::vector<bool> replaced;  // entries of the shared index changed here
  bool sparse = false;       // "sdir": directory entries are allowed
};

// Every entry of |data| to |visit| (path, mode, position), and what the
// extensions say. Entries with no path (a split index's replacements) and
// directory entries are handed over too; the caller decides.
IndexRead ParseAll(
    std::string_view data,
    const std::function<void(std::string_view, std::uint32_t, std::uint32_t)>&
        visit,
    Extensions* extensions, std::string* why) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() < kHeaderSize + kChecksumSize) {
    return Damaged(why, "the index is shorter than its header");
  }
  const std::size_t end = data.size() - kChecksumSize;
  static const char kZeros[kChecksumSize] = {};
  if (std::memcmp(data.data() + end, kZeros, kChecksumSize) != 0) {
    const Sha1Digest digest = Sha1(data.substr(0, end));
    if (std::memcmp(digest.data(), data.data() + end, kChecksumSize) != 0) {
      return Damaged(why, "the index's checksum does not match its content");
    }
  }
  if (data.compare(0, 4, "DIRC") != 0) {
    return Damaged(why, "the index does not start with DIRC");
  }
  const std::uint32_t version = Be32(bytes + 4);
  if (version < 2 || version > 4) {
    return Decline(why, "index version " + std::to_string(version));
  }
  const std::uint32_t count = Be32(bytes + 8);
  std::size_t pos = kHeaderSize;
  std::string path;  // in version 4 each path is told from the one before
  for (std::uint32_t i = 0; i < count; ++i) {
    Entry entry;
    std::string problem;
    std::size_t next = 0;
    const bool read =
        ReadEntryHead(data, end, pos, version, &entry, &problem) &&
        (version < 4 ? ReadPathV2(data, end, pos, entry, &path, &next)
                     : ReadPathV4(data, end, entry, &path, &next, &problem));
    if (!read) {
      if (!problem.empty()) return Decline(why, problem);
      return Damaged(why, "the index ends inside entry " + std::to_string(i));
    }
    pos = next;
    // The length in the flags, where it fits there, must be the path's.
    if (entry.name_length < kNameMask ? path.size() != entry.name_length
                                      : path.size() < kNameMask) {
      return Decline(why, "a path length in the index that does not match");
    }
    visit(path, entry.mode, i);
  }
  // Extensions: a signature, a size, the data; up to the checksum.
  while (pos < end) {
    if (end - pos < 8) {
      return Damaged(why, "bytes after the index entries that are no extension");
    }
    const std::uint32_t size = Be32(bytes + pos + 4);
    if (size > end - pos - 8) {
      return Damaged(why, "an index extension runs past the end");
    }
    const std::string_view signature = data.substr(pos, 4);
    const std::string_view body = data.substr(pos + 8, size);
    pos += 8 + size;
    // One whose signature starts with a capital letter ("TREE", "REUC",
    // "UNTR", "EOIE", ...) only makes work faster and may be skipped;
    // of the others, "link" (a split index) and "sdir" (a sparse one) are
    // read here.
    if (signature[0] >= 'A' && signature[0] <= 'Z') continue;
    if (signature == "sdir") {
      extensions->sparse = true;
      continue;
    }
    if (signature == "link") {
      std::size_t at = kChecksumSize;
      if (body.size() < kChecksumSize) {
        return Damaged(why, "a split index's link extension is cut");
      }
      extensions->split = true;
      extensions->shared_hash = std::string(body.substr(0, kChecksumSize));
      // Both bitmaps, or neither (an index that changes nothing).
      if (at < body.size() && (!ReadEwah(body, &at, &extensions->deleted) ||
                               !ReadEwah(body, &at, &extensions->replaced) ||
                               at != body.size())) {
        return Damaged(why, "a split index's link extension does not fit");
      }
      continue;
    }
    return Decline(why, "the index needs its extension '" +
                            std::string(signature) + "'");
  }
  return IndexRead::kRead;
}

// The path of a file entry that libgit2 takes; false for one it may not
// (declined then).
IndexRead CheckEntry(std::string_view path, std::uint32_t mode,
                     std::string* why) {
  if (!ModeIsTracked(mode)) {
    return Decline(why, "an index entry of mode " + std::to_string(mode));
  }
  if (!PathIsPlain(path, mode == 0120000)) {
    return Decline(why, "an index path libgit2 may refuse");
  }
  return IndexRead::kRead;
}

// ParseAll for an index whose entries are to be |visit|ed as they stand
// (no split): directory entries only with "sdir", and then left out.
IndexRead ReadEntries(std::string_view data,
                      const std::function<void(std::string_view)>& visit,
                      Extensions* extensions, bool allow_split,
                      std::string* why) {
  IndexRead result = IndexRead::kRead;
  bool directories = false;
  bool unnamed = false;
  const IndexRead parsed = ParseAll(
      data,
      [&](std::string_view path, std::uint32_t mode, std::uint32_t) {
        if (result != IndexRead::kRead) return;
        if (mode == kModeDirectory && !path.empty() && path.back() == '/') {
          directories = true;
          return;
        }
        if (path.empty() && allow_split) {
          unnamed = true;  // a replacement: the shared index has its path
          return;
        }
        result = CheckEntry(path, mode, why);
        if (result == IndexRead::kRead) visit(path);
      },
      extensions, why);
  if (parsed != IndexRead::kRead) return parsed;
  if (result != IndexRead::kRead) return result;
  if (directories && !extensions->sparse) {
    return Decline(why, "an index entry of mode " + std::to_string(kModeDirectory));
  }
  if (unnamed && !extensions->split) {
    return Decline(why, "an index path libgit2 may refuse");
  }
  if (extensions->split && !allow_split) {
    return Decline(why, "the index needs its extension 'link'");
  }
  return IndexRead::kRead;
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

}  // namespace

IndexRead ReadIndexData(std::string_view data,
                        const std::function<void(std::string_view)>& visit,
                        std::string* why) {
  Extensions extensions;
  return ReadEntries(data, visit, &extensions, /*allow_split=*/false, why);
}

bool ParseIndex(std::string_view data,
                const std::function<void(std::string_view)>& visit,
                std::string* why) {
  return ReadIndexData(data, visit, why) == IndexRead::kRead;
}

IndexRead ReadIndexFile(FileSystem& files, const std::string& path,
                        const std::function<void(std::string_view)>& visit,
                        std::string* why) {
  std::string data;
  switch (ReadWholeFile(files, path, &data, why)) {
    case Read::kMissing:
      return IndexRead::kRead;
    case Read::kFailed:
      return IndexRead::kDeclined;
    case Read::kRead:
      break;
  }
  Extensions extensions;
  // A split index's own entries are the added and changed ones; the
  // shared index holds the rest, less those the delete bitmap takes out.
  const IndexRead read =
      ReadEntries(data, visit, &extensions, /*allow_split=*/true, why);
  if (read != IndexRead::kRead || !extensions.split) return read;
  const std::size_t slash = path.rfind('/');
  const std::string shared_path =
      (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
      "sharedindex." + Hex(extensions.shared_hash);
  std::string shared;
  if (ReadWholeFile(files, shared_path, &shared, why) != Read::kRead) {
    return Damaged(why, "the shared index " + shared_path + " cannot be read");
  }
  if (shared.size() < kChecksumSize ||
      shared.compare(shared.size() - kChecksumSize, kChecksumSize,
                     extensions.shared_hash) != 0) {
    return Damaged(why, "the shared index " + shared_path +
                            " is not the one the index names");
  }
  Extensions shared_extensions;
  IndexRead result = IndexRead::kRead;
  const IndexRead parsed = ParseAll(
      shared,
      [&](std::string_view entry_path, std::uint32_t mode, std::uint32_t i) {
        if (result != IndexRead::kRead) return;
        if (i < extensions.deleted.size() && extensions.deleted[i]) return;
        if (mode == kModeDirectory) return;  // a sparse directory
        result = CheckEntry(entry_path, mode, why);
        if (result == IndexRead::kRead) visit(entry_path);
      },
      &shared_extensions, why);
  if (parsed != IndexRead::kRead) return parsed;
  if (shared_extensions.split) {
    return Damaged(why, "the shared index " + shared_path + " is split itself");
  }
  return result;
}

}  // namespace zemb::native_git

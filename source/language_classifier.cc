#include "source/language_classifier.h"

#include <algorithm>
#include <cstring>

namespace zemb {
namespace {

bool IsIdentifierByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

bool IsWhite(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Bits [from, to) of a 64-bit mask; from <= to <= 64.
std::uint64_t Range(std::size_t from, std::size_t to) {
  if (from >= to) return 0;
  const std::uint64_t below_to =
      to >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
  return below_to & (~std::uint64_t{0} << from);
}

}  // namespace

CompiledSyntax::CompiledSyntax(const Language& lang) : language(lang) {
  auto add = [this](Token token) {
    const auto first = static_cast<unsigned char>(token.text.front());
    tokens[first].push_back(std::move(token));
  };
  auto mark = [this](char c) { special[static_cast<unsigned char>(c)] = true; };

  for (const LineComment& comment : lang.line_comments) {
    if (comment.place == MarkerPlace::kColumnOne) {
      column_one_line.push_back(comment);
      continue;
    }
    add(Token{Token::kLineComment, 0, comment.place, comment.marker});
  }
  for (std::size_t i = 0; i < lang.block_comments.size(); ++i) {
    const BlockComment& block = lang.block_comments[i];
    if (block.column_one) {
      column_one_block.push_back(block);
      continue;
    }
    add(Token{Token::kBlockComment, static_cast<std::uint16_t>(i),
              MarkerPlace::kAnywhere, block.open});
    // A nested comment looks for its opener and closer from their first
    // byte; a plain one for its closer from the last (kDelimited).
    if (lang.nested) {
      mark(block.close.front());
    } else {
      mark(block.close.back());
    }
  }
  for (std::size_t i = 0; i < lang.strings.size(); ++i) {
    const StringSyntax& string = lang.strings[i];
    add(Token{Token::kString, static_cast<std::uint16_t>(i),
              MarkerPlace::kAnywhere, string.open});
    mark(string.close.front());
    if (string.backslash_escapes) mark('\\');
    if (string.backtick_escapes) mark('`');
  }
  if (lang.brackets) {
    add(Token{Token::kBracket, 1, MarkerPlace::kAnywhere,
              lang.bracket_prefix + "["});
    add(Token{Token::kBracket, 0, MarkerPlace::kAnywhere, "["});
    mark(']');
  }
  if (lang.rust_raw) {
    add(Token{Token::kRustHash, 0, MarkerPlace::kAnywhere, "#"});
    add(Token{Token::kRawQuote, 0, MarkerPlace::kAnywhere, "\""});
    mark('"');
  }
  if (lang.cpp_raw) {
    add(Token{Token::kRawQuote, 0, MarkerPlace::kAnywhere, "\""});
    mark('"');
  }
  mark('\n');
  // The walk counts a run of lines in code by the masks alone when only
  // LFs are marked among them; a backslash that could splice two of them
  // must be marked then.
  if (lang.line_splice) mark('\\');
  for (auto& list : tokens) {
    if (!list.empty())
      special[static_cast<unsigned char>(list.front().text.front())] = true;
    // Longest first; among equals, raw-string checks before plain strings,
    // then the table's order.
    std::stable_sort(
        list.begin(), list.end(), [](const Token& a, const Token& b) {
          if (a.text.size() != b.text.size()) {
            return a.text.size() > b.text.size();
          }
          return a.kind == Token::kRawQuote && b.kind != Token::kRawQuote;
        });
  }
  for (int b = 0; b < 128; ++b) {
    if (!special[b]) continue;
    const auto bit = static_cast<std::uint8_t>(1u << (b >> 4));
    lo[b & 15] |= bit;
    hi[b >> 4] = bit;
  }
  line_starts = lang.fixed_form || !column_one_line.empty() ||
                !column_one_block.empty() || !lang.end_markers.empty();
  // Bytes from 0x80 up never start a marker (the table's markers are
  // ASCII), so the vector tables need no room for them.
  for (int b = 128; b < 256; ++b) special[b] = false;
}

LanguageClassifier::LanguageClassifier() : masks_(ChooseMaskFunction()) {}

void LanguageClassifier::Reset(const CompiledSyntax& syntax) {
  syntax_ = &syntax;
  mode_ = Mode::kCode;
  mode_comment_ = false;
  string_ = 0;
  depth_ = 0;
  nest_ = 0;
  closer_.clear();
  content_ = 0;
  line_code_ = false;
  line_comment_ = false;
  spliced_ = 0;
  code_ = comment_ = blank_ = 0;
  base_ = 0;
  fed_ = 0;
  last_ = '\n';
  history_.fill('\n');
  pending_.clear();
  started_ = false;
}

unsigned char LanguageClassifier::Before(std::ptrdiff_t i) const {
  const auto begin = static_cast<std::ptrdiff_t>(walk_begin_);
  const std::ptrdiff_t back = begin - i;  // 1: the byte just before
  if (back > static_cast<std::ptrdiff_t>(history_.size())) return '\n';
  return history_[history_.size() - static_cast<std::size_t>(back)];
}

bool LanguageClassifier::EndsAt(const char* data, std::size_t p,
                                const std::string& closer) const {
  const auto start = static_cast<std::ptrdiff_t>(p + 1) -
                     static_cast<std::ptrdiff_t>(closer.size());
  if (base_ + start < content_) return false;
  for (std::size_t k = 0; k < closer.size(); ++k) {
    if (At(data, start + static_cast<std::ptrdiff_t>(k)) !=
        static_cast<unsigned char>(closer[k])) {
      return false;
    }
  }
  return true;
}

void LanguageClassifier::Remember(const char* data, std::size_t begin,
                                  std::size_t end) {
  const std::size_t size = history_.size();
  const std::size_t walked = end - begin;
  if (walked >= size) {
    std::memcpy(history_.data(), data + end - size, size);
    return;
  }
  std::memmove(history_.data(), history_.data() + walked, size - walked);
  std::memcpy(history_.data() + size - walked, data + begin, walked);
}

// Inlined into Walk, where most calls come from: once a line.
__attribute__((always_inline)) inline void LanguageClassifier::EndLine(
    const char* data, std::size_t p) {
  // What a line spliced to this one by a backslash before its LF
  // continues: its code, or its line comment.
  std::uint8_t splice = 0;
  if (syntax_->language.line_splice) {
    const auto at = static_cast<std::ptrdiff_t>(p);
    const unsigned char last = At(data, at - 1);
    if (last == '\\' || (last == '\r' && At(data, at - 2) == '\\')) {
      // "/* c */ \" is code: the backslash continues a line of code (a
      // macro's), as cloc counts it too.
      splice = (mode_ == Mode::kToLineEnd && mode_comment_) ||
                       (!line_code_ && line_comment_)
                   ? 2
                   : 1;
    }
  }
  if (line_code_ || (!line_comment_ && spliced_ == 1)) {
    ++code_;
  } else if (line_comment_ || spliced_ == 2) {
    ++comment_;
  } else {
    ++blank_;
  }
  line_code_ = false;
  line_comment_ = false;
  spliced_ = splice;
  if (splice == 2) return;  // "// a \" goes on as a comment
  if (mode_ == Mode::kToLineEnd ||
      (mode_ == Mode::kString &&
       !syntax_->language.strings[string_].multiline)) {
    mode_ = Mode::kCode;
    mode_comment_ = false;
  }
}

void LanguageClassifier::LineStart(const char* data, std::size_t n,
                                   std::size_t p) {
  if (p >= n) return;
  if (mode_ == Mode::kColumnBlock) {
    // (An end marker's block has no closer: it runs to the end.)
    if (!closer_.empty() && Matches(data, n, p, closer_)) {
      mode_ = Mode::kToLineEnd;  // the closing line is comment too
      mode_comment_ = true;
    }
    return;
  }
  if (mode_ != Mode::kCode) return;
  if (syntax_->language.fixed_form) {
    const char c = data[p];
    if (c == 'C' || c == 'c' || c == '*' || c == '!') {
      mode_ = Mode::kToLineEnd;
      mode_comment_ = true;
      return;
    }
  }
  for (const LineComment& comment : syntax_->column_one_line) {
    if (Matches(data, n, p, comment.marker)) {
      mode_ = Mode::kToLineEnd;
      mode_comment_ = true;
      return;
    }
  }
  for (const std::string& marker : syntax_->language.end_markers) {
    if (Matches(data, n, p, marker)) {
      mode_ = Mode::kColumnBlock;
      mode_comment_ = true;
      closer_.clear();
      return;
    }
  }
  for (const BlockComment& block : syntax_->column_one_block) {
    if (Matches(data, n, p, block.open)) {
      mode_ = Mode::kColumnBlock;
      mode_comment_ = true;
      closer_ = block.close;
      return;
    }
  }
}

std::size_t LanguageClassifier::VisitCode(const char* data, std::size_t n,
                                          std::size_t p) {
  const Language& lang = syntax_->language;
  const auto byte = static_cast<unsigned char>(data[p]);
  const auto at = static_cast<std::ptrdiff_t>(p);

  for (const CompiledSyntax::Token& token : syntax_->tokens[byte]) {
    if (!Matches(data, n, p, token.text)) continue;
    if (token.place == MarkerPlace::kFirst && (line_code_ || line_comment_)) {
      continue;
    }
    if (token.place == MarkerPlace::kWordStart && !IsWhite(At(data, at - 1))) {
      continue;
    }
    const std::size_t after = p + token.text.size();
    switch (token.kind) {
      case CompiledSyntax::Token::kLineComment:
        mode_ = Mode::kToLineEnd;
        mode_comment_ = true;
        line_comment_ = true;
        return after;
      case CompiledSyntax::Token::kBlockComment:
        line_comment_ = true;
        mode_comment_ = true;
        if (lang.nested) {
          mode_ = Mode::kNested;
          nest_ = token.index;
          depth_ = 1;
        } else {
          mode_ = Mode::kDelimited;
          closer_ = lang.block_comments[token.index].close;
          content_ = base_ + static_cast<std::int64_t>(after);
        }
        return after;
      case CompiledSyntax::Token::kString: {
        const StringSyntax& string = lang.strings[token.index];
        if (string.prefix) {
          line_code_ = true;
          if (after < n && data[after] != '\n') return after + 1;
          return after;
        }
        if (string.char_literal) {
          // 'x', '\n', '\u{1F600}', 'é'; anything else ('a as a lifetime,
          // a type variable or a quote) is no string.
          std::size_t end = after;
          if (after + 1 < n && data[after] == '\\' && data[after + 1] != '\n') {
            end = after + 2;
            while (end < n && end < after + 12 && data[end] != '\'' &&
                   data[end] != '\n') {
              ++end;
            }
          } else if (after < n &&
                     static_cast<unsigned char>(data[after]) >= 0x80) {
            end = after + 1;
            while (end < n && end < after + 4 &&
                   (static_cast<unsigned char>(data[end]) & 0xc0) == 0x80) {
              ++end;
            }
          } else if (after < n && data[after] != '\n') {
            end = after + 1;
          }
          if (end > after && end < n && data[end] == '\'') {
            line_code_ = true;
            return end + 1;
          }
          continue;
        }
        if (string.to_line_end) {
          mode_ = Mode::kToLineEnd;
          mode_comment_ = false;
          line_code_ = true;
          return after;
        }
        // A docstring: the string opens its line (statement position).
        const bool doc = string.docstring && !line_code_ && !line_comment_;
        mode_ = Mode::kString;
        string_ = token.index;
        mode_comment_ = doc;
        MarkClass(doc);
        return after;
      }
      case CompiledSyntax::Token::kBracket: {
        std::size_t q = after;
        std::size_t level = 0;
        while (q < n && data[q] == '=' && level < 8) {
          ++q;
          ++level;
        }
        if (q >= n || data[q] != '[') continue;
        const bool comment = token.index == 1;
        mode_ = Mode::kDelimited;
        mode_comment_ = comment;
        // (assign and append: g++ 12 warns wrongly about "]" + ... + "]")
        closer_.assign(1, ']');
        closer_.append(level, '=');
        closer_.push_back(']');
        content_ = base_ + static_cast<std::int64_t>(q + 1);
        MarkClass(comment);
        return q + 1;
      }
      case CompiledSyntax::Token::kRustHash: {
        // r#"..."#, br##"..."##: the r (or br) just before the hashes.
        const unsigned char before = At(data, at - 1);
        if (before != 'r') continue;
        const unsigned char two = At(data, at - 2);
        if (IsIdentifierByte(two) &&
            !(two == 'b' && !IsIdentifierByte(At(data, at - 3)))) {
          continue;
        }
        std::size_t q = p;
        while (q < n && data[q] == '#' && q - p < 12) ++q;
        if (q >= n || data[q] != '"') continue;
        mode_ = Mode::kDelimited;
        mode_comment_ = false;
        closer_.assign(1, '"');
        closer_.append(q - p, '#');
        content_ = base_ + static_cast<std::int64_t>(q + 1);
        line_code_ = true;
        return q + 1;
      }
      case CompiledSyntax::Token::kRawQuote: {
        const unsigned char before = At(data, at - 1);
        const unsigned char two = At(data, at - 2);
        const unsigned char three = At(data, at - 3);
        if (lang.rust_raw && before == 'r' &&
            (!IsIdentifierByte(two) ||
             (two == 'b' && !IsIdentifierByte(three)))) {
          mode_ = Mode::kDelimited;
          mode_comment_ = false;
          closer_.assign(1, '"');
          content_ = base_ + static_cast<std::int64_t>(after);
          line_code_ = true;
          return after;
        }
        if (!lang.cpp_raw || before != 'R') continue;
        // R"x(, u8R"x(, LR"x(, uR"x(, UR"x(
        const bool prefixed =
            !IsIdentifierByte(two) ||
            ((two == 'u' || two == 'U' || two == 'L') &&
             !IsIdentifierByte(three)) ||
            (two == '8' && three == 'u' && !IsIdentifierByte(At(data, at - 4)));
        if (!prefixed) continue;
        std::size_t q = after;
        while (q < n && q - after <= 16 && data[q] != '(' && data[q] != ')' &&
               data[q] != '\\' && data[q] != '"' && !IsWhite(data[q])) {
          ++q;
        }
        if (q >= n || data[q] != '(' || q - after > 16) continue;
        mode_ = Mode::kDelimited;
        mode_comment_ = false;
        closer_.assign(1, ')');
        closer_.append(data + after, q - after);
        closer_.push_back('"');
        content_ = base_ + static_cast<std::int64_t>(q + 1);
        line_code_ = true;
        return q + 1;
      }
    }
  }
  line_code_ = true;
  return p + 1;
}

std::size_t LanguageClassifier::Visit(const char* data, std::size_t n,
                                      std::size_t p) {
  const char c = data[p];
  if (c == '\n') {
    EndLine(data, p);
    if (syntax_->line_starts) LineStart(data, n, p + 1);
    return p + 1;
  }
  switch (mode_) {
    case Mode::kCode:
      return VisitCode(data, n, p);
    case Mode::kToLineEnd:
    case Mode::kColumnBlock:
      MarkClass(mode_comment_);
      return p + 1;
    case Mode::kDelimited:
      MarkClass(mode_comment_);
      if (EndsAt(data, p, closer_)) {
        mode_ = Mode::kCode;
        mode_comment_ = false;
      }
      return p + 1;
    case Mode::kNested: {
      const BlockComment& block = syntax_->language.block_comments[nest_];
      line_comment_ = true;
      if (Matches(data, n, p, block.close)) {
        if (--depth_ == 0) {
          mode_ = Mode::kCode;
          mode_comment_ = false;
        }
        return p + block.close.size();
      }
      if (Matches(data, n, p, block.open)) {
        ++depth_;
        return p + block.open.size();
      }
      return p + 1;
    }
    case Mode::kString: {
      const StringSyntax& string = syntax_->language.strings[string_];
      MarkClass(mode_comment_);
      if ((c == '\\' && string.backslash_escapes) ||
          (c == '`' && string.backtick_escapes)) {
        // The escaped byte goes with it, unless it ends the line.
        if (p + 1 < n && data[p + 1] != '\n') return p + 2;
        return p + 1;
      }
      if (Matches(data, n, p, string.close)) {
        const std::size_t after = p + string.close.size();
        if (string.doubled && Matches(data, n, after, string.close)) {
          return after + string.close.size();
        }
        mode_ = Mode::kCode;
        mode_comment_ = false;
        return after;
      }
      return p + 1;
    }
  }
  return p + 1;
}

std::size_t LanguageClassifier::Walk(const char* data, std::size_t n,
                                     std::size_t begin, std::size_t end) {
  walk_begin_ = begin;
  if (!started_) {
    started_ = true;
    if (n - begin >= 2 && data[begin] == '#' && data[begin + 1] == '!') {
      // "#!/bin/sh": the line that runs the file is code, whatever the
      // language's comments.
      mode_ = Mode::kToLineEnd;
      mode_comment_ = false;
    } else {
      LineStart(data, n, begin);
    }
  }
  // The walk goes 64 bytes at a time from |begin|; the masks of up to
  // kWindow such pieces are made at once, so that the vector pass runs
  // with its tables in registers. A marker that runs past a piece moves
  // |floor| on: what lies before it is taken.
  constexpr std::size_t kWindow = 32;
  ByteMasks window[kWindow];
  std::size_t window_start = begin;
  std::size_t window_end = begin;
  std::size_t i = begin;    // the 64 bytes under way start here
  std::size_t seg = begin;  // what lies from here to the next visit is in mode_
  std::size_t floor = begin;  // bytes before it are taken
  while (i < end) {
    if (i >= window_end) {
      std::size_t full = std::min((n - i) / 64, kWindow);
      full = std::min(full, (end - i + 63) / 64);
      if (full > 0) {
        masks_(*syntax_, data + i, full, window);
      } else {
        char tail[64] = {};
        std::memcpy(tail, data + i, n - i);
        masks_(*syntax_, tail, 1, window);
        full = 1;
      }
      window_start = i;
      window_end = i + 64 * full;
    }
    const ByteMasks& masks = window[(i - window_start) / 64];
    const std::uint64_t valid =
        Range(floor > i ? floor - i : 0, std::min<std::size_t>(end - i, 64));
    std::uint64_t special = masks.special & valid;
    std::uint64_t lf = masks.lf & valid;
    const std::size_t next = i + 64;
    while (true) {
      const std::uint64_t visit =
          (mode_ == Mode::kToLineEnd || mode_ == Mode::kColumnBlock) ? lf
                                                                     : special;
      if (visit == 0) break;
      const auto bit = static_cast<std::size_t>(__builtin_ctzll(visit));
      const std::size_t p = i + bit;
      MarkClassIf((masks.visible & Range(seg - i, bit)) != 0, mode_comment_);
      if (((lf >> bit) & 1) != 0 && !syntax_->line_starts) {
        // The common visit, an LF, without a call.
        EndLine(data, p);
        seg = p + 1;
        const std::uint64_t keep = (~std::uint64_t{0} << bit) << 1;
        special &= keep;
        lf &= keep;
        if (special == lf && mode_ == Mode::kCode && spliced_ == 0) {
          // Only LFs are left in these 64 bytes, in code: each line up to
          // the next LF is code or blank by the mask alone. (A backslash
          // that could splice them is a marked byte of its own.)
          std::size_t from = bit + 1;
          for (std::uint64_t rest = lf; rest != 0; rest &= rest - 1) {
            const auto end_bit = static_cast<std::size_t>(__builtin_ctzll(rest));
            if ((masks.visible & Range(from, end_bit)) != 0) {
              ++code_;
            } else {
              ++blank_;
            }
            from = end_bit + 1;
          }
          seg = i + from;
          special = lf = 0;
        }
        continue;
      }
      const std::size_t q = Visit(data, n, p);
      seg = q;
      if (q >= next) {
        floor = q;  // a marker ran past these 64 bytes
        break;
      }
      const std::uint64_t keep = ~std::uint64_t{0} << (q - i);
      special &= keep;
      lf &= keep;
    }
    // The rest of these 64 bytes.
    const std::size_t chunk_end = std::min(next, end);
    if (seg < chunk_end) {
      MarkClassIf((masks.visible & Range(seg - i, chunk_end - i)) != 0,
                  mode_comment_);
      seg = chunk_end;
    }
    i = next;
    if (floor > i) i += (floor - i) / 64 * 64;  // pieces a marker took whole
  }
  const std::size_t stop = std::max({end, floor, seg});
  Remember(data, begin, std::min(stop, n));
  return stop;
}

void LanguageClassifier::Feed(const char* data, std::size_t size) {
  if (size == 0) return;
  constexpr std::size_t kKeep = kLookahead;
  const std::int64_t start = fed_;  // stream offset of data[0]
  fed_ += static_cast<std::int64_t>(size);
  last_ = data[size - 1];
  std::size_t offset = 0;  // where in |data| the walk goes on
  if (!pending_.empty()) {
    const std::size_t take = std::min(size, 2 * kKeep);
    joined_.assign(pending_);
    joined_.append(data, take);
    if (take == size && joined_.size() < 2 * kKeep) {
      pending_.swap(joined_);  // too little yet to look ahead
      return;
    }
    base_ = start - static_cast<std::int64_t>(pending_.size());
    const std::size_t walked =
        Walk(joined_.data(), joined_.size(), 0, joined_.size() - kKeep);
    if (take == size) {
      pending_.assign(joined_, walked, std::string::npos);
      return;
    }
    offset = walked - pending_.size();
    pending_.clear();
  }
  if (offset + kKeep < size) {
    base_ = start;
    offset = Walk(data, size, offset, size - kKeep);
  }
  pending_.assign(data + offset, size - offset);
}

void LanguageClassifier::Finish() {
  if (!pending_.empty()) {
    base_ = fed_ - static_cast<std::int64_t>(pending_.size());
    Walk(pending_.data(), pending_.size(), 0, pending_.size());
    pending_.clear();
  }
  // Bytes after the last LF are a line of their own.
  if (fed_ > 0 && last_ != '\n') EndLine(pending_.data(), 0);
}

}  // namespace zemb

/*
 * Checks that sorting source lines into code, comment and blank gives the same counts however the
 * text is cut into blocks. The classifier is reset with a language's syntax, fed one or more
 * pieces and finished; its three counters are then compared with hand-written counts, a separate
 * line counter or a run over the whole text. The syntaxes come from one shared factory. A last
 * test compares scalar and vector byte masks on random bytes.
 */
#include "source/language_classifier.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "core/line_counter.h"
#include "source/language_masks.h"
#include "source/language_scanner.h"
#include "tests/source/language_cases.h"

namespace zemb {
namespace {

using testing::Counts;
using testing::kCases;
using testing::Case;

const LanguageScannerFactory& Factory() {
  static const LanguageScannerFactory factory;
  return factory;
}

// |text| fed in pieces of |piece| bytes (0: whole).
Counts Classify(const CompiledSyntax& syntax, std::string_view text,
                std::size_t piece = 0) {
  LanguageClassifier classifier;
  classifier.Reset(syntax);
  // A step of 0 would keep the loop from advancing. Size plus one gives a single Feed: 5 bytes
  // with a step of 6 go in as min(6, 5) = 5.
  if (piece == 0) piece = text.size() + 1;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    classifier.Feed(text.data() + at, std::min(piece, text.size() - at));
  }
  classifier.Finish();
  return Counts{classifier.code(), classifier.comment(), classifier.blank()};
}

// Two pieces, cut at |cut|.
Counts ClassifyCut(const CompiledSyntax& syntax, std::string_view text,
                   std::size_t cut) {
  // The cut must not exceed the text's size, or the unsigned length of the second Feed wraps
  // round. A cut of 0 makes the first Feed an empty one.
  LanguageClassifier classifier;
  classifier.Reset(syntax);
  classifier.Feed(text.data(), cut);
  classifier.Feed(text.data() + cut, text.size() - cut);
  classifier.Finish();
  return Counts{classifier.code(), classifier.comment(), classifier.blank()};
}

std::int64_t Lines(std::string_view text) {
  LineCounter counter;
  counter.Add(text.data(), text.size());
  return counter.lines();
}

std::string WithCrlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(LanguageClassifierTest, EveryLanguageHasACase) {
  std::set<std::string> covered;
  for (const Case& c : kCases) covered.insert(c.language);
  for (const Language& language : Factory().table().languages()) {
    EXPECT_EQ(covered.count(language.name), 1u) << language.name;
  }
}

TEST(LanguageClassifierTest, FixtureTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.language);
    const LanguageId id = Factory().table().Find(c.language);
    ASSERT_NE(id, kOtherLanguage);
    const CompiledSyntax& syntax = Factory().Syntax(id);
    const std::string lf(c.text);
    // The three counts must add up to the number of lines, so a slip in a hand-written case stops
    // here instead of looking like a classifier failure.
    ASSERT_EQ(c.expected.code + c.expected.comment + c.expected.blank,
              Lines(lf))
        << "the case's own counts";
    const std::string crlf = WithCrlf(lf);
    // Without its final LF the last line stays (unless it was empty).
    const std::string unterminated =
        lf.size() >= 2 && lf[lf.size() - 2] != '\n' ? lf.substr(0, lf.size() - 1)
                                                    : lf;
    for (const std::string* text : {&lf, &crlf, &unterminated}) {
      SCOPED_TRACE(*text == crlf ? "CRLF" : *text == lf ? "LF" : "no final LF");
      EXPECT_EQ(Classify(syntax, *text), c.expected);
      EXPECT_EQ(Classify(syntax, *text, 1), c.expected) << "byte by byte";
      // Cuts run from 1 to size - 1, so neither piece is empty and every marker, escape and CRLF
      // pair gets split. The work grows with the square of the length, which favours short cases.
      for (std::size_t cut = 1; cut < text->size(); ++cut) {
        ASSERT_EQ(ClassifyCut(syntax, *text, cut), c.expected) << "cut at " << cut;
      }
    }
  }
}

TEST(LanguageClassifierTest, LongFilesAcrossBlocks) {
  // Markers fall on every offset of the 64-byte groups and of the blocks.
  const CompiledSyntax& c = Factory().Syntax(Factory().table().Find("C"));
  std::string text;
  Counts expected;
  for (int i = 0; i < 3000; ++i) {
    // 71 and 5 share no factor, so each indent from 0 to 70 meets each of the five kinds of line
    // once in 355 rounds; 3000 rounds cover that eight times.
    text += std::string(static_cast<std::size_t>(i % 71), ' ');
    switch (i % 5) {
      case 0: text += "x = \"/*\"; // y\n"; ++expected.code; break;
      case 1: text += "/* a\n  */\n"; expected.comment += 2; break;
      case 2: text += "\n"; ++expected.blank; break;
      case 3: text += "// c\n"; ++expected.comment; break;
      case 4: text += "a = '\\''; /* q */\n"; ++expected.code; break;
    }
  }
  // The text is 133,923 bytes, so pieces of 65536 make three Feeds. Pieces of 64 keep in step with
  // the 64-byte groups, while 63 and 65 drift by one byte at each Feed. Expected are 1200 code,
  // 1800 comment and 600 blank lines.
  for (std::size_t piece : {0, 1, 7, 63, 64, 65, 4096, 65536}) {
    EXPECT_EQ(Classify(c, text, piece), expected) << piece;
  }
}

TEST(LanguageClassifierTest, EmptyAndUnterminated) {
  const CompiledSyntax& c = Factory().Syntax(Factory().table().Find("C"));
  EXPECT_EQ(Classify(c, ""), (Counts{0, 0, 0}));
  EXPECT_EQ(Classify(c, "\r"), (Counts{0, 0, 1}));    // a CR ends no line
  EXPECT_EQ(Classify(c, "a\rb"), (Counts{1, 0, 0}));
  // An unclosed comment or string runs to the end and loses nothing.
  EXPECT_EQ(Classify(c, "/* a\n\nb"), (Counts{0, 2, 1}));
  // A plain string ends at its LF here, so the second line is a comment. The raw string in the
  // next check stays open past its LF, so its second line is content and counts as code.
  EXPECT_EQ(Classify(c, "s = \"a\n// b\n"), (Counts{1, 1, 0}));
  EXPECT_EQ(Classify(c, "x = R\"y(\n// z"), (Counts{2, 0, 0}));
  // A character literal cut by an LF keeps the LF a line end.
  const CompiledSyntax& scala =
      Factory().Syntax(Factory().table().Find("Scala"));
  EXPECT_EQ(Classify(scala, "'\\\n'\n"), (Counts{2, 0, 0}));
}

TEST(LanguageClassifierTest, AnyBytesInAnyLanguage) {
  // Random texts made of the bytes markers are made of: every line is
  // counted once, whatever the cuts between blocks.
  std::mt19937 random(2212);
  const std::string alphabet = "\n\n\r \t/*\"'`\\#-[]=(){}<>!;%@$rR#|^~.ab\x80\xff\0";
  const std::string plain =
      std::string(40, 'a') + std::string(12, ' ') + "\n\n\n\n\t\r\\/\"#*";
  for (const Language& language : Factory().table().languages()) {
    const CompiledSyntax& syntax =
        Factory().Syntax(Factory().table().Find(language.name));
    for (int round = 0; round < 40; ++round) {
      std::string text(random() % 400, ' ');
      // Every other text is mostly plain code and LFs, with a marker now
      // and then, so that runs of plain lines come too.
      const std::string& bytes = round % 2 == 0 ? alphabet : plain;
      for (char& c : text) c = bytes[random() % bytes.size()];
      const Counts whole = Classify(syntax, text);
      ASSERT_EQ(whole.code + whole.comment + whole.blank, Lines(text))
          << language.name;
      // The length is drawn from 0 to 399, and a remainder by 0 is undefined, so empty text gets
      // cut 0.
      const std::size_t cut = text.empty() ? 0 : random() % text.size();
      ASSERT_EQ(ClassifyCut(syntax, text, cut), whole) << language.name << " " << cut;
      ASSERT_EQ(Classify(syntax, text, 1 + random() % 100), whole) << language.name;
    }
  }
}

TEST(LanguageMasksTest, VectorMatchesScalar) {
  // Avx2Masks is called directly below, so the test has to end here where the scalar version is
  // chosen for want of AVX2.
  if (ChooseMaskFunction() == &ScalarMasks) GTEST_SKIP() << "no AVX2";
  std::mt19937 random(22);
  for (const Language& language : Factory().table().languages()) {
    const CompiledSyntax& syntax =
        Factory().Syntax(Factory().table().Find(language.name));
    for (int round = 0; round < 50; ++round) {
      char bytes[64];
      for (char& b : bytes) {
        // Even rounds stay within 0 to 127 and odd rounds take any byte value: bytes from 128 up
        // are negative when compared as signed, where vector and scalar code can part ways.
        b = static_cast<char>(round % 2 == 0 ? random() & 0x7f : random());
      }
      ByteMasks a, b;
      ScalarMasks(syntax, bytes, 1, &a);
      Avx2Masks(syntax, bytes, 1, &b);
      ASSERT_EQ(a.special, b.special) << language.name;
      ASSERT_EQ(a.lf, b.lf);
      ASSERT_EQ(a.visible, b.visible);
    }
  }
}

}  // namespace
}  // namespace zemb

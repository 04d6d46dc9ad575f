// The content scanner of the language mode: which language each file is
// in, and its code, comment and blank lines, from the blocks the walk
// reads.

#ifndef ZEMB_SOURCE_LANGUAGE_SCANNER_H_
#define ZEMB_SOURCE_LANGUAGE_SCANNER_H_

#include <memory>
#include <vector>

#include "core/content_scan.h"
#include "source/language.h"
#include "source/language_classifier.h"

namespace zemb {

// Each file's facts: group is its LanguageId (kOtherLanguage for a file
// of no known language, whose lines are code or blank), and its code,
// comment and blank lines. A file whose first block holds a NUL byte is
// binary: skip, and no more of it is read.
//
// Immutable after construction; NewScanner may be called from any thread.
// |table| must outlive the factory and its scanners.
class LanguageScannerFactory final : public ContentScannerFactory {
 public:
  explicit LanguageScannerFactory(
      const LanguageTable& table = LanguageTable::Builtin());
  std::unique_ptr<ContentScanner> NewScanner() const override;

  const LanguageTable& table() const { return table_; }
  // The syntax of |id| (kOtherLanguage: none at all).
  const CompiledSyntax& Syntax(LanguageId id) const;

 private:
  const LanguageTable& table_;
  std::vector<std::unique_ptr<CompiledSyntax>> syntaxes_;
  Language plain_;
  std::unique_ptr<CompiledSyntax> plain_syntax_;
};

}  // namespace zemb

#endif  // ZEMB_SOURCE_LANGUAGE_SCANNER_H_

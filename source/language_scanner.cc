/*
 * Turns the blocks of one file at a time into its language and line counts. Begin picks a language
 * from the path, Feed may replace it from the first block and passes the bytes to the classifier,
 * and Finish collects the counts. The calls must come in that order for each file, since Begin
 * clears what the last one left. The factory holds the compiled syntaxes that its scanners share.
 */
#include "source/language_scanner.h"

#include <cstring>

namespace zemb {
namespace {

// Not copyable (it points into its factory); one per walking thread.
class LanguageScanner final : public ContentScanner {
 public:
  explicit LanguageScanner(const LanguageScannerFactory& factory)
      : factory_(factory) {}

  void Begin(std::string_view path) override {
    id_ = factory_.table().ByPath(path, &by_first_line_);
    first_block_ = true;
    binary_ = false;
    classifier_.Reset(factory_.Syntax(id_));
  }

  bool Feed(const char* data, std::size_t size) override {
    if (size == 0) return true;
    if (first_block_) {
      // Cleared after the empty-block test above, so an empty block does not use up the one chance
      // to look for a NUL or a first line.
      first_block_ = false;
      if (std::memchr(data, '\0', size) != nullptr) {
        binary_ = true;
        return false;
      }
      if (by_first_line_) {
        id_ = factory_.table().ByFirstLine(std::string_view(data, size));
        // Nothing has been fed yet, so starting over with the new syntax loses no lines.
        classifier_.Reset(factory_.Syntax(id_));
      }
    }
    classifier_.Feed(data, size);
    return true;
  }

  ContentFacts Finish() override {
    ContentFacts facts;
    if (binary_) {
      facts.skip = true;
      return facts;
    }
    classifier_.Finish();
    facts.group = id_;
    facts.code = classifier_.code();
    facts.comment = classifier_.comment();
    facts.blank = classifier_.blank();
    return facts;
  }

 private:
  const LanguageScannerFactory& factory_;
  LanguageClassifier classifier_;
  LanguageId id_ = kOtherLanguage;
  bool by_first_line_ = false;
  bool first_block_ = true;
  bool binary_ = false;
};

}  // namespace

LanguageScannerFactory::LanguageScannerFactory(const LanguageTable& table)
    : table_(table) {
  // Pushed in table order, because Syntax uses a LanguageId as the index.
  for (const Language& language : table_.languages()) {
    syntaxes_.push_back(std::make_unique<CompiledSyntax>(language));
  }
  plain_.name = "Other";
  plain_syntax_ = std::make_unique<CompiledSyntax>(plain_);
}

std::unique_ptr<ContentScanner> LanguageScannerFactory::NewScanner() const {
  return std::make_unique<LanguageScanner>(*this);
}

const CompiledSyntax& LanguageScannerFactory::Syntax(LanguageId id) const {
  // The sign is tested before the cast, which would turn a negative id into a huge index.
  if (id < 0 || static_cast<std::size_t>(id) >= syntaxes_.size()) {
    return *plain_syntax_;
  }
  return *syntaxes_[id];
}

}  // namespace zemb

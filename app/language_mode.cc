/*
 * Runs a count per language from start to finish: it takes the language names from the scanner
 * table, has the paths tallied with those scanners, then formats the tallies and writes them to
 * the console.
 */
#include "app/language_mode.h"

#include "frontend/language_report.h"
#include "source/language_scanner.h"

namespace zemb {

Status RunLanguageMode(const DialogueServices& services,
                       const std::vector<std::string>& paths,
                       ReportFormat format, CountWatcher* watcher) {
  const LanguageScannerFactory scanners;
  LanguageNames names;
  for (const Language& language : scanners.table().languages()) {
    names.push_back(language.name);
  }
  std::vector<LanguagePathTally> tallies;
  const Status status =
      TallyLanguages(services, paths, names, &scanners, watcher, &tallies);
  if (format != ReportFormat::kText) {
    if (!status.ok()) return status;
    const ReportOptions& options = services.report;
    return services.console.Write(
        format == ReportFormat::kJson ? FormatLanguageJson(tallies, options)
        : format == ReportFormat::kMarkdown
            ? FormatLanguageMarkdown(tallies, options)
            : FormatLanguageDelimited(tallies, options,
                                      format == ReportFormat::kCsv));
  }
  // Written even when the count failed, with that passed on to the formatter. If writing fails as
  // well, the write's status is returned instead of the count's.
  if (Status s = services.console.Write(
          FormatLanguageText(tallies, services.report, status.ok()));
      !s.ok()) {
    return s;
  }
  return status;
}

}  // namespace zemb

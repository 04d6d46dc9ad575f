// zemb --languages: the reports per language.

#ifndef ZEMB_APP_LANGUAGE_MODE_H_
#define ZEMB_APP_LANGUAGE_MODE_H_

#include <string>
#include <vector>

#include "frontend/dialogue.h"
#include "frontend/report_writer.h"
#include "system/status.h"

namespace zemb {

// Counts |paths| per language and writes the report in |format| to
// |services.console|. A document (JSON, CSV, ...) is written whole or not at
// all; the text, after a failure, holds the paths counted before it.
Status RunLanguageMode(const DialogueServices& services,
                       const std::vector<std::string>& paths,
                       ReportFormat format, CountWatcher* watcher);

}  // namespace zemb

#endif  // ZEMB_APP_LANGUAGE_MODE_H_

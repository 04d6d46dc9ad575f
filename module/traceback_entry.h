// Traceback entries that name the module function a failure leaves.

#ifndef ZEMB_MODULE_TRACEBACK_ENTRY_H_
#define ZEMB_MODULE_TRACEBACK_ENTRY_H_

#include "module/python.h"

namespace zemb::module {

enum class TracebackName {
  kItemLineCount,  // "ZEMB.item_line_count"
  kConvertBytes,   // "ZEMB.convert_bytes"
  kDirLineCount,   // "ZEMB.dir_line_count"
  kPerEntryStep,   // "ZEMB.dir_line_count.lambda"
  kInit,           // "ZEMB.init"
  kModuleInit,     // "init ZEMB"
};

// Adds one entry named |name| to the traceback of the pending exception,
// as the outermost entry so far. The entry's frame has the module namespace
// as its globals. REQUIRES: an exception is set. The exception stays set,
// unchanged, even when the entry cannot be made (for lack of memory).
void AddTracebackEntry(TracebackName name);

}  // namespace zemb::module

#endif  // ZEMB_MODULE_TRACEBACK_ENTRY_H_

// The recording rule of the extension table, which the generic path and
// the fast path share.

#ifndef ZEMB_MODULE_RECORD_FILE_H_
#define ZEMB_MODULE_RECORD_FILE_H_

#include "module/python.h"

namespace zemb::module {

// Records one counted file under |key| in the table that the name
// fileExtensionCount finds now: the entry is replaced by a new list
// [files + 1, lines + |lines|, bytes + |bytes|] (the old values as left
// operands), or becomes [1, |lines|, |bytes|] when reading it raises a
// KeyError. The table changes by one store at most, after all three values
// are known. 0, or -1 with the exception set (the table then unchanged).
int RecordFile(PyObject* key, PyObject* lines, PyObject* bytes);

}  // namespace zemb::module

#endif  // ZEMB_MODULE_RECORD_FILE_H_

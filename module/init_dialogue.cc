// init: the console dialogue, and the report block of each counted path.
//
// Every line goes out through the builtin print taken at initialisation,
// with the items the dialogue prints, so it reaches whatever sys.stdout is
// and a host stream sees the same writes. Input comes from the builtin
// raw_input (input on 3.x). A table of plain host data (a dict of lists of
// ints, string keys) and the module's own convert_bytes are reported
// through the frontend's row formatting; anything else goes through the
// host's sort, subscripts, additions and str.format templates.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/convert_bytes.h"
#include "core/tally.h"
#include "frontend/report.h"
#include "module/function_object.h"
#include "module/functions.h"
#include "module/host_calls.h"
#include "module/module_state.h"
#include "module/owned_ref.h"
#include "module/python.h"

namespace zemb::module {
namespace {

// Prints |line| (a whole line made natively, without its LF) as one item.
int PrintLine(std::string_view line) {
  OwnedRef text(NewText(line.data(), static_cast<Py_ssize_t>(line.size())));
  return text ? PrintItems(text.get()) : -1;
}

// template.format(*args)
PyObject* FormatTemplate(PyObject* template_text, PyObject* args) {
  OwnedRef format(PyObject_GetAttr(template_text, State().names.format));
  if (!format) return nullptr;
  return PyObject_Call(format.get(), args, nullptr);
}

// Splits a pair into its two items the way "for k, v in pairs" does.
int UnpackPair(PyObject* pair, OwnedRef* first, OwnedRef* second) {
  if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
    *first = OwnedRef::Borrow(PyTuple_GET_ITEM(pair, 0));
    *second = OwnedRef::Borrow(PyTuple_GET_ITEM(pair, 1));
    return 0;
  }
  OwnedRef iterator(PyObject_GetIter(pair));
  if (!iterator) return -1;
  OwnedRef* targets[2] = {first, second};
  for (Py_ssize_t i = 0; i < 2; ++i) {
    targets[i]->Reset(PyIter_Next(iterator.get()));
    if (!*targets[i]) {
      if (!PyErr_Occurred()) {
        SetUnpackTooFew(i);
      }
      return -1;
    }
  }
  OwnedRef extra(PyIter_Next(iterator.get()));
  if (extra) {
    SetUnpackTooMany();
    return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// The table's rows in key order, when the table is plain host data whose
// report the frontend can format: an exact dict, exact string keys, exact
// lists of at least three plain integers, sums that fit 64 bits, and on
// 3.x sizes that all have a text (3.x refuses to fill a width field with
// the None that convert_bytes gives beyond its units, which the host's
// path then raises). False otherwise, without an exception.
bool PlainRows(PyObject* table, std::vector<TallyTable::Row>* rows) {
  if (!PyDict_CheckExact(table)) return false;
  rows->clear();
  rows->reserve(static_cast<std::size_t>(PyDict_Size(table)));
  Py_ssize_t position = 0;
  PyObject *key, *value;
  std::int64_t sums[3] = {0, 0, 0};
  while (PyDict_Next(table, &position, &key, &value)) {
    const char* key_bytes = nullptr;
    Py_ssize_t key_size = 0;
    if (!PlainTextBytes(key, &key_bytes, &key_size) ||
        !PyList_CheckExact(value) || PyList_GET_SIZE(value) < 3) {
      return false;
    }
    std::int64_t fields[3];
    for (int i = 0; i < 3; ++i) {
      if (!Int64Value(PyList_GET_ITEM(value, i), &fields[i])) return false;
      if (__builtin_add_overflow(sums[i], fields[i], &sums[i])) return false;
    }
    if (ZEMB_PY3 && !ConvertBytes(fields[2])) return false;
    rows->emplace_back(
        std::string(key_bytes, static_cast<std::size_t>(key_size)),
        ExtensionEntry{fields[0], fields[1], fields[2]});
  }
  if (ZEMB_PY3 && !ConvertBytes(sums[2])) return false;
  std::sort(rows->begin(), rows->end(),
            [](const TallyTable::Row& a, const TallyTable::Row& b) {
              return a.first < b.first;
            });
  return true;
}

// The rows, the rule below them and the totals, from plain rows, each line
// printed as one item.
int PrintPlainRows(const std::vector<TallyTable::Row>& rows) {
  return EmitRowsAndTotals(rows,
                           [](std::string_view line) {
                             if (!line.empty() && line.back() == '\n') {
                               line.remove_suffix(1);
                             }
                             return PrintLine(line) == 0;
                           })
             ? 0
             : -1;
}

// convert_bytes(value) with the function the name finds now.
PyObject* SizeTextOf(PyObject* value) {
  OwnedRef convert_bytes(LookupName(State().names.convert_bytes));
  if (!convert_bytes) return nullptr;
  return CallWith1(convert_bytes.get(), value);
}

// The same through host objects, for any table.
int PrintHostRows(PyObject* table) {
  ModuleState& state = State();
  OwnedRef files_count = OwnedRef::Borrow(state.int_0);
  OwnedRef lines_count = OwnedRef::Borrow(state.int_0);
  OwnedRef file_size = OwnedRef::Borrow(state.int_0);
  OwnedRef sno = OwnedRef::Borrow(state.int_1);

  OwnedRef items(PyObject_CallMethodObjArgs(table, state.names.items, nullptr));
  if (!items) return -1;
  OwnedRef pairs(PySequence_List(items.get()));
  if (!pairs || PyList_Sort(pairs.get()) != 0) return -1;
  items.Reset();

  OwnedRef iterator(PyObject_GetIter(pairs.get()));
  if (!iterator) return -1;
  for (;;) {
    OwnedRef pair(PyIter_Next(iterator.get()));
    if (!pair) {
      if (PyErr_Occurred()) return -1;
      break;
    }
    OwnedRef key, entry;
    if (UnpackPair(pair.get(), &key, &entry) != 0) return -1;
    OwnedRef files(PyObject_GetItem(entry.get(), state.int_0));
    if (!files) return -1;
    OwnedRef lines(PyObject_GetItem(entry.get(), state.int_1));
    if (!lines) return -1;
    OwnedRef bytes(PyObject_GetItem(entry.get(), state.int_2));
    if (!bytes) return -1;
    OwnedRef size_text(SizeTextOf(bytes.get()));
    if (!size_text) return -1;
    OwnedRef args(PyTuple_Pack(5, sno.get(), key.get(), files.get(),
                               lines.get(), size_text.get()));
    if (!args) return -1;
    OwnedRef row(FormatTemplate(state.texts.row_template, args.get()));
    if (!row || PrintItems(row.get()) != 0) return -1;

    files_count.Reset(PyNumber_InPlaceAdd(files_count.get(), files.get()));
    if (!files_count) return -1;
    lines_count.Reset(PyNumber_InPlaceAdd(lines_count.get(), lines.get()));
    if (!lines_count) return -1;
    file_size.Reset(PyNumber_InPlaceAdd(file_size.get(), bytes.get()));
    if (!file_size) return -1;
    if (PrintTuple(state.tuples.print_single_rule) != 0) return -1;
    sno.Reset(PyNumber_InPlaceAdd(sno.get(), state.int_1));
    if (!sno) return -1;
  }

  if (PrintTuple(state.tuples.print_double_rule) != 0) return -1;
  OwnedRef size_text(SizeTextOf(file_size.get()));
  if (!size_text) return -1;
  OwnedRef args(PyTuple_Pack(4, state.texts.total_label, files_count.get(),
                             lines_count.get(), size_text.get()));
  if (!args) return -1;
  OwnedRef totals(FormatTemplate(state.texts.totals_template, args.get()));
  if (!totals) return -1;
  return PrintItems(totals.get());
}

// From the empty line down to the double rule below the totals.
int PrintPathReport(PyObject* path) {
  ModuleState& state = State();
  if (PrintTuple(state.tuples.print_empty) != 0) return -1;
  if (PrintItems(state.texts.path_label, path) != 0) return -1;
  {
    OwnedRef os(LookupName(state.names.os));
    if (!os) return -1;
    OwnedRef basename(
        GetAttr2(os.get(), state.names.path, state.names.basename));
    if (!basename) return -1;
    OwnedRef last(CallWith1(basename.get(), path));
    if (!last || PrintItems(state.texts.directory_label, last.get()) != 0) {
      return -1;
    }
  }
  if (PrintTuple(state.tuples.print_double_rule) != 0) return -1;
  OwnedRef header(
      FormatTemplate(state.texts.header_template, state.tuples.header_items));
  if (!header || PrintItems(header.get()) != 0) return -1;
  if (PrintTuple(state.tuples.print_double_rule) != 0) return -1;

  OwnedRef table(LookupName(state.names.file_extension_count));
  if (!table) return -1;
  std::vector<TallyTable::Row> rows;
  if (IsOwnFunction(PeekName(state.names.convert_bytes),
                    FunctionKind::kConvertBytes) &&
      PlainRows(table.get(), &rows)) {
    if (PrintPlainRows(rows) != 0) return -1;
  } else if (PrintHostRows(table.get()) != 0) {
    return -1;
  }
  return PrintTuple(state.tuples.print_double_rule);
}

// The time line and the closing rule.
int PrintTimeFooter(PyObject* elapsed) {
  ModuleState& state = State();
  OwnedRef rounded(CallWith2(state.builtin.round, elapsed, state.int_2));
  if (!rounded) return -1;
  if (PrintItems(state.texts.time_label, rounded.get(), state.texts.seconds) !=
      0) {
    return -1;
  }
  return PrintTuple(state.tuples.print_closing_rule);
}

// time.time() with the time module the name finds now.
PyObject* Now() {
  ModuleState& state = State();
  OwnedRef time(LookupName(state.names.time));
  if (!time) return nullptr;
  OwnedRef function(PyObject_GetAttr(time.get(), state.names.time));
  if (!function) return nullptr;
  return PyObject_Call(function.get(), state.empty_tuple, nullptr);
}

// Counts and reports one typed piece.
int HandlePiece(PyObject* path) {
  ModuleState& state = State();
  {
    OwnedRef os(LookupName(state.names.os));
    if (!os) return -1;
    OwnedRef exists(GetAttr2(os.get(), state.names.path, state.names.exists));
    if (!exists) return -1;
    const int found = TruthOf(CallWith1(exists.get(), path));
    if (found < 0) return -1;
    if (!found) {
      return PrintItems(state.texts.given_path, path,
                        state.texts.does_not_exist);
    }
  }
  OwnedRef previous(Now());
  if (!previous) return -1;
  {
    OwnedRef dir_line_count(LookupName(state.names.dir_line_count));
    if (!dir_line_count) return -1;
    OwnedRef total(CallWith1(dir_line_count.get(), path));
    if (!total) return -1;
  }
  if (PrintPathReport(path) != 0) return -1;
  OwnedRef now(Now());
  if (!now) return -1;
  OwnedRef elapsed(PyNumber_Subtract(now.get(), previous.get()));
  if (!elapsed || PrintTimeFooter(elapsed.get()) != 0) return -1;

  OwnedRef table(LookupName(state.names.file_extension_count));
  if (!table) return -1;
  if (PyDict_CheckExact(table.get())) {
    PyDict_Clear(table.get());
    return 0;
  }
  OwnedRef cleared(
      PyObject_CallMethodObjArgs(table.get(), state.names.clear, nullptr));
  return cleared ? 0 : -1;
}

}  // namespace

PyObject* InitFunction() {
  ModuleState& state = State();
  {
    OwnedRef sys(LookupName(state.names.sys));
    if (!sys) return nullptr;
    OwnedRef platform(PyObject_GetAttr(sys.get(), state.names.platform));
    if (!platform) return nullptr;
    const int windows = PySequence_Contains(platform.get(), state.texts.win);
    if (windows < 0) return nullptr;
    if (PrintTuple(windows ? state.tuples.print_example_windows
                           : state.tuples.print_example_posix) != 0) {
      return nullptr;
    }
  }
  OwnedRef raw_path(
      PyObject_Call(state.builtin.read_line, state.tuples.prompt, nullptr));
  if (!raw_path) return nullptr;
  OwnedRef split(PyObject_GetAttr(raw_path.get(), state.names.split));
  if (!split) return nullptr;
  OwnedRef actual_path(
      PyObject_Call(split.get(), state.tuples.split_at_comma, nullptr));
  if (!actual_path) return nullptr;
  OwnedRef iterator(PyObject_GetIter(actual_path.get()));
  if (!iterator) return nullptr;
  for (;;) {
    OwnedRef path(PyIter_Next(iterator.get()));
    if (!path) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    if (HandlePiece(path.get()) != 0) return nullptr;
  }
  if (PrintTuple(state.tuples.print_banner) != 0) return nullptr;
  OwnedRef last_line(
      PyObject_Call(state.builtin.read_line, state.empty_tuple, nullptr));
  if (!last_line) return nullptr;
  return NewNone();
}

}  // namespace zemb::module

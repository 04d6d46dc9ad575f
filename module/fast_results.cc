#include "module/fast_results.h"

#include <cstddef>
#include <memory>
#include <utility>

#include "module/record_file.h"
#include "module/host_errors.h"
#include "module/interpreter_state.h"
#include "module/module_state.h"

namespace zemb::module {
namespace {

// Applying one effect takes well under a microsecond: a long list of them
// still lets Ctrl-C through promptly.
constexpr std::size_t kEventsPerSignalCheck = 4096;

}  // namespace

KeyObjects::KeyObjects(const std::vector<std::string>& keys,
                       const PathForm& form)
    : texts_(keys), form_(form) {}

PyObject* KeyObjects::Get(std::uint32_t index, std::uint32_t* slot) {
  if (made_.size() < texts_.size()) made_.resize(texts_.size());
  Made& made = made_[index];
  if (!made.object) {
    OwnedRef key(form_.HostKey(texts_[index]));
    if (!key) return nullptr;
    made.slot = index;
    if (form_.text()) {
      // Two extensions the core tells apart can be one host key: str.strip
      // takes off Unicode blanks (".txt\x1c" and ".txt" are both ".txt"),
      // and the table must get the sum of both.
      std::string identity;
      TextIdentity(key.get(), &identity);
      made.slot = slots_.try_emplace(std::move(identity), index).first->second;
    }
    made.object = std::move(key);
  }
  if (slot != nullptr) *slot = made.slot;
  return made.object.get();
}

namespace {

// Lets the host do what waits for code in its language to run. From 3.12
// a collection that an allocation starts waits for that, and the generic
// path runs such code (the os.path functions) between any two of its
// stores, so a collection the objects of a store start runs before that
// store, as it does when it runs in the allocation (3.11 and earlier). A
// fast walk runs none: a function in the host's language that does
// nothing gives the host that point. False with the exception set (a
// signal handler's, run at the same point).
bool RunWaitingWork() {
  if (!kCollectionsWaitForCode) return true;
  ModuleState& state = State();
  OwnedRef done(PyObject_Call(state.do_nothing, state.empty_tuple, nullptr));
  return static_cast<bool>(done);
}

bool IsPlainEntry(PyObject* entry) {
  if (!PyList_CheckExact(entry) || PyList_GET_SIZE(entry) != 3) return false;
  for (Py_ssize_t i = 0; i < 3; ++i) {
    PyObject* item = PyList_GET_ITEM(entry, i);
    if (!IsExactInt(item)) return false;
  }
  return true;
}

// Can no lookup or store in |table| run host code? True when every key it
// holds is exactly of the walk's key type (a byte string, or on 3.x the
// str of a str walk): their hashes and comparisons are the host's own
// C code. A key of any other type (a str subclass with its own __eq__ or
// __hash__, a unicode text on 2.7, bytes among 3.x str keys, whose equal
// hashes make the host compare them and, under -b, warn) can run host
// code, or raise, in the comparisons a lookup makes.
bool AllKeysPlain(PyObject* table, const PathForm& form) {
  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (PyDict_Next(table, &position, &key, &value)) {
    const bool plain =
        form.text() ? PyUnicode_CheckExact(key) : PyBytes_CheckExact(key);
    if (!plain) return false;
  }
  return true;
}

// Records the files of [begin, end), a run with no missing-directory line
// in it, with one store per key of the sums of its files, in the order the
// keys first appear. That leaves the table exactly as one store per file
// would, new lists included, at a fraction of the cost, but only where no
// host code can tell the difference: the table a plain dict whose keys are
// all exact strs (so no lookup or store compares through host code), each
// entry it already has for the run's keys a list of three plain integers
// (so no addition runs host code).
//
// Host code can still run while the objects are made: a new list may start
// the collector, and with it weakref callbacks, which may change, replace
// or rebind the table (in the allocation up to 3.11; from 3.12 the
// collection waits for code in the host's language, and RunWaitingWork
// gives it that point right after the objects are made, where the generic
// path's os.path calls would have). So everything is made first, the
// table is looked up and checked only after that, and from the check to
// the last store nothing runs host code (integer additions and dict stores
// of exact strs start no collection, and the old entries they drop hold
// only integers).
// Running out of memory before the first store also leaves the run to
// the file-by-file store, which fails at the file where one store per file
// runs out. kDeclined: the run must be recorded file by file (nothing has
// been stored then). With |journal|, early stores (EarlyStores): they go
// only to the table the journal's first store found, and the journal
// notes what each key held before and what was stored.
Outcome RecordSums(KeyObjects& keys, const Event* begin, const Event* end,
                   EarlyStores::Journal* journal = nullptr) {
  struct Sum {
    std::int64_t files = 0;
    std::int64_t lines = 0;
    std::int64_t bytes = 0;
  };
  auto file_by_file = [] {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return Outcome::kRaised;
    PyErr_Clear();
    return Outcome::kDeclined;
  };
  // Summed by host key: files whose extensions are one host key are one
  // entry's.
  std::vector<Sum> sums(keys.size());
  std::vector<std::uint32_t> order;
  for (const Event* event = begin; event != end; ++event) {
    std::uint32_t slot;
    if (keys.Get(event->index, &slot) == nullptr) return file_by_file();
    Sum& sum = sums[slot];
    if (sum.files == 0) order.push_back(slot);
    if (__builtin_add_overflow(sum.files, 1, &sum.files) ||
        __builtin_add_overflow(sum.lines, event->lines, &sum.lines) ||
        __builtin_add_overflow(sum.bytes, event->bytes, &sum.bytes)) {
      return Outcome::kDeclined;
    }
  }

  // Each key's new list, holding the run's sums for now. Kept out of the
  // collector's sight until it is stored, so that host code run by a
  // collection meanwhile cannot reach a list that is not finished.
  std::vector<OwnedRef> updated(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Sum& sum = sums[order[k]];
    OwnedRef values[3] = {OwnedRef(NewInt(sum.files)),
                          OwnedRef(NewInt(sum.lines)),
                          OwnedRef(NewInt(sum.bytes))};
    if (!values[0] || !values[1] || !values[2]) return file_by_file();
    OwnedRef list(PyList_New(3));
    if (!list) return file_by_file();
    PyObject_GC_UnTrack(list.get());
    for (Py_ssize_t i = 0; i < 3; ++i) {
      PyList_SET_ITEM(list.get(), i, values[i].release());
    }
    updated[k] = std::move(list);
  }

  // A collection these objects started runs now, before the stores.
  if (!RunWaitingWork()) return file_by_file();

  // No host code runs from here to the last store.
  ModuleState& state = State();
  OwnedRef table(LookupName(state.names.file_extension_count));
  if (!table) {
    PyErr_Clear();  // the run file by file raises it where it belongs
    return Outcome::kDeclined;
  }
  if (!PyDict_CheckExact(table.get()) ||
      !AllKeysPlain(table.get(), keys.form())) {
    return Outcome::kDeclined;
  }
  if (journal != nullptr && journal->table &&
      journal->table.get() != table.get()) {
    return Outcome::kDeclined;
  }
  std::vector<OwnedRef> entries(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    PyObject* entry = PyDict_GetItem(table.get(), keys.Get(order[k]));
    if (entry == nullptr) continue;
    if (!IsPlainEntry(entry)) return Outcome::kDeclined;
    entries[k] = OwnedRef::Borrow(entry);
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    PyObject* entry = entries[k].get();
    if (entry == nullptr) continue;
    PyObject* list = updated[k].get();
    for (Py_ssize_t i = 0; i < 3; ++i) {
      // The old value is the left operand, as one store per file has it.
      PyObject* added =
          PyNumber_Add(PyList_GET_ITEM(entry, i), PyList_GET_ITEM(list, i));
      if (added == nullptr) return file_by_file();  // nothing stored yet
      Py_SETREF(PyList_GET_ITEM(list, i), added);
    }
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    PyObject_GC_Track(updated[k].get());
    PyObject* key = keys.Get(order[k]);
    if (PyDict_SetItem(table.get(), key, updated[k].get()) != 0) {
      return Outcome::kRaised;
    }
    if (journal != nullptr) {
      if (!journal->table) journal->table = OwnedRef::Borrow(table.get());
      EarlyStores::Journal::Key& noted = journal->keys[order[k]];
      if (!noted.stored) {
        noted.stored = true;
        noted.key = OwnedRef::Borrow(key);
        noted.before = std::move(entries[k]);
      }
      // The list it replaces is the table's no longer: freeing it frees
      // only integers.
      noted.last = std::move(updated[k]);
    }
  }
  return Outcome::kDone;
}

// Records one file as the generic item_line_count does.
Outcome RecordOne(KeyObjects& keys, const Event& event) {
  PyObject* key = keys.Get(event.index);
  OwnedRef lines(NewInt(event.lines));
  OwnedRef bytes(NewInt(event.bytes));
  if (key == nullptr || !lines || !bytes || !RunWaitingWork()) {
    return Outcome::kRaised;
  }
  return RecordFile(key, lines.get(), bytes.get()) == 0 ? Outcome::kDone
                                                        : Outcome::kRaised;
}

// Prints the missing-directory line of |path| through the builtin print.
Outcome PrintMissing(const PathForm& form, const std::string& path) {
  ModuleState& state = State();
  OwnedRef text(form.HostPath(path));
  OwnedRef items(text ? PyTuple_Pack(3, state.texts.missing_prefix, text.get(),
                                     state.texts.missing_suffix)
                      : nullptr);
  OwnedRef printed(
      items && RunWaitingWork()
          ? PyObject_Call(state.builtin.print, items.get(), nullptr)
          : nullptr);
  return printed ? Outcome::kDone : Outcome::kRaised;
}

// Applies the effects in order; the site of the first that fails (or of
// a signal's exception), if any.
std::optional<WalkSite> ApplyEffects(const RecursionModel& model,
                                     const PathForm& form,
                                     const WalkEffects& effects) {
  // The depth goes back to the caller's however this ends, a C++
  // exception (std::bad_alloc) included.
  ScopedRecursionDepth depth(PyThreadState_GET());
  KeyObjects keys(effects.keys, form);
  const std::vector<Event>& events = effects.events;
  std::size_t applied = 0;
  // Where the next run of file events ends, and whether it was recorded
  // by its sums already.
  std::size_t run_end = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& event = events[i];
    if (event.file && i >= run_end) {
      run_end = i;
      while (run_end < events.size() && events[run_end].file) ++run_end;
      if (PyErr_CheckSignals() != 0) return event.site();
      // Host code that a collection runs meanwhile finds the depth of the
      // run's first file.
      depth.Set(model.DepthOf(event.site()));
      Outcome summed = run_end - i > 1 ? RecordSums(keys, &events[i],
                                                    &events[run_end - 1] + 1)
                                       : Outcome::kDeclined;
      if (summed == Outcome::kRaised) return event.site();
      if (summed == Outcome::kDone) {
        i = run_end - 1;
        continue;
      }
    }
    // A Ctrl-C stops the application there, as it would have stopped the
    // walk.
    if (++applied % kEventsPerSignalCheck == 0 && PyErr_CheckSignals() != 0) {
      return event.site();
    }
    // Host code that runs meanwhile (a stream's write, a number's
    // addition) finds the depth the generic path would have.
    depth.Set(model.DepthOf(event.site()));
    Outcome done = event.file
                       ? RecordOne(keys, event)
                       : PrintMissing(form, effects.missing[event.index]);
    if (done != Outcome::kDone) return event.site();
  }
  return std::nullopt;
}

}  // namespace

Outcome EarlyStores::Store(WalkEffects* effects, WalkSite* failed_at) {
  if (ended_) return Outcome::kDeclined;
  std::vector<Event>& events = effects->events;
  // The leading run of files; a missing-directory line after it ends the
  // early stores.
  std::size_t run_end = 0;
  while (run_end < events.size() && events[run_end].file) ++run_end;
  Outcome outcome =
      run_end < events.size() ? Outcome::kDeclined : Outcome::kDone;
  if (run_end > 0) {
    ScopedRecursionDepth depth(PyThreadState_GET());
    const WalkSite site = events.front().site();
    Outcome stored = Outcome::kDeclined;
    if (PyErr_CheckSignals() != 0) {
      stored = Outcome::kRaised;
    } else {
      try {
        // One for the whole walk, so that each host key is journalled
        // under one index however the batches meet its extensions.
        if (!keys_) keys_ = std::make_unique<KeyObjects>(effects->keys, form_);
        if (journal_.keys.size() < keys_->size()) {
          journal_.keys.resize(keys_->size());
        }
        // Host code that a collection runs meanwhile finds the depth of
        // the run's first file.
        depth.Set(model_.DepthOf(site));
        stored = RecordSums(*keys_, events.data(), events.data() + run_end,
                            &journal_);
      } catch (...) {
        // Out of memory before the first store: the run waits for the end.
        stored = Outcome::kDeclined;
      }
    }
    if (stored == Outcome::kRaised) {
      *failed_at = site;
      return Outcome::kRaised;
    }
    if (stored == Outcome::kDone) {
      events.erase(events.begin(),
                   events.begin() + static_cast<std::ptrdiff_t>(run_end));
    } else {
      outcome = Outcome::kDeclined;
    }
  }
  if (outcome == Outcome::kDeclined) ended_ = true;
  return outcome;
}

void EarlyStores::TakeBack() {
  ended_ = true;
  if (!journal_.table) return;
  PyObject* table = journal_.table.get();
  for (Journal::Key& noted : journal_.keys) {
    if (!noted.stored) continue;
    // Only an identity test on what the lookup found: the lookup may run
    // host code (a key of another type that compares equal), the test
    // does not.
    const bool still_ours =
        PyDict_GetItem(table, noted.key.get()) == noted.last.get();
    if (!still_ours) continue;
    const int restored = noted.before ? PyDict_SetItem(table, noted.key.get(),
                                                       noted.before.get())
                                      : PyDict_DelItem(table, noted.key.get());
    if (restored != 0) PyErr_Clear();  // neither allocates: no MemoryError
  }
  journal_ = Journal();
}

void PendingException::Fetch() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  type.Reset(t);
  value.Reset(v);
  traceback.Reset(tb);
}

void PendingException::Restore() {
  PyErr_Restore(type.release(), value.release(), traceback.release());
}

Outcome ApplyWalk(const RecursionModel& model, const PathForm& form,
                  const WalkEffects& effects, PendingException pending,
                  const WalkEnd& end, PyObject** result) {
  *result = nullptr;
  if (std::optional<WalkSite> failed_at = ApplyEffects(model, form, effects)) {
    // The first failure in walk order wins; a signal taken later is
    // dropped with the walk.
    pending = PendingException();
    model.AddEntries(*failed_at);
    return Outcome::kRaised;
  }
  if (pending) {
    pending.Restore();
    model.AddEntries(end.status.ok() ? WalkSite{0, true} : end.failure.site);
    return Outcome::kRaised;
  }
  if (!end.status.ok()) {
    SetHostError(end.status, &form);
    model.AddEntries(end.failure.site);
    return Outcome::kRaised;
  }
  *result = end.total ? NewInt(*end.total) : NewNone();
  return *result != nullptr ? Outcome::kDone : Outcome::kRaised;
}

}  // namespace zemb::module

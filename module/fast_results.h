// Putting the results of a fast walk into the host, in walk order and the
// way the generic path would have: each counted file recorded in
// fileExtensionCount (a new list per store, so a rebound or vanished table
// fails where it would), each missing directory printed through the
// builtin print, both at the recursion depth the generic path would have
// there; the first failure in walk order stops it and is raised with the
// traceback entries the generic path would have added on its way out.

#ifndef ZEMB_MODULE_FAST_RESULTS_H_
#define ZEMB_MODULE_FAST_RESULTS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/walker.h"
#include "module/outcome.h"
#include "module/owned_ref.h"
#include "module/path_form.h"
#include "module/python.h"
#include "module/recursion_model.h"
#include "system/status.h"

namespace zemb::module {

// One effect of the walk, to be applied under the lock in walk order. A
// walk keeps one per file until it is applied, so it is packed into 24
// bytes (a plain struct took 40: 76 MiB for 2,000,000 files).
struct Event {
  Event(bool is_file, WalkSite at, std::uint32_t entry, std::int64_t line_count,
        std::int64_t byte_count)
      : lines(line_count),
        bytes(byte_count),
        index(entry),
        depth(static_cast<std::uint32_t>(at.depth)),
        file(is_file ? 1 : 0),
        listing(at.listing ? 1 : 0) {}

  WalkSite site() const {
    return WalkSite{static_cast<int>(depth), listing != 0};
  }

  std::int64_t lines;
  std::int64_t bytes;
  std::uint32_t index;        // into WalkEffects::keys (file) or ::missing
  std::uint32_t depth : 30;   // the site's
  std::uint32_t file : 1;     // else a missing directory
  std::uint32_t listing : 1;  // the site's
};
static_assert(sizeof(Event) == 24);

// What a walk did, gathered without the interpreter lock.
struct WalkEffects {
  std::vector<Event> events;
  std::vector<std::string> keys;     // extension keys, each once
  std::vector<std::string> missing;  // paths of missing directories
};

// An exception taken from the host to be raised later (a signal handler's,
// during the walk). Destroy under the interpreter lock.
struct PendingException {
  OwnedRef type;
  OwnedRef value;
  OwnedRef traceback;

  explicit operator bool() const { return type.get() != nullptr; }
  // Takes the host's current exception, if any.
  void Fetch();
  // Makes it the host's current exception again.
  void Restore();
};

// How the walk ended: its status, where it failed (when it did), and its
// total (no value for a missing directory).
struct WalkEnd {
  Status status;
  WalkFailure failure;
  std::optional<std::int64_t> total;
};

// The host object of each extension key of a walk (WalkEffects::keys), of
// the walked path's type, made at first use, and the index of the entry it
// is recorded under. Use under the interpreter lock.
class KeyObjects final {
 public:
  // |keys| may grow meanwhile; it must outlive the object.
  KeyObjects(const std::vector<std::string>& keys, const PathForm& form);
  KeyObjects(const KeyObjects&) = delete;
  KeyObjects& operator=(const KeyObjects&) = delete;

  std::size_t size() const { return texts_.size(); }
  const PathForm& form() const { return form_; }

  // The host key of keys[index] (borrowed from this object), and in *slot
  // the index of the first key made whose host key is equal to it; nullptr
  // with the exception set when it cannot be made.
  PyObject* Get(std::uint32_t index, std::uint32_t* slot = nullptr);

 private:
  struct Made {
    OwnedRef object;
    std::uint32_t slot = 0;
  };
  const std::vector<std::string>& texts_;
  const PathForm& form_;
  std::vector<Made> made_;
  // A str walk's host keys, by TextIdentity, each with its slot.
  std::unordered_map<std::string, std::uint32_t> slots_;
};

// Stores made while the walk is still going, a batch of counted files at a
// time, so that a long walk neither keeps one effect per file until its
// end nor leaves every store to then. Only what can be taken back is stored
// early: the sums of runs of files, in a table that is a plain dict with
// plain keys and entries (as RecordSums requires). A missing-directory line
// is printed and cannot be taken back, so the first one ends early stores
// for the walk. Each key remembers what the table held for it before its
// first early store, so that a walk handed over to the generic path after
// all (too deep for the host's limit) leaves the table as it found it.
// Create, use and destroy under the interpreter lock.
class EarlyStores {
 public:
  EarlyStores(const RecursionModel& model, const PathForm& form)
      : model_(model), form_(form) {}
  EarlyStores(const EarlyStores&) = delete;
  EarlyStores& operator=(const EarlyStores&) = delete;

  // Stores the leading file events of effects->events and takes them out
  // of it. kDone: every event was stored. kDeclined: the stores stopped
  // before an event that cannot be stored early (it and the rest stay,
  // for ApplyWalk), and no later call stores anything. kRaised: the
  // exception set (a signal's, or a store that failed) belongs to the
  // event at *failed_at, which ends the walk there.
  Outcome Store(WalkEffects* effects, WalkSite* failed_at);

  // Gives every key stored early what the table held for it before, where
  // the table still holds the list the last early store left (anything
  // stored there since is left alone). Nothing is stored early afterwards.
  void TakeBack();

  // What the early stores changed.
  struct Journal {
    struct Key {
      bool stored = false;
      OwnedRef key;     // the host's key object
      OwnedRef before;  // the entry before the first store; null: none
      OwnedRef last;    // the list the last early store put there
    };
    OwnedRef table;         // the table the first early store found
    std::vector<Key> keys;  // by index into WalkEffects::keys
  };

 private:
  const RecursionModel& model_;
  const PathForm& form_;
  bool ended_ = false;
  std::unique_ptr<KeyObjects> keys_;  // made at the first store
  Journal journal_;
};

// Applies |effects| in order, then the walk's outcome (every path, key and
// file name handed to the host of |form|'s type): kDone with *result
// the count (a new reference), or kRaised with the first failure in walk
// order set (|pending| before the walk's own) and the traceback entries of
// the module functions it left below the called one. REQUIRES: the
// interpreter lock is held.
Outcome ApplyWalk(const RecursionModel& model, const PathForm& form,
                  const WalkEffects& effects, PendingException pending,
                  const WalkEnd& end, PyObject** result);

}  // namespace zemb::module

#endif  // ZEMB_MODULE_FAST_RESULTS_H_

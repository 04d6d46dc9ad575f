// HostReadsGuard: the names a set of host functions can read while they run,
// with what each held when they were gathered, so that a later check can
// tell whether calling those functions could still behave as they did.

#ifndef ZEMB_MODULE_HOST_READS_GUARD_H_
#define ZEMB_MODULE_HOST_READS_GUARD_H_

#include <cstddef>
#include <vector>

#include "module/owned_ref.h"
#include "module/python.h"

namespace zemb::module {

// True when |dict| is a plain dict whose lookups compare string keys only,
// so that PyDict_GetItem with an exact str key runs no host code. A dict
// that has ever held another kind of key compares with the host's __eq__.
bool StringKeyedDict(PyObject* dict);

// Gathered once, then only checked. Holds a reference of its own to every
// dict, key, value, function, code object and defaults tuple it records,
// so identities stay meaningful; it must be destroyed under the
// interpreter lock. Not copyable (one owner per reference); movable.
class HostReadsGuard final {
 public:
  HostReadsGuard() = default;
  HostReadsGuard(const HostReadsGuard&) = delete;
  HostReadsGuard& operator=(const HostReadsGuard&) = delete;
  HostReadsGuard(HostReadsGuard&&) = default;
  HostReadsGuard& operator=(HostReadsGuard&&) = default;

  // Records what |key| (an exact str) holds in |dict| now, or that it is
  // not there. False when |dict| is not a StringKeyedDict.
  bool Record(PyObject* dict, PyObject* key);

  // Records everything the Python functions |roots| can read by name while
  // they run, transitively: for each function reached, its code and
  // defaults, and for every name its code objects (nested ones too)
  // load, what the name holds in the function's globals, or else in its
  // builtins, and in every module namespace reached; a value that is a
  // function or a module is followed in turn. False when that cannot be
  // shown to cover what the functions can run: a root that is not a
  // Python function, a function with a closure, a namespace that is not a
  // StringKeyedDict, a non-exact module, or a value whose use could run
  // host code of its own (an instance of a host class, a method...).
  // The guard is then unusable.
  bool Gather(PyObject* const* roots, std::size_t count);

  // True when every recorded dict is still a StringKeyedDict, every key
  // holds the same object (or is still absent) and every function keeps
  // its code and defaults (a closure is read-only, and none is
  // accepted). Runs no host code, allocates nothing.
  bool Holds() const;

  // The dict lookups each Holds() makes.
  std::size_t lookups() const { return entries_.size(); }

 private:
  struct Entry {
    OwnedRef dict;
    OwnedRef key;
    OwnedRef value;  // empty: the key was absent
  };
  struct FunctionParts {
    OwnedRef function;
    OwnedRef code;
    OwnedRef defaults;  // empty: none
  };

  // Each returns false when what the functions read cannot be shown
  // covered.
  bool AddDict(PyObject* dict, bool namespace_of_module);
  // Sets *value to what |key| holds in |dict| (nullptr: absent), recording
  // the entry if it is new and either present or |record_absent|.
  bool Lookup(PyObject* dict, PyObject* key, bool record_absent,
              PyObject** value);
  // Follows a value found: a function is queued, a module's namespace
  // joins the ones searched, anything else must be inert.
  bool Reach(PyObject* value);
  // Appends the names |code| and the code nested in it load.
  bool AddNames(PyObject* code, std::vector<PyObject*>* names);
  bool VisitFunction(std::size_t index);

  std::vector<OwnedRef> dicts_;               // every dict looked up
  std::vector<PyObject*> module_namespaces_;  // of those, held in dicts_
  std::vector<OwnedRef> names_;               // every name loaded
  std::vector<Entry> entries_;
  std::vector<FunctionParts> functions_;
  OwnedRef builtins_key_;
  bool grew_ = false;  // an entry with a value or a function was added
};

}  // namespace zemb::module

#endif  // ZEMB_MODULE_HOST_READS_GUARD_H_

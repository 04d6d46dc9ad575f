// Facts about a running CPython 3 that only its internal state holds (see
// interpreter_internals.c). Built and used on 3.x only; every function runs
// no host code and allocates nothing, unless it says otherwise, and must
// be called with the interpreter lock held.

#ifndef ZEMB_MODULE_INTERPRETER_INTERNALS_H_
#define ZEMB_MODULE_INTERPRETER_INTERNALS_H_

#ifdef __cplusplus
extern "C" {
#endif

// 1 when an audit hook (sys.addaudithook or PySys_AddAuditHook) is
// installed: it would see the events of the host's own os.listdir and
// open.
int ZembAuditHooksInstalled(void);

// 1 when a sys.monitoring tool is registered (3.12 and later): it may see
// every call the host's functions make.
int ZembMonitoringInUse(void);

// Learns what ZembStrKeyedDict needs from fresh dicts; allocates (and may
// run the collector), so it runs at initialisation. 0, or -1 when the
// interpreter's dicts are not laid out as expected: every dict then counts
// as not str-keyed.
int ZembLearnDictKinds(void);

// 1 when |dict| is an exact dict whose keys are all exact str, so that a
// lookup of an exact str key compares str with str in C only.
int ZembStrKeyedDict(PyObject* dict);

#ifdef __cplusplus
}
#endif

#endif  // ZEMB_MODULE_INTERPRETER_INTERNALS_H_

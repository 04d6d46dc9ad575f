// How a step that stands in for host code ended.

#ifndef ZEMB_MODULE_OUTCOME_H_
#define ZEMB_MODULE_OUTCOME_H_

namespace zemb::module {

// kDone: the step did its work. kDeclined: it did nothing the host could
// observe, and the caller does the work another way. kRaised: it failed,
// with the host exception set.
enum class Outcome { kDone, kDeclined, kRaised };

}  // namespace zemb::module

#endif  // ZEMB_MODULE_OUTCOME_H_

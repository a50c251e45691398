// Compiled, never run, by the compile_rules tests (cmake/compile_rules.cmake)
// with the flags of the bridge's own code. As it stands it must compile;
// with NB_BREAK_RULE=<n> case n drops a value the build must refuse to drop.
#include "errors.h"

nb::Status save();
nb::Result<int> count();
nb::Error reason();

nb::Status caller() {
#if NB_BREAK_RULE == 1
  save();  // a Status
#elif NB_BREAK_RULE == 2
  count();  // a Result
#elif NB_BREAK_RULE == 3
  reason();  // an Error
#elif NB_BREAK_RULE == 4
  nb::fail(reason());  // a failure built and not returned
#endif
  (void)save();  // dropped on purpose: allowed
  if (auto n = count(); !n) return nb::fail(n.error());
  return {};
}

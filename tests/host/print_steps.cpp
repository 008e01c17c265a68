#include "print_steps.h"

namespace {

uint64_t gSteps;

} // namespace

// The hook the instrumented code calls. libFuzzer defines its own, so this file stays out of the
// fuzz targets.
extern "C" void __sanitizer_cov_trace_pc() {
  ++gSteps;
}

uint64_t fake::PrintSteps() {
  return gSteps;
}

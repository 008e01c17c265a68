// The formatter's work, counted: the host tests build print.cpp with
// -fsanitize-coverage=trace-pc, which calls a hook at every edge of its control flow that runs.
// Unlike the time it takes, the count is the same on a loaded machine as on an idle one.
#pragma once

#include <cstdint>

namespace fake {

// Edges taken in print.cpp since the program started.
uint64_t PrintSteps();

} // namespace fake

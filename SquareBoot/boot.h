// SquareBoot's whole run, as the removable-media loader: settings, one run of SquareFill per mode
// asked for, each screen judged and saved, results.json, the summary, the wait, the shutdown.
#pragma once

#include <efi/efi.h>

namespace squareboot {

inline constexpr UINTN kMaxRuns = 64;

// Target names the image's own folder on the stick (x64, ia32, aa64, arm). Returns only when
// the firmware's shutdown returns (or, on the fake firmware, always), with the status to return.
EFI_STATUS Boot(const char* Target);

} // namespace squareboot

// Loads an image from SquareBoot's own volume and starts it as a shell would: with the shell
// parameters protocol on its image handle, installed before it starts and removed after.
#pragma once

#include "files.h"

#include <efi/efi.h>

namespace squareboot {

enum class ChildOutcome {
  Ran,     // Status is the image's own
  Refused, // the firmware's verification refused it (Secure Boot), at load or at start: Status
           // is the firmware's
  Failed,  // Status is the firmware's, Step says what failed; it never ran
};

struct ChildResult {
  ChildOutcome Outcome;
  EFI_STATUS Status;
  const char* Step;
  // After a run: the shell parameters could not be removed again (their status), 0 otherwise.
  EFI_STATUS RemoveStatus;
};

// The volume's device path with a file path node for Path appended, in pool; null when the
// volume's path is malformed or pool is short. Freed by the caller.
EFI_DEVICE_PATH_PROTOCOL* FileDevicePath(const EFI_DEVICE_PATH_PROTOCOL* Volume,
                                         const CHAR16* Path);

// Runs the image at Path (\SquareFill\x64\SquareFill.efi) with the argument list of Command,
// split at its spaces ("SquareConform.efi -r \SquareFill\results\001\conformance.json").
ChildResult RunChild(EFI_HANDLE Parent, const Volume& V, const CHAR16* Path, const CHAR16* Command);

// Loads the driver at Path and starts it: Ran when its entry point returned success (it stays
// loaded, as drivers do); otherwise Refused or Failed, with the step and the status, and it is
// unloaded where the firmware still has it.
ChildResult StartDriver(EFI_HANDLE Parent, const Volume& V, const CHAR16* Path);

} // namespace squareboot

// The run-time library: its start-up and tear-down around main, its streams and rand.
#pragma once

#include <efi/efi.h>

namespace rtl {

inline constexpr int kRandMax = 0x7FFFFFFF;

// The next value of the generator, 0 to kRandMax. The state is 1 at load.
int rand();
void srand(unsigned Seed);

struct Stream {
  const char* Device; // "stdin:", "stdout:" or "stderr:"
  const char* Mode;   // "r" or "w"
  VOID* Console;      // the system table's ConIn, ConOut or StdErr
  UINTN Columns;      // of the console's current text mode (output streams)
  UINTN Rows;
};

// The open standard stream Fd (0, 1 or 2) while main runs; null when it is not open.
const Stream* StandardStream(int Fd);

// A status for main to return that an int cannot carry (an error status on the 64-bit targets):
//   return rtl::ExitStatus(EFI_NOT_FOUND);
// The run then returns Status as the image's status, whatever main returns; the value given
// back is Status's low 32 bits.
int ExitStatus(EFI_STATUS Status);

// Starts the run-time library, calls main(Argc, Argv) and tears the library down again.
// Returns main's value (or the status main gave ExitStatus) as the image's status, or
// EFI_OUT_OF_RESOURCES when main could not run.
EFI_STATUS Run(UINTN Argc, CHAR16** Argv);

} // namespace rtl

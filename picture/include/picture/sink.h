// Where encoded bytes go: a file of the shell's, of a file system's, or a test's buffer.
#pragma once

#include <efi/base.h>

namespace picture {

struct ByteSink {
  // Writes all Size bytes or returns an error status.
  EFI_STATUS (*Write)(VOID* Context, const VOID* Data, UINTN Size);
  VOID* Context;
};

} // namespace picture

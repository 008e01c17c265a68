// The removable-media loader: proves SquareFill on a machine with no shell, Secure Boot or not.
#include "boot.h"

#include <startup/entry.h>
#include <startup/globals.h>
#include <startup/rtl.h>

// The firmware starts the loader itself, with no shell and so no argument list: this entry stands
// in for the start-up layer's shell entry and runs main through the same run-time library.
extern "C" EFI_STATUS EFIAPI SquareBootEntry(EFI_HANDLE ImageHandle,
                                             EFI_SYSTEM_TABLE* SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  CHAR16 Name[] = u"SquareBoot.efi";
  CHAR16* Argv[] = {Name, nullptr};
  return rtl::Run(1, Argv);
}

extern "C" int main(int Argc, CHAR16** Argv) {
  (void)Argc;
  (void)Argv;
  return EFI_ERROR(squareboot::Boot(SQUAREBOOT_TARGET)) ? -1 : 0;
}

// The argument list a UEFI Shell gives an application, found on the image handle.
#pragma once

#include <efi/efi.h>

struct ShellArguments {
  const EFI_GUID* Protocol; // the protocol they came from, to be closed again
  UINTN Argc;
  CHAR16** Argv;
};

// Opens the shell parameters protocol on the image handle, else the older shell interface.
// Returns false when the image handle carries neither.
bool OpenShellArguments(EFI_HANDLE ImageHandle, ShellArguments& Arguments);
void CloseShellArguments(EFI_HANDLE ImageHandle, const ShellArguments& Arguments);

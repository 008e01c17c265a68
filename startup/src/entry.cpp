/*
 * Records the firmware's handle and tables in globals, then runs the application with its shell
 * arguments.
 */
#include <startup/entry.h>
#include <startup/globals.h>
#include <startup/rtl.h>

#include "shell_arguments.h"

EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE* gST;
EFI_BOOT_SERVICES* gBS;
EFI_RUNTIME_SERVICES* gRT;

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;

  ShellArguments Arguments;
  if (!OpenShellArguments(ImageHandle, Arguments))
    return kNotStartedFromShell;
  // The status is kept so that the arguments stay open until the run ends.
  EFI_STATUS Status = rtl::Run(Arguments.Argc, Arguments.Argv);
  CloseShellArguments(ImageHandle, Arguments);
  return Status;
}

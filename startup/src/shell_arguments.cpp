/*
 * Finds the argument list that the shell left on the image handle, trying the newer protocol
 * before the older one. The result records which protocol supplied it, so that closing names the
 * same one. Argv is the shell's own array, not a copy.
 */
#include "shell_arguments.h"

#include <startup/globals.h>

namespace {

VOID* OpenOnImage(EFI_HANDLE ImageHandle, const EFI_GUID& Protocol) {
  VOID* Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ImageHandle, &Protocol, &Interface, ImageHandle, nullptr,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status))
    return nullptr;
  // An open that succeeds without an interface is closed here, since the caller sees only null and
  // tries the next protocol.
  if (Interface == nullptr)
    gBS->CloseProtocol(ImageHandle, &Protocol, ImageHandle, nullptr);
  return Interface;
}

} // namespace

bool OpenShellArguments(EFI_HANDLE ImageHandle, ShellArguments& Arguments) {
  if (VOID* Found = OpenOnImage(ImageHandle, EFI_SHELL_PARAMETERS_PROTOCOL_GUID)) {
    auto* Parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL*>(Found);
    Arguments = {&EFI_SHELL_PARAMETERS_PROTOCOL_GUID, Parameters->Argc, Parameters->Argv};
    return true;
  }
  if (VOID* Found = OpenOnImage(ImageHandle, SHELL_INTERFACE_PROTOCOL_GUID)) {
    auto* Interface = static_cast<EFI_SHELL_INTERFACE*>(Found);
    Arguments = {&SHELL_INTERFACE_PROTOCOL_GUID, Interface->Argc, Interface->Argv};
    return true;
  }
  return false;
}

void CloseShellArguments(EFI_HANDLE ImageHandle, const ShellArguments& Arguments) {
  gBS->CloseProtocol(ImageHandle, Arguments.Protocol, ImageHandle, nullptr);
}

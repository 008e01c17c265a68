// A UEFI boot-service driver that puts one fault into the machine's graphics output, for
// SquareConform's end-to-end tests: each build has its fault (kBuildFault). Loaded after an
// earlier build, it first undoes that one's fault, so that one boot can try several in turn; the
// build without a fault just undoes.
//
//   Shell> load GopFault-ignored-source-x.efi
//
// It patches the graphics output of the display device itself (the first one that is not the
// console's own), and leaves a record of its fault on that handle.
#include <startup/globals.h>
#include <startup/print.h>

#include "faults.h"

namespace {

// {3C1E8A4F-7B2D-4E61-9A5C-0F6B2D8E4A71}
constexpr EFI_GUID kRecordGuid = {
    0x3C1E8A4F, 0x7B2D, 0x4E61, {0x9A, 0x5C, 0x0F, 0x6B, 0x2D, 0x8E, 0x4A, 0x71}};

struct Record {
  void (*Undo)();
  const char* Fault;
};
Record gRecord = {gopfault::Undo, nullptr};

EFI_HANDLE DisplayHandle() {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                        &Count, &Handles)) ||
      Count == 0)
    return nullptr;
  EFI_HANDLE Chosen = Handles[0];
  for (UINTN I = 0; I < Count; ++I)
    if (Handles[I] != gST->ConsoleOutHandle) {
      Chosen = Handles[I];
      break;
    }
  gBS->FreePool(Handles);
  return Chosen;
}

} // namespace

namespace gopfault {
// The build's fault: its link names one of the constants written by CMakeLists.txt.
extern const Fault kBuildFault;
} // namespace gopfault

extern "C" EFI_STATUS EFIAPI GopFaultEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  const gopfault::Fault kFault = gopfault::kBuildFault;

  EFI_HANDLE Handle = DisplayHandle();
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  if (Handle == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(Handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                    reinterpret_cast<VOID**>(&Gop))) ||
      Gop == nullptr) {
    Print(u"GopFault: no graphics output to put a fault into\n");
    return EFI_NOT_FOUND;
  }
  Record* Earlier = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Handle, &kRecordGuid, reinterpret_cast<VOID**>(&Earlier))) &&
      Earlier != nullptr) {
    Earlier->Undo();
    gBS->UninstallProtocolInterface(Handle, &kRecordGuid, Earlier);
  }
  if (kFault == gopfault::Fault::None) {
    Print(u"GopFault: no fault\n");
    return EFI_SUCCESS;
  }
  const EFI_STATUS Patched = gopfault::Patch(Gop, kFault);
  if (EFI_ERROR(Patched)) {
    Print(u"GopFault: cannot put %a into the graphics output: %r\n", gopfault::FaultName(kFault),
          Patched);
    return Patched;
  }
  gRecord.Fault = gopfault::FaultName(kFault);
  EFI_HANDLE On = Handle;
  const EFI_STATUS Recorded =
      gBS->InstallProtocolInterface(&On, &kRecordGuid, EFI_NATIVE_INTERFACE, &gRecord);
  if (EFI_ERROR(Recorded)) {
    gopfault::Undo();
    Print(u"GopFault: cannot record its fault: %r\n", Recorded);
    return Recorded;
  }
  Print(u"GopFault: %a\n", gRecord.Fault);
  return EFI_SUCCESS;
}

// The start-up layer's run-time library wants a main; a driver's entry never reaches it.
extern "C" int main(int, CHAR16**) {
  return static_cast<int>(EFI_UNSUPPORTED & 0x7FFFFFFF);
}

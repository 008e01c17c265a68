// Test-only: prints the graphics output's current mode and the text console's size on one line,
// so that a test reads the pixel format and the cursor cell's place from the firmware itself.
#include <startup/entry.h>
#include <startup/globals.h>
#include <startup/print.h>

namespace {

void PrintTextSize() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out = gST->ConOut;
  UINTN Columns = 0;
  UINTN Rows = 0;
  if (Out == nullptr || Out->Mode == nullptr ||
      EFI_ERROR(Out->QueryMode(Out, static_cast<UINTN>(Out->Mode->Mode), &Columns, &Rows)))
    Columns = Rows = 0;
  Print(u" text=%ux%u\n", static_cast<UINT32>(Columns), static_cast<UINT32>(Rows));
}

} // namespace

extern "C" int main(int Argc, CHAR16** Argv) {
  (void)Argc;
  (void)Argv;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                          reinterpret_cast<VOID**>(&Graphics));
  if (EFI_ERROR(Status) || Graphics == nullptr || Graphics->Mode == nullptr ||
      Graphics->Mode->Info == nullptr) {
    Print(u"SF-GOP none %r\n", Status);
    return 0;
  }
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE& Mode = *Graphics->Mode;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& Info = *Mode.Info;
  const EFI_PIXEL_BITMASK& Masks = Info.PixelInformation;
  Print(u"SF-GOP mode=%u/%u size=%ux%u format=%u masks=%08x,%08x,%08x,%08x stride=%u", Mode.Mode,
        Mode.MaxMode, Info.HorizontalResolution, Info.VerticalResolution,
        static_cast<UINT32>(Info.PixelFormat), Masks.RedMask, Masks.GreenMask, Masks.BlueMask,
        Masks.ReservedMask, Info.PixelsPerScanLine);
  PrintTextSize();
  return 0;
}

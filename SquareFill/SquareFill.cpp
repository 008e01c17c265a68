// Paints 100 pseudo-random 100x100 squares on the current graphics mode, 50 ms apart.
#include <picture/squares.h>
#include <startup/entry.h>
#include <startup/globals.h>
#include <startup/print.h>
#include <startup/rtl.h>

EFI_GRAPHICS_OUTPUT_PROTOCOL* gGraphicsOutput;

namespace {

constexpr UINTN kPauseMicroseconds = 50000;

// The current mode's information of a graphics output, or null when it has none to tell.
const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* ModeInfo(const EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics) {
  if (Graphics == nullptr || Graphics->Mode == nullptr)
    return nullptr;
  return Graphics->Mode->Info;
}

// The interface and its mode are read anew for every square: nothing is cached. A square that
// finds no interface or no mode information is not drawn, but its five draws are made all the
// same, so that the squares after it do not change. A dimension of 100 pixels or less puts the
// square at 0 there, and its fill is made all the same.
void PaintSquare(EFI_GRAPHICS_OUTPUT_BLT_PIXEL& Colour) {
  const picture::SquareDraws Draws =
      picture::DrawSquare([] { return static_cast<UINT32>(rtl::rand()); });
  Colour = Draws.Colour;

  EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics = gGraphicsOutput;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info = ModeInfo(Graphics);
  if (Info == nullptr)
    return;
  const picture::Square S =
      picture::Place(Draws, Info->HorizontalResolution, Info->VerticalResolution);
  Graphics->Blt(Graphics, &Colour, EfiBltVideoFill, 0, 0, S.X, S.Y, picture::kSquareSize,
                picture::kSquareSize, 0);
}

} // namespace

extern "C" int main(int Argc, CHAR16** Argv) {
  (void)Argc;
  (void)Argv;

  EFI_STATUS Status = gBS->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                          reinterpret_cast<VOID**>(&gGraphicsOutput));
  // An interface without a current mode to read counts as no graphics output, as none does.
  if (EFI_ERROR(Status) || ModeInfo(gGraphicsOutput) == nullptr) {
    gGraphicsOutput = nullptr;
    Print(u"Loading Graphics_Output_Protocol error!\n");
    return 0;
  }

  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour = {}; // Reserved is never drawn: 0 for the whole run
  for (UINT32 Square = 0; Square < picture::kSquareCount; ++Square) {
    PaintSquare(Colour);
    gBS->Stall(kPauseMicroseconds);
  }
  return 0;
}

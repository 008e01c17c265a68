// Paints 100 pseudo-random 100x100 squares on the current graphics mode, 50 ms apart.
#include <startup/entry.h>
#include <startup/globals.h>
#include <startup/print.h>
#include <startup/rtl.h>

EFI_GRAPHICS_OUTPUT_PROTOCOL* gGraphicsOutput;

namespace {

constexpr int kSquareCount = 100;
constexpr UINTN kSquareSize = 100;
constexpr UINT32 kPositionMargin = 100;
constexpr UINTN kPauseMicroseconds = 50000;

UINT8 RandomByte() {
  return static_cast<UINT8>(static_cast<UINT32>(rtl::rand()) % 256);
}

// Where a square may start so that it ends on the screen. A dimension of 100 pixels or less
// leaves no room (the remainder would divide by zero or wrap), so there it starts at 0; the draw
// is made all the same, so that the squares after it do not change.
UINT32 Coordinate(UINT32 Draw, UINT32 Resolution) {
  if (Resolution <= kPositionMargin)
    return 0;
  return Draw % (Resolution - kPositionMargin);
}

// The current mode's information of a graphics output, or null when it has none to tell.
const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* ModeInfo(const EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics) {
  if (Graphics == nullptr || Graphics->Mode == nullptr)
    return nullptr;
  return Graphics->Mode->Info;
}

// The interface and its mode are read anew for every square: nothing is cached. A square that
// finds no interface or no mode information is not drawn, but its five draws are made all the
// same, so that the squares after it do not change.
void PaintSquare(EFI_GRAPHICS_OUTPUT_BLT_PIXEL& Colour) {
  Colour.Blue = RandomByte();
  Colour.Red = RandomByte();
  Colour.Green = RandomByte();
  const UINT32 DrawY = static_cast<UINT32>(rtl::rand());
  const UINT32 DrawX = static_cast<UINT32>(rtl::rand());

  EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics = gGraphicsOutput;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info = ModeInfo(Graphics);
  if (Info == nullptr)
    return;
  const UINT32 Y = Coordinate(DrawY, Info->VerticalResolution);
  const UINT32 X = Coordinate(DrawX, Info->HorizontalResolution);
  Graphics->Blt(Graphics, &Colour, EfiBltVideoFill, 0, 0, X, Y, kSquareSize, kSquareSize, 0);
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
  for (int Square = 0; Square < kSquareCount; ++Square) {
    PaintSquare(Colour);
    gBS->Stall(kPauseMicroseconds);
  }
  return 0;
}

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

// Each dimension is read from the current mode after its draw, every time: nothing is cached.
void PaintSquare(EFI_GRAPHICS_OUTPUT_BLT_PIXEL& Colour) {
  Colour.Blue = RandomByte();
  Colour.Red = RandomByte();
  Colour.Green = RandomByte();

  UINT32 Draw = static_cast<UINT32>(rtl::rand());
  UINT32 Y = Coordinate(Draw, gGraphicsOutput->Mode->Info->VerticalResolution);
  Draw = static_cast<UINT32>(rtl::rand());
  UINT32 X = Coordinate(Draw, gGraphicsOutput->Mode->Info->HorizontalResolution);

  EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics = gGraphicsOutput;
  Graphics->Blt(Graphics, &Colour, EfiBltVideoFill, 0, 0, X, Y, kSquareSize, kSquareSize, 0);
}

} // namespace

extern "C" int main(int Argc, CHAR16** Argv) {
  (void)Argc;
  (void)Argv;

  EFI_STATUS Status = gBS->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                          reinterpret_cast<VOID**>(&gGraphicsOutput));
  if (EFI_ERROR(Status) || gGraphicsOutput == nullptr) {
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

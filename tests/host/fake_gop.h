// A graphics output that keeps every rule, in memory, for SquareConform's tests: its modes, a
// frame buffer of 32-bit pixels with a stride of its own, QueryMode's information from the fake
// firmware's pool, a SetMode that clears, and Blt's four operations with their bounds. The
// switches break one rule each, as firmware has.
#pragma once

#include <efi/efi.h>

#include <cstdint>
#include <vector>

namespace fake {

class Gop {
public:
  struct Mode {
    UINT32 Width, Height;
    UINT32 Stride = 0; // 0: the width
    EFI_GRAPHICS_PIXEL_FORMAT Format = PixelBlueGreenRedReserved8BitPerColor;
  };
  Gop(std::vector<Mode> Modes, UINT32 Start);
  ~Gop();
  Gop(const Gop&) = delete;
  Gop& operator=(const Gop&) = delete;

  EFI_GRAPHICS_OUTPUT_PROTOCOL Protocol{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE ModeData{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info{};
  std::vector<UINT32> Frame; // 0x00RRGGBB, Stride a row

  // Rules broken.
  bool NullArgumentsAccepted = false; // QueryMode with a null SizeOfInfo or Info succeeds
  bool SetMaxAccepted = false;        // SetMode(MaxMode) returns Success
  bool InfoNotPooled = false;         // QueryMode of the current mode gives Mode->Info itself
  bool EdgeClipped = false;           // a fill across the edge is painted up to it
  bool EdgeSucceeds = false;          // a rectangle across the edge: Success, nothing done
  UINT32 Unsettable = 0xFFFFFFFF;     // a listed mode SetMode refuses
  bool StrideIgnored = false;         // Blt steps rows by the width, not PixelsPerScanLine
  bool RedBlueSwapped = false;        // Blt writes RGB into a buffer declared BGRX
  bool CopyOneRowLow = false;         // VideoToVideo down, or right on its row, is made a row lower

  static Gop& Current();

private:
  static EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL*, UINT32, UINTN*,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION**);
  static EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL*, UINT32);
  static EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL*, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN,
                               UINTN, UINTN);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Describe(UINT32 Number) const;
  UINT32& At(UINTN X, UINTN Y);
  std::vector<Mode> Modes_;
};

} // namespace fake

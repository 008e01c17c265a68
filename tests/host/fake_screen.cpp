// The fake graphics output's read of the screen (EfiBltVideoToBltBuffer), as the firmware's: only
// a rectangle wholly on the screen of its current mode, into a buffer of Delta bytes a row.
#include "fake_firmware.h"

namespace fake {
namespace {

// A colour of a display with Bits of it (1 to 7) as read back: its top bits, and below them zero
// or copies of the top ones.
UINT8 Shown(UINT8 Value, int Bits, bool Repeat) {
  const auto Top = static_cast<UINT8>(Value & (0xFF00 >> Bits));
  UINT8 Out = Top;
  for (int Have = Bits; Repeat && Have < 8; Have += Bits)
    Out = static_cast<UINT8>(Out | Top >> Have);
  return Out;
}

} // namespace

// A display of fewer than 8 bits a colour keeps only each colour's top bits of what was painted.
void Firmware::Reduce(const BltCall& Call, UINTN Delta, const EFI_PIXEL_BITMASK& Masks) const {
  const int Red = __builtin_popcount(Masks.RedMask), Green = __builtin_popcount(Masks.GreenMask),
            Blue = __builtin_popcount(Masks.BlueMask);
  for (UINTN Row = 0; Row < Call.Height; ++Row) {
    auto* To = reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(
        reinterpret_cast<uint8_t*>(Call.Buffer) + Row * Delta);
    for (UINTN Column = 0; Column < Call.Width; ++Column) {
      EFI_GRAPHICS_OUTPUT_BLT_PIXEL& Out = To[Column];
      if (Red > 0 && Red < 8)
        Out.Red = Shown(Out.Red, Red, ReadBackRepeatsBits);
      if (Green > 0 && Green < 8)
        Out.Green = Shown(Out.Green, Green, ReadBackRepeatsBits);
      if (Blue > 0 && Blue < 8)
        Out.Blue = Shown(Out.Blue, Blue, ReadBackRepeatsBits);
    }
  }
}

EFI_STATUS Firmware::ReadBack(const BltCall& Call) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info = Call.This->Mode->Info;
  const uint64_t Right = uint64_t{Call.SourceX} + Call.Width;
  const uint64_t Bottom = uint64_t{Call.SourceY} + Call.Height;
  if (Call.Buffer == nullptr || Call.Width == 0 || Call.Height == 0 ||
      Right > Info->HorizontalResolution || Bottom > Info->VerticalResolution)
    return EFI_INVALID_PARAMETER;
  const UINTN Delta = Call.Delta != 0 ? Call.Delta : Call.Width * sizeof(*Call.Buffer);
  // Not this output's frame buffer (or too large a mode to keep one): a black screen.
  const bool Painted = Call.This == &Graphics && !FrameBuffer.empty() && Right <= FrameWidth_ &&
                       Bottom <= FrameHeight_;
  for (UINTN Row = 0; Row < Call.Height; ++Row) {
    auto* To = reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(
        reinterpret_cast<uint8_t*>(Call.Buffer) + Row * Delta);
    // The rectangle is on the frame buffer when painted: its row through a pointer, which
    // unoptimised code runs far faster than a checked lookup per pixel.
    const UINT32* From =
        Painted ? FrameBuffer.data() + (Call.SourceY + Row) * FrameWidth_ + Call.SourceX : nullptr;
    for (UINTN Column = 0; Column < Call.Width; ++Column) {
      const UINT32 Value = Painted ? From[Column] : 0;
      // Field by field: a braced pixel is a temporary and a copy unoptimised.
      EFI_GRAPHICS_OUTPUT_BLT_PIXEL& Out = To[Column];
      Out.Blue = static_cast<UINT8>(Value);
      Out.Green = static_cast<UINT8>(Value >> 8);
      Out.Red = static_cast<UINT8>(Value >> 16);
      Out.Reserved = ReadReserved;
    }
  }
  if (Info->PixelFormat == PixelBitMask)
    Reduce(Call, Delta, Info->PixelInformation);
  return EFI_SUCCESS;
}

} // namespace fake

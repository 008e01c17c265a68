// The fake graphics output's read of the screen (EfiBltVideoToBltBuffer), as the firmware's: only
// a rectangle wholly on the screen of its current mode, into a buffer of Delta bytes a row.
#include "fake_firmware.h"

namespace fake {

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
  // A display of fewer than 8 bits a colour keeps only each colour's top bits of what was
  // painted, and reads them back with the low bits zero or copies of the top ones.
  UINT8 Keep[3] = {0xFF, 0xFF, 0xFF}; // red, green, blue
  if (Info->PixelFormat == PixelBitMask) {
    const UINT32 Masks[3] = {Info->PixelInformation.RedMask, Info->PixelInformation.GreenMask,
                             Info->PixelInformation.BlueMask};
    for (int C = 0; C < 3; ++C) {
      const int Bits = __builtin_popcount(Masks[C]);
      Keep[C] = Bits >= 8 ? 0xFF : static_cast<UINT8>(0xFF00 >> Bits);
    }
  }
  const bool Reduced = Keep[0] != 0xFF || Keep[1] != 0xFF || Keep[2] != 0xFF;
  const auto Shown = [&](UINT32 Value, int Shift, UINT8 Mask) {
    const UINT8 Top = static_cast<UINT8>(Value >> Shift) & Mask;
    if (!ReadBackRepeatsBits || Mask == 0xFF || Mask == 0)
      return Top;
    UINT8 Out = Top;
    const int Bits = __builtin_popcount(Mask);
    for (int Have = Bits; Have < 8; Have += Bits)
      Out = static_cast<UINT8>(Out | Top >> Have);
    return Out;
  };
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
      if (Reduced) {
        Out.Blue = Shown(Value, 0, Keep[2]);
        Out.Green = Shown(Value, 8, Keep[1]);
        Out.Red = Shown(Value, 16, Keep[0]);
      } else {
        Out.Blue = static_cast<UINT8>(Value);
        Out.Green = static_cast<UINT8>(Value >> 8);
        Out.Red = static_cast<UINT8>(Value >> 16);
      }
      Out.Reserved = ReadReserved;
    }
  }
  return EFI_SUCCESS;
}

} // namespace fake

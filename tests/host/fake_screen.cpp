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
  return EFI_SUCCESS;
}

} // namespace fake

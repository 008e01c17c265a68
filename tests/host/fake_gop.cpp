/*
 * Emulates a graphics output in host memory, with switches that each break one rule. SetMode
 * describes the chosen mode and allocates a cleared frame for it; Blt then checks its rectangle
 * against that mode and moves pixels through At, while callers may also reach the same frame
 * through FrameBufferBase. The protocol's functions are static and find their object through one
 * global pointer, so one output serves at a time. QueryMode needs gBS to be set beforehand.
 */
#include "fake_gop.h"

#include <startup/globals.h>

#include <algorithm>

namespace fake {
namespace {

// Set by the constructor and cleared by the destructor; calls through the protocol are valid only
// in between.
Gop* gCurrentGop;

using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

// Red 0x12, green 0x34 and blue 0x56 give 0x00123456, or 0x00563412 when swapped. Reserved is
// dropped.
UINT32 Pack(const Pixel& P, bool Swapped) {
  return Swapped ? (UINT32{P.Blue} << 16) | (UINT32{P.Green} << 8) | P.Red
                 : (UINT32{P.Red} << 16) | (UINT32{P.Green} << 8) | P.Blue;
}

// Undoes Pack for the same Swapped, so a swap cancels out over a Blt there and back and shows only
// to code that reads or writes the frame directly.
Pixel Unpack(UINT32 V, bool Swapped) {
  const auto High = static_cast<UINT8>(V >> 16), Mid = static_cast<UINT8>(V >> 8),
             Low = static_cast<UINT8>(V);
  return Swapped ? Pixel{High, Mid, Low, 0} : Pixel{Low, Mid, High, 0};
}

} // namespace

Gop::Gop(std::vector<Mode> Modes, UINT32 Start) : Modes_(std::move(Modes)) {
  // Has to come before the SetMode below, which works on Current().
  gCurrentGop = this;
  Protocol.QueryMode = QueryMode;
  Protocol.SetMode = SetMode;
  Protocol.Blt = Blt;
  Protocol.Mode = &ModeData;
  ModeData.MaxMode = static_cast<UINT32>(Modes_.size());
  ModeData.Info = &Info;
  ModeData.SizeOfInfo = sizeof(Info);
  SetMode(&Protocol, Start);
}

Gop::~Gop() {
  gCurrentGop = nullptr;
}

Gop& Gop::Current() {
  return *gCurrentGop;
}

// Number is not checked here; callers compare it with the mode count first. A Stride of 0 stands
// for the width.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Gop::Describe(UINT32 Number) const {
  const Mode& M = Modes_[Number];
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION I{};
  I.HorizontalResolution = M.Width;
  I.VerticalResolution = M.Height;
  I.PixelFormat = M.Format;
  I.PixelsPerScanLine = M.Stride != 0 ? M.Stride : M.Width;
  return I;
}

// With StrideIgnored, pixel 0,1 of a 640-wide mode with stride 648 is cell 640 instead of 648.
// Every Blt operation goes through here, so they still agree with each other.
UINT32& Gop::At(UINTN X, UINTN Y) {
  return Frame[Y * (StrideIgnored ? Info.HorizontalResolution : Info.PixelsPerScanLine) + X];
}

EFI_STATUS EFIAPI Gop::QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 Number, UINTN* Size,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Out) {
  Gop& G = Current();
  if (Size == nullptr || Out == nullptr) {
    if (!G.NullArgumentsAccepted)
      return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
  }
  if (This != &G.Protocol || Number >= G.Modes_.size())
    return EFI_INVALID_PARAMETER;
  // Hands out the output's own Info, which the caller cannot free as pool.
  if (G.InfoNotPooled && Number == G.ModeData.Mode) {
    *Size = sizeof(G.Info);
    *Out = &G.Info;
    return EFI_SUCCESS;
  }
  VOID* Memory = nullptr;
  // Allocated through the boot services, so that the fake firmware counts the buffer until the
  // caller frees it. If this fails, Size and Out stay untouched.
  const EFI_STATUS S = gBS->AllocatePool(EfiBootServicesData, sizeof(G.Info), &Memory);
  if (EFI_ERROR(S))
    return S;
  *static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(Memory) = G.Describe(Number);
  *Size = sizeof(G.Info);
  *Out = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(Memory);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Gop::SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL*, UINT32 Number) {
  Gop& G = Current();
  // Even when accepted, a number past the end changes neither the mode nor the frame.
  if (Number >= G.Modes_.size())
    return G.SetMaxAccepted ? EFI_SUCCESS : EFI_UNSUPPORTED;
  if (Number == G.Unsettable)
    return EFI_DEVICE_ERROR;
  G.Info = G.Describe(Number);
  G.ModeData.Mode = Number;
  // Clears the screen as well as sizing it. The cells may move, so the base and size are taken
  // again afterwards.
  G.Frame.assign(static_cast<size_t>(G.Info.PixelsPerScanLine) * G.Info.VerticalResolution, 0);
  G.ModeData.FrameBufferBase = reinterpret_cast<UINTN>(G.Frame.data());
  G.ModeData.FrameBufferSize = G.Frame.size() * sizeof(UINT32);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Gop::Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL*, Pixel* Buffer,
                           EFI_GRAPHICS_OUTPUT_BLT_OPERATION Op, UINTN Sx, UINTN Sy, UINTN Dx,
                           UINTN Dy, UINTN W, UINTN H, UINTN Delta) {
  Gop& G = Current();
  const UINTN SW = G.Info.HorizontalResolution, SH = G.Info.VerticalResolution;
  if (Op >= EfiGraphicsOutputBltOperationMax || W == 0 || H == 0)
    return EFI_INVALID_PARAMETER;
  const bool ReadsScreen = Op == EfiBltVideoToBltBuffer || Op == EfiBltVideoToVideo;
  const bool WritesScreen = Op != EfiBltVideoToBltBuffer;
  // Subtracts instead of adding, so huge values cannot wrap: on a 320-wide screen, X 310 leaves
  // 10, and a W of 20 is refused.
  auto Fits = [&](UINTN X, UINTN Y) { return X <= SW && W <= SW - X && Y <= SH && H <= SH - Y; };
  if ((ReadsScreen && !Fits(Sx, Sy)) || (WritesScreen && !Fits(Dx, Dy))) {
    if (G.EdgeSucceeds)
      return EFI_SUCCESS;
    if (!G.EdgeClipped || Op != EfiBltVideoFill)
      return EFI_INVALID_PARAMETER;
    // A fill 20 wide at 310 of 320 becomes 10 wide; one starting past the edge becomes 0 wide and
    // paints nothing.
    W = std::min(W, SW - std::min(Dx, SW));
    H = std::min(H, SH - std::min(Dy, SH));
  }
  if (Buffer == nullptr && Op != EfiBltVideoToVideo)
    return EFI_INVALID_PARAMETER;
  // Delta counts bytes, not pixels. Zero means tightly packed rows, 120 bytes for a W of 30.
  const UINTN Row = Delta != 0 ? Delta : W * sizeof(Pixel);
  auto Cell = [&](UINTN X, UINTN Y) -> Pixel& {
    return reinterpret_cast<Pixel*>(reinterpret_cast<UINT8*>(Buffer) + Y * Row)[X];
  };
  switch (Op) {
  case EfiBltVideoFill:
    for (UINTN Y = 0; Y < H; ++Y)
      for (UINTN X = 0; X < W; ++X)
        G.At(Dx + X, Dy + Y) = Pack(*Buffer, G.RedBlueSwapped);
    break;
  case EfiBltVideoToBltBuffer:
    for (UINTN Y = 0; Y < H; ++Y)
      for (UINTN X = 0; X < W; ++X)
        Cell(Dx + X, Dy + Y) = Unpack(G.At(Sx + X, Sy + Y), G.RedBlueSwapped);
    break;
  case EfiBltBufferToVideo:
    for (UINTN Y = 0; Y < H; ++Y)
      for (UINTN X = 0; X < W; ++X)
        G.At(Dx + X, Dy + Y) = Pack(Cell(Sx + X, Sy + Y), G.RedBlueSwapped);
    break;
  default: {
    // Source and destination both a row lower; the row below the screen is not there to read.
    if (G.CopyOneRowLow && (Dy > Sy || (Dy == Sy && Dx > Sx)) && Dy + H < SH) {
      ++Sy;
      ++Dy;
    }
    // The whole source is read before anything is written, so overlapping rectangles copy
    // correctly in every direction.
    std::vector<UINT32> Copy(W * H);
    for (UINTN Y = 0; Y < H; ++Y)
      for (UINTN X = 0; X < W; ++X)
        Copy[Y * W + X] = G.At(Sx + X, Sy + Y);
    for (UINTN Y = 0; Y < H; ++Y)
      for (UINTN X = 0; X < W; ++X)
        G.At(Dx + X, Dy + Y) = Copy[Y * W + X];
    break;
  }
  }
  return EFI_SUCCESS;
}

} // namespace fake

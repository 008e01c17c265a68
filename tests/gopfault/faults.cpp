/*
 * Swaps the three function pointers of one graphics output for wrappers that break a single chosen
 * rule and otherwise pass the call on to the saved originals. Patch fills gState with the output,
 * its own functions and the chosen fault; the wrappers read gState at each call to decide what to
 * spoil; Undo writes the saved values back and empties it. There is one gState, so a second Patch
 * without an Undo between them is refused with EFI_ALREADY_STARTED. The wrappers do their own
 * reading and painting through Original, which goes around the fault.
 */
#include "faults.h"

#include <startup/globals.h>

namespace gopfault {
namespace {

using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;
using Info = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

// A null Gop means that nothing is patched: Patch refuses to run unless it is null, and Undo does
// nothing when it is.
struct State {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt = nullptr;
  Fault Which = Fault::None;
  UINTN TrueFrameBufferSize = 0;
  // The screen as Blt last left it, ShadowWidth pixels a row without padding. It is null for the
  // other faults and when the pool had no room, and then StaleShadow passes its calls on
  // unchanged.
  Pixel* Shadow = nullptr;
  UINT32 ShadowWidth = 0, ShadowHeight = 0;
};
State gState;

VOID* Allocate(UINTN Bytes) {
  VOID* Memory = nullptr;
  return EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Bytes, &Memory)) ? nullptr : Memory;
}

UINT32 Width() {
  return gState.Gop->Mode->Info->HorizontalResolution;
}
UINT32 Height() {
  return gState.Gop->Mode->Info->VerticalResolution;
}

// Each size is compared with what is left after the position, not by adding the two, so a huge W
// cannot wrap round into a pass. The position is tested first: X = 700 on a 640-wide screen fails
// before 640 - 700 is worked out.
bool OnScreen(UINTN X, UINTN Y, UINTN W, UINTN H) {
  return X <= Width() && W <= Width() - X && Y <= Height() && H <= Height() - Y;
}

EFI_STATUS Original(Pixel* Buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION Op, UINTN Sx, UINTN Sy,
                    UINTN Dx, UINTN Dy, UINTN W, UINTN H, UINTN Delta) {
  return gState.Blt(gState.Gop, Buffer, Op, Sx, Sy, Dx, Dy, W, H, Delta);
}

void ShrinkFrameBuffer() {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* M = gState.Gop->Mode;
  gState.TrueFrameBufferSize = M->FrameBufferSize;
  // What the mode needs by its own description: 800x600 with 800 pixels per scan line is 1,920,000
  // bytes, so 1,915,904 is reported. A mode of 4096 bytes or less reports 0 instead of wrapping
  // below zero.
  const UINTN Need =
      static_cast<UINTN>(M->Info->PixelsPerScanLine) * M->Info->VerticalResolution * sizeof(Pixel);
  M->FrameBufferSize = Need > 4096 ? Need - 4096 : 0;
}

// The old copy is freed and a new one taken, because a mode set may have changed the size. Needs
// gState.Gop and gState.Blt in place.
void RefreshShadow() {
  if (gState.Shadow != nullptr)
    gBS->FreePool(gState.Shadow);
  gState.ShadowWidth = Width();
  gState.ShadowHeight = Height();
  gState.Shadow = static_cast<Pixel*>(
      Allocate(static_cast<UINTN>(gState.ShadowWidth) * gState.ShadowHeight * sizeof(Pixel)));
  if (gState.Shadow != nullptr)
    Original(gState.Shadow, EfiBltVideoToBltBuffer, 0, 0, 0, 0, gState.ShadowWidth,
             gState.ShadowHeight, 0);
}

EFI_STATUS EFIAPI FaultyQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 Mode, UINTN* Size,
                                  Info** Out) {
  // With MaxMode 3 the modes are 0 to 2, and a question about mode 3 gets mode 2's answer. Mode >
  // 0 keeps Mode - 1 from wrapping when MaxMode is 0.
  if (gState.Which == Fault::QueryMaxAccepted && This->Mode != nullptr &&
      Mode == This->Mode->MaxMode && Mode > 0)
    return gState.QueryMode(This, Mode - 1, Size, Out);
  return gState.QueryMode(This, Mode, Size, Out);
}

EFI_STATUS EFIAPI FaultySetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 Mode) {
  Pixel* Before = nullptr;
  UINT32 OldWidth = 0, OldHeight = 0;
  // Copied by value before the real SetMode runs, since that may rewrite the structure Info points
  // to.
  Info OldInfo = *This->Mode->Info;
  if (gState.Which == Fault::NoClearOnSetMode) {
    OldWidth = Width();
    OldHeight = Height();
    // The screen has to be read before the mode is set, because a SetMode that follows the rules
    // clears it.
    Before =
        static_cast<Pixel*>(Allocate(static_cast<UINTN>(OldWidth) * OldHeight * sizeof(Pixel)));
    if (Before != nullptr)
      Original(Before, EfiBltVideoToBltBuffer, 0, 0, 0, 0, OldWidth, OldHeight, 0);
  }
  const EFI_STATUS S = gState.SetMode(This, Mode);
  if (!EFI_ERROR(S)) {
    switch (gState.Which) {
    case Fault::NoClearOnSetMode:
      if (Before != nullptr) {
        // Only the part that both modes have is painted back. From 800x600 to 640x480 that is
        // 640x480, while Delta stays at the old row of 3200 bytes so that each row is taken from
        // its right place in Before.
        const UINT32 W = OldWidth < Width() ? OldWidth : Width();
        const UINT32 H = OldHeight < Height() ? OldHeight : Height();
        Original(Before, EfiBltBufferToVideo, 0, 0, 0, 0, W, H, OldWidth * sizeof(Pixel));
      }
      break;
    case Fault::StaleModeInfo:
      *This->Mode->Info = OldInfo;
      break;
    case Fault::SmallFrameBuffer:
      ShrinkFrameBuffer();
      break;
    case Fault::StaleShadow:
      RefreshShadow();
      break;
    default:
      break;
    }
  }
  // Freed here for both outcomes, as Before was taken before the result of the mode set was known.
  if (Before != nullptr)
    gBS->FreePool(Before);
  return S;
}

// Copies cell by cell from the last row and column back: wrong where the destination lies
// before the source in the same rectangle.
EFI_STATUS Backwards(UINTN Sx, UINTN Sy, UINTN Dx, UINTN Dy, UINTN W, UINTN H) {
  for (UINTN Y = H; Y-- > 0;)
    for (UINTN X = W; X-- > 0;) {
      const EFI_STATUS S =
          Original(nullptr, EfiBltVideoToVideo, Sx + X, Sy + Y, Dx + X, Dy + Y, 1, 1, 0);
      if (EFI_ERROR(S))
        return S;
    }
  return EFI_SUCCESS;
}

bool Overlap(UINTN Sx, UINTN Sy, UINTN Dx, UINTN Dy, UINTN W, UINTN H) {
  // Touching edges do not count: a source at column 0 of width 10 and a destination at column 10
  // fail on 10 < 10.
  return Sx < Dx + W && Dx < Sx + W && Sy < Dy + H && Dy < Sy + H;
}

EFI_STATUS EFIAPI FaultyBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, Pixel* Buffer,
                            EFI_GRAPHICS_OUTPUT_BLT_OPERATION Op, UINTN Sx, UINTN Sy, UINTN Dx,
                            UINTN Dy, UINTN W, UINTN H, UINTN Delta) {
  (void)This;
  switch (gState.Which) {
  case Fault::IgnoredSourceX:
    // A rectangle that runs off the screen keeps its Sx, so the firmware's own refusal of it still
    // shows.
    if (Op == EfiBltVideoToBltBuffer && OnScreen(Sx, Sy, W, H))
      Sx = 0;
    break;
  case Fault::LastColumnUnpainted:
    if (Op == EfiBltVideoFill && W > 1 && OnScreen(Dx, Dy, W, H) && Dx + W == Width())
      --W;
    break;
  case Fault::InvalidOperationAccepted:
    if (Op >= EfiGraphicsOutputBltOperationMax)
      return EFI_SUCCESS;
    break;
  case Fault::DeltaAsPixels:
    // For a rectangle 10 pixels wide the row is 40 bytes: a Delta of 0 or 40 passes unchanged, one
    // of 80 becomes 320.
    if ((Op == EfiBltBufferToVideo || Op == EfiBltVideoToBltBuffer) && Delta != 0 &&
        Delta != W * sizeof(Pixel))
      Delta *= sizeof(Pixel);
    break;
  case Fault::WrongOverlap:
    // Moving up and left is the direction in which going backwards spoils the source. With three
    // rows from row 1 to row 0, row 3 lands on row 2 before row 2 is read, and the last row
    // spreads upwards.
    if (Op == EfiBltVideoToVideo && OnScreen(Sx, Sy, W, H) && OnScreen(Dx, Dy, W, H) &&
        Overlap(Sx, Sy, Dx, Dy, W, H) && (Dy < Sy || (Dy == Sy && Dx < Sx)))
      return Backwards(Sx, Sy, Dx, Dy, W, H);
    break;
  case Fault::StaleShadow:
    if (gState.Shadow == nullptr)
      break;
    if (Op == EfiBltVideoToBltBuffer && OnScreen(Sx, Sy, W, H) && Buffer != nullptr) {
      const UINTN Row = Delta != 0 ? Delta : W * sizeof(Pixel);
      for (UINTN Y = 0; Y < H; ++Y)
        for (UINTN X = 0; X < W; ++X)
          reinterpret_cast<Pixel*>(reinterpret_cast<UINT8*>(Buffer) + (Dy + Y) * Row)[Dx + X] =
              gState.Shadow[(Sy + Y) * gState.ShadowWidth + Sx + X];
      return EFI_SUCCESS;
    }
    // After a paint that worked, the destination rectangle alone is read back into the copy.
    // Pixels written straight to the frame buffer therefore stay unseen by later reads.
    if (Op != EfiBltVideoToBltBuffer && Op < EfiGraphicsOutputBltOperationMax) {
      const EFI_STATUS S = Original(Buffer, Op, Sx, Sy, Dx, Dy, W, H, Delta);
      if (!EFI_ERROR(S) && W > 0 && H > 0 && OnScreen(Dx, Dy, W, H))
        Original(gState.Shadow, EfiBltVideoToBltBuffer, Dx, Dy, Dx, Dy, W, H,
                 gState.ShadowWidth * sizeof(Pixel));
      return S;
    }
    break;
  case Fault::ErrorAfterFill:
    if (Op == EfiBltVideoFill) {
      const EFI_STATUS S = Original(Buffer, Op, Sx, Sy, Dx, Dy, W, H, Delta);
      return EFI_ERROR(S) ? S : EFI_DEVICE_ERROR;
    }
    break;
  default:
    break;
  }
  return Original(Buffer, Op, Sx, Sy, Dx, Dy, W, H, Delta);
}

} // namespace

const char* FaultName(Fault F) {
  constexpr const char* kNames[] = {"none",
                                    "ignored-source-x",
                                    "no-clear-on-set-mode",
                                    "query-max-accepted",
                                    "last-column-unpainted",
                                    "invalid-operation-accepted",
                                    "stale-mode-info",
                                    "small-frame-buffer",
                                    "delta-as-pixels",
                                    "wrong-overlap",
                                    "stale-shadow",
                                    "error-after-fill"};
  // A fault added to the enum without a name here, or the other way round, stops the build.
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<UINTN>(Fault::Count));
  return static_cast<UINTN>(F) < static_cast<UINTN>(Fault::Count) ? kNames[static_cast<UINTN>(F)]
                                                                  : "?";
}

EFI_STATUS Patch(EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, Fault F) {
  if (gState.Gop != nullptr)
    return EFI_ALREADY_STARTED;
  if (Gop == nullptr || Gop->Mode == nullptr || Gop->Mode->Info == nullptr)
    return EFI_INVALID_PARAMETER;
  // Filled before the pointers are swapped and before the two helpers below run, as all of them
  // read gState.
  gState = State{Gop, Gop->QueryMode, Gop->SetMode, Gop->Blt, F, 0, nullptr, 0, 0};
  if (F == Fault::SmallFrameBuffer)
    ShrinkFrameBuffer();
  if (F == Fault::StaleShadow)
    RefreshShadow();
  Gop->QueryMode = FaultyQueryMode;
  Gop->SetMode = FaultySetMode;
  Gop->Blt = FaultyBlt;
  return EFI_SUCCESS;
}

void Undo() {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = gState.Gop;
  if (Gop == nullptr)
    return;
  // The real functions go back first, so the QueryMode used below to renew Mode->Info is the
  // firmware's own.
  Gop->QueryMode = gState.QueryMode;
  Gop->SetMode = gState.SetMode;
  Gop->Blt = gState.Blt;
  if (gState.Which == Fault::SmallFrameBuffer)
    Gop->Mode->FrameBufferSize = gState.TrueFrameBufferSize;
  if (gState.Which == Fault::StaleModeInfo) {
    // QueryMode hands out a pool buffer describing the current mode; its content is copied over
    // the stale Info and the buffer is freed here.
    UINTN Size = 0;
    Info* Now = nullptr;
    if (!EFI_ERROR(Gop->QueryMode(Gop, Gop->Mode->Mode, &Size, &Now)) && Now != nullptr) {
      *Gop->Mode->Info = *Now;
      gBS->FreePool(Now);
    }
  }
  if (gState.Shadow != nullptr)
    gBS->FreePool(gState.Shadow);
  gState = State{};
}

} // namespace gopfault

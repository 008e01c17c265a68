// Faults put into a graphics output in place: its three functions are wrapped, each fault
// breaking one rule the way firmware has been seen to break it. One output at a time.
#pragma once

#include <efi/efi.h>

namespace gopfault {

enum class Fault : UINT8 {
  None,
  IgnoredSourceX,           // VideoToBltBuffer reads from column 0 (a rectangle on the screen)
  NoClearOnSetMode,         // SetMode leaves what the screen showed
  QueryMaxAccepted,         // QueryMode(MaxMode) describes the last mode
  LastColumnUnpainted,      // a VideoFill up to the last column stops one short
  InvalidOperationAccepted, // Blt with an operation past the last returns Success
  StaleModeInfo,            // SetMode leaves Mode->Info as it was
  SmallFrameBuffer,         // FrameBufferSize a page short of the mode's
  DeltaAsPixels,            // a Delta other than the rectangle's row taken as pixels
  WrongOverlap,             // VideoToVideo up and left onto its own rectangle copies backwards
  StaleShadow,              // VideoToBltBuffer reads a copy that only Blt keeps up to date
  ErrorAfterFill,           // VideoFill paints, then returns Device Error
  Count
};

const char* FaultName(Fault F); // "none", "ignored-source-x", ...

// Wraps Gop's functions (and changes its Mode where the fault says). Undo puts back the
// functions and what the fault changed in the Mode.
EFI_STATUS Patch(EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, Fault F);
void Undo();

} // namespace gopfault

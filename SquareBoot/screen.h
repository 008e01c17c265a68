// The screen after a run: judged against the picture SquareFill paints in the current mode, and
// saved as a BMP. The shared check code does the work; this is SquareBoot's one door to it.
#pragma once

#include "files.h"

#include <efi/efi.h>

namespace squareboot {

enum class ScreenVerdict { Exact, Wrong, Error };

struct ScreenCheck {
  ScreenVerdict Verdict = ScreenVerdict::Error;
  UINT64 WrongPixels = 0;
  // The first wrong pixel in painting order (Wrong only).
  bool InSquare = false; // else the background
  UINT32 Square = 0;
  UINT32 X = 0, Y = 0;
  UINT8 Shown[3] = {}; // red, green, blue
  UINT8 Expected[3] = {};
  // Error only: what failed.
  EFI_STATUS Status = EFI_SUCCESS;
  const char* Reason = nullptr;
};

ScreenCheck CheckScreen(EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics,
                        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Console);

// The current mode's screen as a 24-bit uncompressed BMP, through Sink.
EFI_STATUS SaveScreen(EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics, const ByteSink& Sink);

} // namespace squareboot

// The checks of one graphics output: its modes, its frame buffer, Blt's four operations and their
// speed, and its EDID. Each leaves its verdicts in Results; the output is left in the mode it
// was found in.
#pragma once

#include <efi/efi.h>

#include "results.h"

namespace conform {

struct Options {
  enum class Modes { Current, All, Size } Which = Modes::Current;
  UINT32 Width = 0, Height = 0; // Modes::Size's
  bool Timed = true;            // the speed checks run (-q: they do not)
};

struct ModeFacts {
  EFI_STATUS Query;
  UINT32 Width, Height, PixelsPerScanLine;
  EFI_GRAPHICS_PIXEL_FORMAT Format;
};

struct OutputFacts {
  static constexpr UINT32 kListed = 64; // modes kept for results.json
  UINT32 StartMode = 0;
  UINT32 MaxMode = 0;
  UINT32 Tested = 0; // modes the deep checks ran on
  bool Restored = true;
  ModeFacts Modes[kListed] = {};
};

// The frame buffer's memory-map region: how many regions the range overlaps, and the type of
// the one holding its base (a test's machine has no memory map worth the name).
struct Region {
  UINTN Overlapping = 0;
  bool Inside = false; // all of it in one region
  UINT32 Type = 0;
};
using RegionLookup = EFI_STATUS (*)(EFI_PHYSICAL_ADDRESS Base, UINT64 Size, Region& Out);
EFI_STATUS FirmwareRegion(EFI_PHYSICAL_ADDRESS Base, UINT64 Size, Region& Out);

// The firmware's clock: counts how often Work runs until a one-shot timer of Window100ns fires
// (at least once).
using Work = EFI_STATUS (*)(VOID* Context);
using Timer = EFI_STATUS (*)(Work Do, VOID* Context, UINT64 Window100ns, UINT64& Runs);
EFI_STATUS FirmwareTimer(Work Do, VOID* Context, UINT64 Window100ns, UINT64& Runs);

struct Environment {
  RegionLookup Lookup = FirmwareRegion;
  Timer Time = FirmwareTimer;
};

void CheckOutput(EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, UINT8 Output, const Options& O, Results& R,
                 OutputFacts& Facts, const Environment& Env = Environment{});

// The EDID's preferred timing (the first detailed timing), false when it has none.
bool PreferredTiming(const UINT8* Edid, UINT32 Size, UINT32& Width, UINT32& Height);

} // namespace conform

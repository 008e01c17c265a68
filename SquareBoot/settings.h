// \SquareFill\settings.txt: ASCII, one key=value a line (CR LF or LF), '#' to the end of the line
// a comment, spaces and tabs around keys and values ignored. Keys: modes (current, all, or a
// list such as 1024x768,640x480), wait (seconds on the summary screen, 0 to shut down at once) and
// identity (basic, or full: the machine's serial numbers and UUID in results.json too), conform
// (no, or yes: SquareConform's checks after the picture runs) and driver (the file name of a
// UEFI driver in the target's folder, loaded and started before anything else).
#pragma once

#include "text.h"

#include <efi/efi.h>

namespace squareboot {

enum class ModeChoice { Current, All, List };

struct ModeSize {
  UINT32 Width;
  UINT32 Height;
};

inline constexpr UINTN kMaxListedModes = 16;
inline constexpr UINT32 kMaxWaitSeconds = 86400;
inline constexpr UINT32 kDefaultWaitSeconds = 60;
inline constexpr UINTN kMaxSettingsBytes = 4096;
inline constexpr UINTN kMaxDriverName = 40;

struct Settings {
  ModeChoice Modes = ModeChoice::Current;
  ModeSize Listed[kMaxListedModes] = {};
  UINTN ListedCount = 0;
  UINT32 WaitSeconds = kDefaultWaitSeconds;
  bool FullIdentity = false;
  bool Conform = false;
  char Driver[kMaxDriverName + 1] = {}; // empty: none
};

// Parses Size bytes of the file. On a fault returns false with one line in Error (which line and
// what is wrong with it); Out then holds the defaults, with each key that was itself valid.
bool ParseSettings(const char* Data, UINTN Size, Settings& Out, Text& Error);

// The modes setting as the file writes it: "current", "all" or "1024x768,640x480".
void DescribeModes(const Settings& S, Text& Out);

} // namespace squareboot

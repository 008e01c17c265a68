// What each run found, its console line and results.json.
#pragma once

#include "files.h"
#include "settings.h"
#include "text.h"

#include <efi/efi.h>
#include <picture/check.h>

namespace squareboot {

enum class Verdict { Exact, Wrong, Refused, Error };

struct Run {
  bool HasMode = false; // "none" when there is no graphics output
  UINT32 Width = 0, Height = 0;
  const char* Format = nullptr; // null when unknown
  bool HasMasks = false;        // a bit-mask format: its masks, from which its precision comes
  EFI_PIXEL_BITMASK Masks = {};
  Verdict Result = Verdict::Error;
  bool HasStatus = false; // SquareFill's status, or the firmware's refusal
  EFI_STATUS Status = 0;
  bool HasScreen = false;                             // TARGET-WxH.bmp was saved
  wholefile::Way ScreenWay = wholefile::Way::Renamed; // how, when it was
  bool Checked = false; // WrongPixels, First and Bits hold the screen check's findings
  UINT64 WrongPixels = 0;
  picture::WrongPixel First = {}; // when WrongPixels is not 0
  picture::Precision Bits = {8, 8, 8};
  bool HasCell = false;          // a cursor cell was allowed in the check
  picture::CursorCell Cell = {}; // that cell, when one was
  UINT32 Tenths = 0;             // load, start and check, in tenths of a second
  char Message[200] = {}; // what went wrong, for the error line and the results; empty if none
};

// "BGRX", "RGBX", "BitMask", "BltOnly"; null for an unknown format.
const char* FormatName(EFI_GRAPHICS_PIXEL_FORMAT Format);

// "x64-1280x800", "x64-none".
void RunName(const char* Target, const Run& R, Text& Out);
// The run's verdict line, without the "SquareBoot: " prefix and the line end.
void VerdictLine(const char* Target, const Run& R, Text& Out);

struct Identity;

struct Summary {
  const char* Target;
  const Settings* Choice; // what was used
  bool SettingsValid;     // false: the file was bad, and "modes" is null
  const Run* Runs;
  UINTN Count;
  wholefile::Way ResultsWay;         // how results.json itself is written
  const Identity* Machine = nullptr; // null: not read
};

// results.json, whole. False when it does not fit.
bool ResultsJson(const Summary& S, Text& Out);

} // namespace squareboot

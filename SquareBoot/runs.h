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

// SquareConform's run after the picture runs, as results.json's conformance section says it.
enum class ConformOutcome {
  NotRun,         // asked for, but there was nowhere to write its results (Message says why)
  Conforms,       // its status: every check passed
  DoesNotConform, // its status: at least one check failed
  CouldNotRun,    // any other status of its own
  Refused,        // the firmware's verification refused it
  NotStarted,     // it never ran (Message: the step and the firmware's status)
};
inline constexpr EFI_STATUS kDoesNotConform = EFI_INCOMPATIBLE_VERSION;

struct Conformance {
  ConformOutcome Outcome = ConformOutcome::NotRun;
  bool HasStatus = false;
  EFI_STATUS Status = 0;
  char Message[160] = {};
};

// The driver settings.txt names, loaded and started before anything else.
struct DriverRun {
  const char* Name = nullptr; // its file name
  bool Started = false;
  EFI_STATUS Status = 0;  // StartImage's (or LoadImage's, when that failed)
  char Message[160] = {}; // why it did not start; empty when it did
};

// "does not conform", as results.json and the console say it.
const char* ConformName(ConformOutcome Outcome);
// The conformance line, without the "SquareBoot: " prefix: "x64 conformance does not conform
// (status 0x19), in \SquareFill\results\001\conformance.json".
void ConformLine(const char* Target, const Conformance& C, const Text& Folder, Text& Out);

struct Summary {
  const char* Target;
  const Settings* Choice; // what was used
  bool SettingsValid;     // false: the file was bad, and "modes" is null
  const Run* Runs;
  UINTN Count;
  wholefile::Way ResultsWay;            // how results.json itself is written
  const Identity* Machine = nullptr;    // null: not read
  const DriverRun* Driver = nullptr;    // null: none asked for
  const Conformance* Conform = nullptr; // null: not asked for
};

// The name of SquareConform's results in the boot's results folder.
inline constexpr const char* kConformanceFile = "conformance.json";

// results.json, whole. False when it does not fit.
bool ResultsJson(const Summary& S, Text& Out);

} // namespace squareboot

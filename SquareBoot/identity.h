// What the machine is, for results.json: its firmware, its SMBIOS names, its graphics output's
// modes and the time of the boot. Everything is read once at the boot's start and copied, since
// the tables are the firmware's and outside input: each fault found in them is a line in Problems,
// never a crash.
#pragma once

#include "text.h"

#include <efi/efi.h>

namespace squareboot {

inline constexpr UINTN kMaxOutputModes = 64;
// The mode numbers queried at most, whatever MaxMode says: a firmware claiming billions would
// otherwise hold the boot in a walk of failing queries.
inline constexpr UINT32 kMaxModeQueries = 256;
inline constexpr UINTN kMaxIdentityProblems = 8;
inline constexpr UINTN kIdentityStringCapacity = 65; // 64 characters
inline constexpr UINTN kIdentityFieldCount = 11;     // the SMBIOS strings read (identity.cpp)

struct OutputMode {
  UINT32 Number, Width, Height, PixelsPerScanLine;
  EFI_GRAPHICS_PIXEL_FORMAT Format;
};

struct Identity {
  bool Full = false; // serial numbers and the UUID too
  bool HasVendor = false;
  char Vendor[kIdentityStringCapacity] = {};
  UINT32 FirmwareRevision = 0;
  UINT32 UefiRevision = 0;

  const char* SmbiosEntry = nullptr; // "64-bit" or "32-bit", the entry point read; null: none
  UINT8 SmbiosMajor = 0, SmbiosMinor = 0;
  bool HasField[kIdentityFieldCount] = {};
  char Field[kIdentityFieldCount][kIdentityStringCapacity] = {};
  bool HasUuid = false;
  UINT8 Uuid[16] = {};

  bool HasGraphics = false;
  UINT32 StartMode = 0;
  UINT32 MaxMode = 0;
  UINT64 FrameBufferSize = 0;
  OutputMode Modes[kMaxOutputModes] = {};
  UINTN ModeCount = 0;

  bool HasTime = false;
  EFI_TIME Time = {};

  char Problems[kMaxIdentityProblems][120] = {};
  UINTN ProblemCount = 0;
  UINTN ProblemsDropped = 0; // past kMaxIdentityProblems
};

// Reads all of it from the system table and Graphics (null: no graphics output). Full: the serial
// numbers and the UUID as well.
void ReadIdentity(const EFI_SYSTEM_TABLE* System, EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics, bool Full,
                  Identity& Out);

// The "machine" object of results.json.
void IdentityJson(const Identity& Id, Text& Out);

// SquareBoot's own version, as members of the "squareboot" object: ", "commit": ..." (the
// build's commit, or null when it was built outside a clone, and whether the tree had changes).
void VersionJson(Text& Out);

} // namespace squareboot

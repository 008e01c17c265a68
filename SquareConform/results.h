// The checks' verdicts, kept in a fixed table for the console lines and results.json.
#pragma once

#include <efi/efi.h>

namespace conform {

enum class Verdict : UINT8 { Pass, Fail, NotApplicable, Recorded };
const char* VerdictName(Verdict V); // "pass", "fail", "not-applicable", "recorded"

// Every check, in the order of kChecks (checks.cpp): its stable id and what the rules require.
enum class Id : UINT8 {
  ModeQuery,
  ModeQueryMax,
  ModeQueryNullSize,
  ModeQueryNullInfo,
  ModeSetMax,
  ModeSet,
  ModeSetNumber,
  ModeSetInfo,
  ModeSetClears,
  FbStride,
  FbSize,
  FbRegion,
  FbReach,
  FbBltLayout,
  FbDirectReadback,
  BltRoundTrip,
  BltFill,
  BltFillLastColumnRow,
  BltFillEdge,
  BltFillStatus,
  BltToVideoDestination,
  BltToVideoSourceX,
  BltToVideoDelta,
  BltToVideoEdge,
  BltToVideoStatus,
  BltToBufferSourceX,
  BltToBufferDestinationX,
  BltToBufferDelta,
  BltToBufferEdge,
  BltToBufferStatus,
  BltVideoToVideo,
  BltVideoToVideoOverlapDown,
  BltVideoToVideoOverlapUp,
  BltVideoToVideoEdge,
  BltVideoToVideoStatus,
  BltInvalidOperation,
  BltZeroSize,
  SpeedFill,
  SpeedToBuffer,
  SpeedToVideo,
  EdidActive,
  EdidDiscovered,
  Count
};

struct CheckInfo {
  const char* Name;     // "mode.query-max"
  const char* Required; // what the rules ask, as one phrase
};
const CheckInfo& Info(Id Check);

constexpr UINT32 kNoMode = 0xFFFFFFFF;
constexpr UINTN kSeenLength = 160;

struct Record {
  UINT8 Output;
  Id Check;
  Verdict Result;
  UINT32 Mode; // kNoMode: the output's as a whole
  char Seen[kSeenLength];
};

class Results {
public:
  static constexpr UINTN kCapacity = 3072;
  // Records a verdict; Seen is printf-like ASCII (the start-up layer's directives, %a for text).
  // A full table drops the record and remembers it.
  void Add(UINT8 Output, UINT32 Mode, Id Check, Verdict V, const char* Seen, ...);
  UINTN Count() const { return Count_; }
  const Record& At(UINTN I) const { return Records_[I]; }
  bool Full() const { return Dropped_; }
  UINTN Tally(Verdict V) const;
  // The first verdict of Check for Output and Mode; null when there is none.
  const Record* Find(UINT8 Output, UINT32 Mode, Id Check) const;
  void Clear() {
    Count_ = 0;
    Dropped_ = false;
  }

private:
  Record Records_[kCapacity] = {};
  UINTN Count_ = 0;
  bool Dropped_ = false;
};

} // namespace conform

/*
 * Turns the outcome of each check into a fixed-size record and answers queries over the records
 * kept. A check's Id is the link between the parts: it is stored in the record and also indexes
 * the table of names and requirements, so a record carries no copy of those texts. Add appends in
 * call order and formats its text at once, while Tally and Find scan only the first Count_
 * records. Nothing here allocates memory or reports an error to the caller; a record that finds no
 * room shows only through Full().
 */
#include "results.h"

#include <startup/print.h>

namespace conform {
namespace {

// Indexed by the numeric value of Id, so the rows must stand in the enum's order: a new check
// needs its row at the same position as its enumerator. For example, Id::ModeSetMax is 4 and finds
// the fifth row, "mode.set-max".
constexpr CheckInfo kChecks[] = {
    {"mode.query", "QueryMode of a listed mode succeeds with Info from pool and SizeOfInfo of at "
                   "least 36 bytes"},
    {"mode.query-max", "QueryMode(MaxMode) returns Invalid Parameter"},
    {"mode.query-null-size", "QueryMode with a null SizeOfInfo returns Invalid Parameter"},
    {"mode.query-null-info", "QueryMode with a null Info returns Invalid Parameter"},
    {"mode.set-max", "SetMode(MaxMode) returns Unsupported and keeps the mode"},
    {"mode.set", "SetMode of a listed mode succeeds"},
    {"mode.set-number", "after SetMode(n), Mode->Mode is n"},
    {"mode.set-info", "after SetMode(n), Mode->Info is what QueryMode(n) gives"},
    {"mode.set-clears", "SetMode leaves the visible screen black"},
    {"fb.stride", "PixelsPerScanLine is at least HorizontalResolution"},
    {"fb.size", "FrameBufferSize is at least PixelsPerScanLine x VerticalResolution x the pixel's "
                "bytes"},
    {"fb.region", "the frame buffer lies inside one memory-map region"},
    {"fb.reach", "the frame buffer is addressable by this image"},
    {"fb.blt-layout", "what Blt writes is in the frame buffer where the format and stride say"},
    {"fb.direct-readback", "what is written into the frame buffer is what VideoToBltBuffer reads"},
    {"blt.round-trip",
     "whole rows written by BufferToVideo read back the same by VideoToBltBuffer"},
    {"blt.video-fill", "VideoFill paints its rectangle and nothing else"},
    {"blt.video-fill.last-column-row",
     "VideoFill of a rectangle ending on the last column and row paints all of it"},
    {"blt.video-fill.edge", "VideoFill across the screen's edge is refused and paints nothing"},
    {"blt.video-fill.status", "VideoFill of a rectangle on the screen returns Success"},
    {"blt.buffer-to-video.destination", "BufferToVideo paints at DestinationX, DestinationY"},
    {"blt.buffer-to-video.source-x", "BufferToVideo takes the buffer's pixels from SourceX on"},
    {"blt.buffer-to-video.delta", "BufferToVideo steps the buffer's rows by Delta bytes from "
                                  "SourceY"},
    {"blt.buffer-to-video.edge", "BufferToVideo across the screen's edge is refused and paints "
                                 "nothing"},
    {"blt.buffer-to-video.status", "BufferToVideo of a rectangle on the screen returns Success"},
    {"blt.video-to-blt.source-x", "VideoToBltBuffer reads the screen from SourceX on"},
    {"blt.video-to-blt.destination-x", "VideoToBltBuffer writes the buffer from DestinationX on "
                                       "and nothing else"},
    {"blt.video-to-blt.delta", "VideoToBltBuffer steps the buffer's rows by Delta bytes from "
                               "DestinationY"},
    {"blt.video-to-blt.edge", "VideoToBltBuffer across the screen's edge is refused"},
    {"blt.video-to-blt.status", "VideoToBltBuffer of a rectangle on the screen returns Success"},
    {"blt.video-to-video", "VideoToVideo copies its rectangle"},
    {"blt.video-to-video.overlap-down",
     "VideoToVideo onto an overlapping rectangle below and right copies as if through a buffer"},
    {"blt.video-to-video.overlap-up",
     "VideoToVideo onto an overlapping rectangle above and left copies as if through a buffer"},
    {"blt.video-to-video.edge", "VideoToVideo across the screen's edge is refused and paints "
                                "nothing"},
    {"blt.video-to-video.status", "VideoToVideo of a rectangle on the screen returns Success"},
    {"blt.invalid-operation", "Blt with an operation past the last returns Invalid Parameter and "
                              "paints nothing"},
    {"blt.zero-size", "(firmware disagree: recorded, not judged)"},
    {"speed.video-fill", "(recorded: a full-screen VideoFill in MB/s)"},
    {"speed.video-to-blt", "(recorded: a full-screen VideoToBltBuffer in MB/s)"},
    {"speed.buffer-to-video", "(recorded: a full-screen BufferToVideo in MB/s)"},
    {"edid.active", "(recorded: the active EDID's preferred timing against the modes)"},
    {"edid.discovered", "(recorded: the discovered EDID's preferred timing against the modes)"},
};
// Catches a row or an enumerator added without its partner. It compares counts only, so two
// swapped rows still compile and would give both checks the wrong name.
static_assert(sizeof(kChecks) / sizeof(kChecks[0]) == static_cast<UINTN>(Id::Count));

} // namespace

// Check must be below Id::Count, as the index is not tested.
const CheckInfo& Info(Id Check) {
  return kChecks[static_cast<UINTN>(Check)];
}

const char* VerdictName(Verdict V) {
  // Without a default case, compilers that warn about unhandled enumerators can point here when a
  // Verdict is added.
  switch (V) {
  case Verdict::Pass:
    return "pass";
  case Verdict::Fail:
    return "fail";
  case Verdict::NotApplicable:
    return "not-applicable";
  case Verdict::Recorded:
    return "recorded";
  }
  return "?";
}

void Results::Add(UINT8 Output, UINT32 Mode, Id Check, Verdict V, const char* Seen, ...) {
  // The table holding exactly kCapacity records is not yet Full(); the first Add after that sets
  // the flag, and the earlier records stay as they are.
  if (Count_ == kCapacity) {
    Dropped_ = true;
    return;
  }
  Record& R = Records_[Count_++];
  R.Output = Output;
  R.Check = Check;
  R.Result = V;
  R.Mode = Mode;
  // VSPrint takes a CHAR16 format, so Seen is widened character by character, which is right for
  // ASCII only. At most 159 characters are taken, leaving room for the terminator, and a null Seen
  // gives an empty text.
  CHAR16 Format[kSeenLength];
  UINTN I = 0;
  for (; Seen != nullptr && Seen[I] != '\0' && I + 1 < kSeenLength; ++I)
    Format[I] = static_cast<CHAR16>(Seen[I]);
  Format[I] = u'\0';
  CHAR16 Wide[kSeenLength];
  va_list Args;
  va_start(Args, Seen);
  VSPrint(Wide, kSeenLength, Format, Args);
  va_end(Args);
  // Narrows the text back to one byte per character. Anything outside 0x20 to 0x7E becomes '?', so
  // a newline (0x0A) or u'é' (0xE9) does too, and the stored text is printable ASCII on a single
  // line.
  UINTN J = 0;
  for (; Wide[J] != u'\0' && J + 1 < kSeenLength; ++J)
    R.Seen[J] = Wide[J] >= 0x20 && Wide[J] < 0x7F ? static_cast<char>(Wide[J]) : '?';
  R.Seen[J] = '\0';
}

// Dropped records are not counted.
UINTN Results::Tally(Verdict V) const {
  UINTN N = 0;
  for (UINTN I = 0; I < Count_; ++I)
    N += Records_[I].Result == V ? 1 : 0;
  return N;
}

// With duplicates, the earliest added wins. kNoMode is compared like any other mode, so it is no
// wildcard. The pointer leads into the table itself: later Adds leave that record alone, but after
// Clear its slot is written again.
const Record* Results::Find(UINT8 Output, UINT32 Mode, Id Check) const {
  for (UINTN I = 0; I < Count_; ++I) {
    const Record& R = Records_[I];
    if (R.Output == Output && R.Mode == Mode && R.Check == Check)
      return &R;
  }
  return nullptr;
}

} // namespace conform

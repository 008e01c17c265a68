/*
 * Tests one graphics output's QueryMode, SetMode and Blt, and adds a verdict for each check to a
 * Results object. CheckOutput drives it: it queries the modes, then hands those the options select
 * to CheckMode, and at the end sets the mode it started from. CheckMode carries its state in a
 * Run, whose Band is a copy in memory of how a strip of the screen should look. A drawing check
 * paints a fresh background, makes one call, makes the same change to Band where one is due, and
 * compares the strip read back with it. Call keeps a tally of statuses along the way, so
 * CheckStatuses has to run after the drawing checks.
 */
#include "checks.h"

#include <startup/division.h>
#include <startup/globals.h>

namespace conform {
namespace {

using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;
using ModeInfo = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

// The smallest mode the pixel checks fit in, and the two bands of rows they work in: one near
// the top, one ending on the last row.
constexpr UINT32 kMinWidth = 128;
// At 64 rows the two bands are rows 8 to 31 and 40 to 63, so they still don't meet. The fixed
// rectangles need fewer columns than kMinWidth: the one furthest right ends at column 89.
constexpr UINT32 kMinHeight = 64;
constexpr UINT32 kBand = 24;
constexpr UINT32 kTop = 8;
// A buffer wider than the rectangles, with room for a firmware that takes Delta as pixels
// (four times as far per row) to stay inside it.
constexpr UINT32 kWide = 64;
// The furthest read with Delta is 33 pixels of row 8. If Delta, 256 bytes, were taken as 256
// pixels, that would end at pixel 8 * 256 + 32 = 2080, still inside the 64 * 48 = 3072 allocated.
constexpr UINT32 kWideRows = 48;
constexpr UINT64 kWindow100ns = 1000000;      // 100 ms
constexpr UINT64 kLongWindow100ns = 10000000; // 1 s, when fewer than kFewRuns fit in the first
constexpr UINT64 kFewRuns = 4;

// Where a 32-bit pixel's colours lie in the frame buffer, and how many bits each keeps.
struct Layout {
  bool Direct = false; // a frame buffer of 32-bit pixels this image can decode
  UINT32 Bytes = 4;
  UINT32 Shift[3] = {16, 8, 0}; // red, green, blue
  UINT32 Bits[3] = {8, 8, 8};
};

// Gives 32 for an empty mask. LayoutOf clears Direct for such a mask, so Encode and Decode never
// shift by it.
UINT32 LowestBit(UINT32 Mask) {
  UINT32 Bit = 0;
  while (Bit < 32 && (Mask & (1u << Bit)) == 0)
    ++Bit;
  return Bit;
}

// Each turn clears the lowest bit still set, so the loop runs once for each set bit.
UINT32 BitCount(UINT32 Mask) {
  UINT32 N = 0;
  for (; Mask != 0; Mask &= Mask - 1)
    ++N;
  return N;
}

// Works out where the colours lie from the mode's format. Bits is kept between 1 and 8 even for a
// format that can't be decoded, because Same uses it in every mode, with or without a frame
// buffer.
Layout LayoutOf(const ModeInfo& I) {
  Layout L;
  switch (I.PixelFormat) {
  case PixelBlueGreenRedReserved8BitPerColor:
    L.Direct = true;
    break;
  case PixelRedGreenBlueReserved8BitPerColor:
    L.Direct = true;
    L.Shift[0] = 0;
    L.Shift[2] = 16;
    break;
  case PixelBitMask: {
    const UINT32 Masks[3] = {I.PixelInformation.RedMask, I.PixelInformation.GreenMask,
                             I.PixelInformation.BlueMask};
    const UINT32 All = Masks[0] | Masks[1] | Masks[2] | I.PixelInformation.ReservedMask;
    // The highest bit used by any mask, the reserved one included, sets the pixel's size. Masks
    // that end at bit 15 give 15 / 8 + 1 = 2 bytes, and only a size of 4 leaves Direct true.
    UINT32 Top = 0;
    for (UINT32 Bit = 0; Bit < 32; ++Bit)
      if (All & (1u << Bit))
        Top = Bit;
    L.Bytes = Top / 8 + 1;
    L.Direct = L.Bytes == 4;
    for (int C = 0; C < 3; ++C) {
      L.Shift[C] = LowestBit(Masks[C]);
      L.Bits[C] = BitCount(Masks[C]);
      if (L.Bits[C] == 0 || L.Bits[C] > 8)
        L.Direct = false;
      // Same shifts by 8 - Bits, so a count above 8 would make the shift negative and a count of 0
      // would make all colours equal. Falling back to 8 compares the whole byte.
      if (L.Bits[C] > 8 || L.Bits[C] == 0)
        L.Bits[C] = 8;
    }
    break;
  }
  default:
    // A mode with no frame buffer can still be drawn on with Blt, so only the direct access is
    // ruled out and Bits stays at 8.
    L.Direct = false;
    L.Bytes = 0;
    break;
  }
  return L;
}

bool HasFrameBuffer(const ModeInfo& I) {
  return I.PixelFormat == PixelBlueGreenRedReserved8BitPerColor ||
         I.PixelFormat == PixelRedGreenBlueReserved8BitPerColor || I.PixelFormat == PixelBitMask;
}

// The top byte of the result is zero, which lets Verify use 0xFFFFFFFF as a mark that can't be a
// colour.
UINT32 Rgb(const Pixel& P) {
  return (static_cast<UINT32>(P.Red) << 16) | (static_cast<UINT32>(P.Green) << 8) | P.Blue;
}

// Equal in the bits the mode keeps of each colour.
bool Same(const Pixel& A, const Pixel& B, const Layout& L) {
  // Only the high bits count. With 5 bits kept, 0x21 and 0x27 both shift down to 4 and are taken
  // as equal, while 0x28 gives 5 and is not.
  const UINT8 Ca[3] = {A.Red, A.Green, A.Blue};
  const UINT8 Cb[3] = {B.Red, B.Green, B.Blue};
  for (int C = 0; C < 3; ++C)
    if ((Ca[C] >> (8 - L.Bits[C])) != (Cb[C] >> (8 - L.Bits[C])))
      return false;
  return true;
}

// Mixes column, row and salt into a hash and takes three of its bytes as colours. Neighbouring
// pixels get unrelated colours, so a copy that lands a row or a column off shows up, and the same
// arguments give the same pixel each time.
Pixel Colour(UINT32 X, UINT32 Y, UINT32 Salt) {
  UINT32 H = X * 0x9E3779B1u ^ (Y + 0x7F4A7C15u) * 0x85EBCA77u ^ Salt * 0xC2B2AE3Du;
  H ^= H >> 15;
  H *= 0x2C1B3C6Du;
  H ^= H >> 12;
  return Pixel{static_cast<UINT8>(H), static_cast<UINT8>(H >> 8), static_cast<UINT8>(H >> 16), 0};
}

// Fills a buffer before a read from the screen, so that pixels the firmware should have left alone
// can be told from those it wrote.
constexpr Pixel kSentinel = {0x5A, 0xA5, 0x3C, 0};

// Drops the low bits the mode doesn't keep, then moves each colour to its place. Red 0x9E with 8
// bits at shift 16 becomes 0x9E0000. Reserved bits are left at zero.
UINT32 Encode(const Pixel& P, const Layout& L) {
  const UINT8 C[3] = {P.Red, P.Green, P.Blue};
  UINT32 V = 0;
  for (int I = 0; I < 3; ++I)
    V |= static_cast<UINT32>(C[I] >> (8 - L.Bits[I])) << L.Shift[I];
  return V;
}

// Undoes Encode, with zeros for the bits that were dropped, so a pixel that has been through both
// is Same as the one it came from. Needs a Layout with Direct set. The result is listed blue
// first, as the pixel type lays it out.
Pixel Decode(UINT32 V, const Layout& L) {
  UINT8 C[3];
  for (int I = 0; I < 3; ++I)
    C[I] = static_cast<UINT8>(((V >> L.Shift[I]) & ((1u << L.Bits[I]) - 1)) << (8 - L.Bits[I]));
  return Pixel{C[2], C[1], C[0], 0};
}

// Returns null when the pool has no room, and the callers turn that into a verdict or a status.
// The memory isn't cleared.
VOID* Allocate(UINTN Bytes) {
  VOID* Memory = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Bytes, &Memory)))
    return nullptr;
  return Memory;
}

// Takes null, so CheckMode can release its three buffers without asking which of them were
// allocated.
void Release(VOID* Memory) {
  if (Memory != nullptr)
    gBS->FreePool(Memory);
}

// The order has to follow EFI_GRAPHICS_OUTPUT_BLT_OPERATION, because Call uses the firmware's
// operation number as the index into Logs and CheckStatuses uses the same index into kStatusOf.
enum Op : UINTN { kFill, kToBuffer, kToVideo, kVideo, kOps };
constexpr Id kStatusOf[kOps] = {Id::BltFillStatus, Id::BltToBufferStatus, Id::BltToVideoStatus,
                                Id::BltVideoToVideoStatus};

struct OpLog {
  UINT32 Calls = 0, Failed = 0;
  // First and the rectangle below describe the first failure only, while Failed counts them all. X
  // and Y are a place on the screen, not in the buffer.
  EFI_STATUS First = EFI_SUCCESS;
  UINTN X = 0, Y = 0, W = 0, H = 0;
};

// One mode's checks: the output, the mode's own description (as QueryMode gave it), the rows.
struct Run {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop;
  UINT8 Output;
  UINT32 Mode;
  ModeInfo Q;
  Layout L;
  // Row belongs to CheckOutput and is shared by all modes; Band, Wide and Small are allocated and
  // released by CheckMode. CheckMode fills this struct by position, so a member added or moved
  // here must be added or moved there too.
  Results& R;
  const Environment& Env;
  UINT32 W = 0, H = 0;
  Pixel* Row = nullptr;  // one row of the widest mode
  Pixel* Band = nullptr; // kBand rows of the screen as they should be
  // The screen row that Band's first row stands for. Background sets it, and At and Verify count
  // from it.
  UINT32 BandTop = 0;
  Pixel* Wide = nullptr;  // kWide x kWideRows
  Pixel* Small = nullptr; // kWide x kWideRows
  OpLog Logs[kOps];
  volatile UINT32* Frame = nullptr; // null: no direct access
  UINT64 FrameRows = 0;             // rows the frame buffer holds by its size

  template <typename... Values> void Add(Id C, Verdict V, const char* Seen, Values... Args) {
    R.Add(Output, Mode, C, V, Seen, Args...);
  }
};

// Makes one Blt and logs its status. Checks that want a refusal pass false for Expected, which
// keeps their error statuses out of the tally CheckStatuses judges.
EFI_STATUS Call(Run& X, Pixel* Buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation, UINTN Sx,
                UINTN Sy, UINTN Dx, UINTN Dy, UINTN W, UINTN H, UINTN Delta, bool Expected = true) {
  const EFI_STATUS Status = X.Gop->Blt(X.Gop, Buffer, Operation, Sx, Sy, Dx, Dy, W, H, Delta);
  // The invalid operation that CheckOddCalls sends equals EfiGraphicsOutputBltOperationMax.
  // Without this test it would index one past the end of Logs.
  if (Expected && Operation < EfiGraphicsOutputBltOperationMax) {
    OpLog& Log = X.Logs[Operation];
    ++Log.Calls;
    // The increment is reached only on a failure, so it counts each one, and the block runs just
    // for the first.
    if (Status != EFI_SUCCESS && Log.Failed++ == 0) {
      Log.First = Status;
      // A fill or a copy from the buffer touches the screen at the destination. For the other two
      // operations the source is the place on the screen that gets logged.
      Log.X = Operation == EfiBltVideoFill || Operation == EfiBltBufferToVideo ? Dx : Sx;
      Log.Y = Operation == EfiBltVideoFill || Operation == EfiBltBufferToVideo ? Dy : Sy;
      Log.W = W;
      Log.H = H;
    }
  }
  return Status;
}

// Into must hold X.W pixels. Verify, Survey and CheckSetMode all read into X.Row, so each read
// overwrites the one before.
EFI_STATUS ReadRow(Run& X, UINT32 Y, Pixel* Into) {
  return Call(X, Into, EfiBltVideoToBltBuffer, 0, Y, 0, 0, X.W, 1, 0);
}

EFI_STATUS WriteRow(Run& X, UINT32 Y, Pixel* From) {
  return Call(X, From, EfiBltBufferToVideo, 0, 0, 0, Y, X.W, 1, 0);
}

// Takes screen coordinates. Py must lie in the kBand rows from BandTop, as nothing checks it. With
// BandTop 8 and a width of 800, pixel 20,12 is Band[4 * 800 + 20].
Pixel& At(Run& X, UINT32 Px, UINT32 Py) {
  return X.Band[static_cast<UINTN>(Py - X.BandTop) * X.W + Px];
}

// Paints the band at Top (kTop, or the last kBand rows) with a pattern of its own, row by row.
void Background(Run& X, UINT32 Top, UINT32 Salt) {
  // Must be set before the loop, since At subtracts it.
  X.BandTop = Top;
  for (UINT32 Y = 0; Y < kBand; ++Y) {
    for (UINT32 Px = 0; Px < X.W; ++Px)
      At(X, Px, Top + Y) = Colour(Px, Top + Y, Salt);
    // The row goes to the screen from Band itself, so the two start out alike. The status isn't
    // looked at here: Call logs it, and a row that wasn't written shows up when the band is read
    // back. Each check uses another Salt, so the remains of an earlier pattern don't pass for this
    // one.
    WriteRow(X, Top + Y, &At(X, 0, Top + Y));
  }
}

// For a height of 600 the band starts at row 576 and ends on row 599. Needs a height of at least
// kBand, or the subtraction wraps; CheckMode turns away modes under kMinHeight first.
UINT32 Bottom(const Run& X) {
  return X.H - kBand;
}

struct Mismatch {
  bool Found = false;
  UINT32 X = 0, Y = 0, Seen = 0, Wanted = 0;
};

// Reads the band back and compares it with what it should be.
Mismatch Verify(Run& X) {
  Mismatch M;
  for (UINT32 Y = X.BandTop; Y < X.BandTop + kBand; ++Y) {
    if (EFI_ERROR(ReadRow(X, Y, X.Row))) {
      // 0xFFFFFFFF in Seen means the row couldn't be read. JudgeBand and JudgeRefusal look for it
      // before they report a colour.
      M = {true, 0, Y, 0xFFFFFFFF, 0};
      return M;
    }
    for (UINT32 Px = 0; Px < X.W; ++Px)
      if (!Same(X.Row[Px], At(X, Px, Y), X.L)) {
        M = {true, Px, Y, Rgb(X.Row[Px]), Rgb(At(X, Px, Y))};
        return M;
      }
  }
  return M;
}

// Changes Band only and leaves the screen alone, so that Band shows what the firmware's own fill
// should have produced.
void FillBand(Run& X, UINT32 Px, UINT32 Py, UINT32 W, UINT32 H, Pixel C) {
  for (UINT32 Y = Py; Y < Py + H; ++Y)
    for (UINT32 I = Px; I < Px + W; ++I)
      At(X, I, Y) = C;
}

void FillPattern(Pixel* Buffer, UINTN Count, UINT32 Salt) {
  // Treats the buffer as rows of kWide pixels that start at row 1000 of the pattern. Pixel 70, for
  // example, gets the colour of column 6 in row 1001.
  for (UINTN I = 0; I < Count; ++I)
    Buffer[I] = Colour(static_cast<UINT32>(I % kWide), static_cast<UINT32>(I / kWide) + 1000, Salt);
}

void FillWith(Pixel* Buffer, UINTN Count, Pixel C) {
  for (UINTN I = 0; I < Count; ++I)
    Buffer[I] = C;
}

// Judges the screen's band after an operation that should succeed.
void JudgeBand(Run& X, Id C, EFI_STATUS Status) {
  // The verdict rests on the pixels alone. An error status with the right pixels passes here and
  // is counted against the operation in CheckStatuses; in this check Status only goes into the
  // message.
  const Mismatch M = Verify(X);
  if (!M.Found)
    X.Add(C, Verdict::Pass, "");
  else if (M.Seen == 0xFFFFFFFF)
    X.Add(C, Verdict::Fail, "row %u could not be read back", M.Y);
  else
    X.Add(C, Verdict::Fail, "pixel %u,%u is #%06x, not #%06x (status %r)", M.X, M.Y, M.Seen,
          M.Wanted, Status);
}

// Judges a refusal: an error status and the band untouched.
void JudgeRefusal(Run& X, Id C, EFI_STATUS Status, bool Exact, bool BufferKept = true) {
  // The band is read back even when the status is right, because a firmware may draw part of a
  // rectangle before it refuses the rest.
  const Mismatch M = Verify(X);
  // Exact asks for EFI_INVALID_PARAMETER itself; otherwise any error status counts as a refusal. A
  // row that can't be read back isn't taken for a changed pixel below, as Call has already logged
  // the failed read.
  const bool Refused = Exact ? Status == EFI_INVALID_PARAMETER : EFI_ERROR(Status);
  if (!Refused)
    X.Add(C, Verdict::Fail, "returned %r", Status);
  else if (M.Found && M.Seen != 0xFFFFFFFF)
    X.Add(C, Verdict::Fail, "returned %r but pixel %u,%u changed to #%06x", Status, M.X, M.Y,
          M.Seen);
  else if (!BufferKept)
    X.Add(C, Verdict::Fail, "returned %r but wrote into the buffer", Status);
  else
    X.Add(C, Verdict::Pass, "returned %r", Status);
}

void CheckFill(Run& X) {
  const Pixel C = {0x21, 0xD3, 0x9E, 0};
  Background(X, kTop, 2);
  // Blt takes a pointer it could write through. Each call gets its own copy, so C stays as it was
  // for the FillBand that follows.
  Pixel Colour1 = C;
  EFI_STATUS S = Call(X, &Colour1, EfiBltVideoFill, 0, 0, 20, kTop + 4, 30, 7, 0);
  FillBand(X, 20, kTop + 4, 30, 7, C);
  JudgeBand(X, Id::BltFill, S);

  Background(X, Bottom(X), 3);
  Pixel Colour2 = C;
  // The rectangle ends exactly on the last column and the last row. At 800 x 600 it covers columns
  // 777 to 799 and rows 595 to 599, which a firmware that is one off in its bounds test would
  // refuse or cut short.
  S = Call(X, &Colour2, EfiBltVideoFill, 0, 0, X.W - 23, X.H - 5, 23, 5, 0);
  FillBand(X, X.W - 23, X.H - 5, 23, 5, C);
  JudgeBand(X, Id::BltFillLastColumnRow, S);

  Background(X, Bottom(X), 4);
  Pixel Colour3 = C;
  // Ten of the twenty columns lie past the right edge. The call is expected to fail, so it isn't
  // logged.
  const EFI_STATUS Right =
      Call(X, &Colour3, EfiBltVideoFill, 0, 0, X.W - 10, X.H - 10, 20, 4, 0, false);
  // The band is checked before the second call, so a change can be put down to the right edge. The
  // second call, which runs three rows past the bottom, reuses this background and so is made only
  // once the first has left it untouched.
  const Mismatch Across = Verify(X);
  if (!EFI_ERROR(Right))
    X.Add(Id::BltFillEdge, Verdict::Fail, "across the right edge: returned %r", Right);
  else if (Across.Found)
    X.Add(Id::BltFillEdge, Verdict::Fail, "across the right edge: returned %r, pixel %u,%u changed",
          Right, Across.X, Across.Y);
  else
    JudgeRefusal(X, Id::BltFillEdge,
                 Call(X, &Colour3, EfiBltVideoFill, 0, 0, 20, X.H - 3, 10, 6, 0, false), false);
}

void CheckToVideo(Run& X) {
  FillPattern(X.Wide, kWide * kWideRows, 5);
  Background(X, kTop, 6);
  // With a Delta of 0 the buffer's rows are as long as the rectangle is wide, so row Y starts at
  // Wide[Y * 30], not at Y * kWide.
  EFI_STATUS S = Call(X, X.Wide, EfiBltBufferToVideo, 0, 0, 37, kTop + 3, 30, 7, 0);
  for (UINT32 Y = 0; Y < 7; ++Y)
    for (UINT32 I = 0; I < 30; ++I)
      At(X, 37 + I, kTop + 3 + Y) = X.Wide[Y * 30 + I];
  JudgeBand(X, Id::BltToVideoDestination, S);

  const UINTN Delta = kWide * sizeof(Pixel);
  Background(X, kTop, 7);
  // A single row that starts 11 pixels into the buffer tests the source column by itself, without
  // relying on how the firmware steps from row to row.
  S = Call(X, X.Wide, EfiBltBufferToVideo, 11, 0, 29, kTop + 5, 33, 1, Delta);
  for (UINT32 I = 0; I < 33; ++I)
    At(X, 29 + I, kTop + 5) = X.Wide[11 + I];
  JudgeBand(X, Id::BltToVideoSourceX, S);

  Background(X, kTop, 8);
  // Here rows are kWide pixels apart and the copy starts at buffer row 3, so its first pixel is
  // Wide[192]. A firmware that ignores Delta or the source row picks other pixels.
  S = Call(X, X.Wide, EfiBltBufferToVideo, 0, 3, 21, kTop + 2, 33, 6, Delta);
  for (UINT32 Y = 0; Y < 6; ++Y)
    for (UINT32 I = 0; I < 33; ++I)
      At(X, 21 + I, kTop + 2 + Y) = X.Wide[(3 + Y) * kWide + I];
  JudgeBand(X, Id::BltToVideoDelta, S);

  Background(X, kTop, 9);
  S = Call(X, X.Wide, EfiBltBufferToVideo, 0, 0, X.W - 10, kTop + 3, 20, 4, 0, false);
  JudgeRefusal(X, Id::BltToVideoEdge, S, false);
}

// Whether Buffer (kWide a row) holds Want's pixels at Dx, Dy (W x H) and the sentinel elsewhere
// in its first Rows rows.
bool BufferHolds(Run& X, const Pixel* Buffer, UINT32 Dx, UINT32 Dy, UINT32 W, UINT32 H, UINT32 Sx,
                 UINT32 Sy, UINT32 Rows, Mismatch& M) {
  // Stops at the first wrong pixel and leaves it in M. With W and H of 0 no pixel counts as
  // inside, so the same loop asks whether the buffer still holds nothing but the sentinel.
  for (UINT32 Y = 0; Y < Rows; ++Y)
    for (UINT32 I = 0; I < kWide; ++I) {
      const bool Inside = I >= Dx && I < Dx + W && Y >= Dy && Y < Dy + H;
      const Pixel Want = Inside ? At(X, Sx + I - Dx, Sy + Y - Dy) : kSentinel;
      if (!Same(Buffer[Y * kWide + I], Want, X.L)) {
        M = {true, I, Y, Rgb(Buffer[Y * kWide + I]), Rgb(Want)};
        return false;
      }
    }
  return true;
}

void JudgeBuffer(Run& X, Id C, EFI_STATUS Status, const Pixel* Buffer, UINT32 Dx, UINT32 Dy,
                 UINT32 W, UINT32 H, UINT32 Sx, UINT32 Sy, UINT32 Rows) {
  // The buffer comes first. Once it holds the right pixels, JudgeBand makes sure that reading the
  // screen didn't change it.
  Mismatch M;
  if (BufferHolds(X, Buffer, Dx, Dy, W, H, Sx, Sy, Rows, M))
    JudgeBand(X, C, Status);
  else
    X.Add(C, Verdict::Fail, "buffer pixel %u,%u is #%06x, not #%06x (status %r)", M.X, M.Y, M.Seen,
          M.Wanted, Status);
}

void CheckToBuffer(Run& X) {
  const UINTN Delta = kWide * sizeof(Pixel);
  Background(X, kTop, 10);
  FillWith(X.Small, kWide * kWideRows, kSentinel);
  // A rectangle of 33 pixels read into a buffer with no Delta: its rows are 33 pixels long, so
  // the buffer is checked as one row of kWide.
  EFI_STATUS S = Call(X, X.Small, EfiBltVideoToBltBuffer, 13, kTop + 4, 0, 0, 33, 1, 0);
  JudgeBuffer(X, Id::BltToBufferSourceX, S, X.Small, 0, 0, 33, 1, 13, kTop + 4, 1);

  Background(X, kTop, 11);
  FillWith(X.Small, kWide * kWideRows, kSentinel);
  // The 33 pixels should land in columns 9 to 41. The sentinel must survive on both sides of them,
  // which shows up a destination column that was ignored.
  S = Call(X, X.Small, EfiBltVideoToBltBuffer, 0, kTop + 4, 9, 0, 33, 1, Delta);
  JudgeBuffer(X, Id::BltToBufferDestinationX, S, X.Small, 9, 0, 33, 1, 0, kTop + 4, 1);

  Background(X, kTop, 12);
  FillWith(X.Small, kWide * kWideRows, kSentinel);
  S = Call(X, X.Small, EfiBltVideoToBltBuffer, 0, kTop + 2, 0, 2, 33, 6, Delta);
  // The rectangle fills buffer rows 2 to 7. Looking at 12 rows also covers the two above it and
  // four below, where only the sentinel should be.
  JudgeBuffer(X, Id::BltToBufferDelta, S, X.Small, 0, 2, 33, 6, 0, kTop + 2, 12);

  Background(X, kTop, 13);
  FillWith(X.Small, kWide * kWideRows, kSentinel);
  S = Call(X, X.Small, EfiBltVideoToBltBuffer, X.W - 10, kTop + 3, 0, 0, 20, 4, 0, false);
  Mismatch M;
  // Size 0 makes BufferHolds look for the sentinel everywhere. Packed without a Delta, a 20 x 4
  // rectangle would take the first 80 pixels, well inside the four rows of 64 that are looked at.
  JudgeRefusal(X, Id::BltToBufferEdge, S, false, BufferHolds(X, X.Small, 0, 0, 0, 0, 0, 0, 4, M));
}

struct Copy {
  Id C;
  UINT32 Sx, Sy, Dx, Dy, W, H;
};

// What the screen's band differs in from the background with Copy made as if through a buffer,
// Shift rows lower (source and destination both; 0: as asked): how many pixels, in how many rows,
// between which rows and columns, and the first.
struct Damage {
  bool Unread = false, Unknown = false;
  UINT32 Count = 0, Rows = 0, Top = 0, Bottom = 0, Left = 0, Right = 0;
  Mismatch First;
};

// Compares the screen with the copy as it ought to be, without building a second band. Band must
// still hold the background from before the copy: source pixels are taken from it, so overlapping
// rectangles come out as if they had gone through a buffer.
Damage Survey(Run& X, const Copy& K, UINT32 Shift, bool Higher) {
  Damage D;
  const UINT32 Dy = Higher ? K.Dy - Shift : K.Dy + Shift;
  const UINT32 Sy = Higher ? K.Sy - Shift : K.Sy + Shift;
  // The subtractions above may wrap when Shift is larger than the row; the first test catches
  // that. A shifted rectangle that leaves the band can't be judged, as Band has no rows for it,
  // and comes back as Unknown.
  if ((Higher && (Shift > K.Dy || Shift > K.Sy)) || Sy < X.BandTop ||
      Sy + K.H > X.BandTop + kBand || Dy < X.BandTop || Dy + K.H > X.BandTop + kBand) {
    D.Unknown = true;
    return D;
  }
  for (UINT32 Y = X.BandTop; Y < X.BandTop + kBand; ++Y) {
    if (EFI_ERROR(ReadRow(X, Y, X.Row))) {
      D.Unread = true;
      D.First.Y = Y;
      return D;
    }
    bool RowWrong = false;
    for (UINT32 Px = 0; Px < X.W; ++Px) {
      const bool Inside = Px >= K.Dx && Px < K.Dx + K.W && Y >= Dy && Y < Dy + K.H;
      const Pixel& Want = Inside ? At(X, K.Sx + Px - K.Dx, Sy + Y - Dy) : At(X, Px, Y);
      if (Same(X.Row[Px], Want, X.L))
        continue;
      // The first wrong pixel sets First, Top and both column bounds. Later ones can only lower
      // Left, raise Right and move Bottom down.
      if (D.Count++ == 0) {
        D.First = {true, Px, Y, Rgb(X.Row[Px]), Rgb(Want)};
        D.Top = Y;
        D.Left = D.Right = Px;
      }
      D.Bottom = Y;
      D.Left = Px < D.Left ? Px : D.Left;
      D.Right = Px > D.Right ? Px : D.Right;
      RowWrong = true;
    }
    D.Rows += RowWrong ? 1 : 0;
  }
  return D;
}

// Judges a copy against the band's background, and names the commonest way firmware gets it
// wrong: the whole copy a row or two off, which leaves the destination's first (or last) row
// as it was and paints the row past its other end.
void JudgeCopy(Run& X, const Copy& K, EFI_STATUS Status) {
  const Damage D = Survey(X, K, 0, false);
  if (D.Unread) {
    X.Add(K.C, Verdict::Fail, "row %u could not be read back", D.First.Y);
    return;
  }
  if (D.Count == 0) {
    X.Add(K.C, Verdict::Pass, "");
    return;
  }
  // Tries one row lower, one higher, two lower, then two higher, and reads the band again for
  // each. A shift is named only if it explains every pixel. The counts in the message stay those
  // of D, measured against the copy as asked.
  for (UINT32 Shift = 1; Shift <= 2; ++Shift)
    for (UINT32 Way = 0; Way < 2; ++Way) {
      const bool Higher = Way == 1;
      const Damage S = Survey(X, K, Shift, Higher);
      if (S.Unknown || S.Unread || S.Count != 0)
        continue;
      const UINT32 Sy = Higher ? K.Sy - Shift : K.Sy + Shift;
      const UINT32 Dy = Higher ? K.Dy - Shift : K.Dy + Shift;
      X.Add(K.C, Verdict::Fail,
            "%u pixels wrong in %u rows of %u..%u, columns %u..%u: copied %a %a, %ux%u from "
            "%u,%u onto %u,%u (status %r)",
            D.Count, D.Rows, D.Top, D.Bottom, D.Left, D.Right, Shift == 1 ? "one row" : "two rows",
            Higher ? "higher" : "lower", K.W, K.H, K.Sx, Sy, K.Dx, Dy, Status);
      return;
    }
  X.Add(K.C, Verdict::Fail,
        "%u pixels wrong in %u rows of %u..%u, columns %u..%u; pixel %u,%u is #%06x, not #%06x "
        "(status %r)",
        D.Count, D.Rows, D.Top, D.Bottom, D.Left, D.Right, D.First.X, D.First.Y, D.First.Seen,
        D.First.Wanted, Status);
}

void CheckVideoToVideo(Run& X) {
  // In the downward case source rows 12 to 21 go to rows 14 to 23, so a firmware that copies from
  // the top down reads rows it has already overwritten; the upward case catches the opposite
  // order. Each case leaves at least two rows free at both ends of the band, enough for the shifts
  // JudgeCopy tries.
  const Copy Cases[] = {{Id::BltVideoToVideo, 10, kTop + 2, 60, kTop + 12, 30, 8},
                        {Id::BltVideoToVideoOverlapDown, 20, kTop + 4, 23, kTop + 6, 30, 10},
                        {Id::BltVideoToVideoOverlapUp, 23, kTop + 6, 20, kTop + 4, 30, 10}};
  UINT32 Salt = 14;
  for (const Copy& K : Cases) {
    Background(X, kTop, Salt++);
    // The copy is made while the arguments are worked out, so it's done before JudgeCopy reads the
    // screen. No buffer takes part, hence the null.
    JudgeCopy(X, K, Call(X, nullptr, EfiBltVideoToVideo, K.Sx, K.Sy, K.Dx, K.Dy, K.W, K.H, 0));
  }
  Background(X, kTop, Salt);
  const EFI_STATUS S =
      Call(X, nullptr, EfiBltVideoToVideo, 10, kTop + 3, X.W - 10, kTop + 3, 20, 4, 0, false);
  JudgeRefusal(X, Id::BltVideoToVideoEdge, S, false);
}

void CheckOddCalls(Run& X) {
  FillPattern(X.Wide, kWide * kWideRows, 20);
  Background(X, kTop, 21);
  // The buffer and the rectangle are valid, so the operation number is the only thing to object
  // to, and the refusal must be EFI_INVALID_PARAMETER.
  EFI_STATUS S = Call(X, X.Wide, EfiGraphicsOutputBltOperationMax, 0, 0, 20, kTop + 3, 20, 4, 0);
  JudgeRefusal(X, Id::BltInvalidOperation, S, true);

  Background(X, kTop, 22);
  Pixel C = {0xFF, 0xFF, 0xFF, 0};
  const EFI_STATUS NoWidth = Call(X, &C, EfiBltVideoFill, 0, 0, 20, kTop + 3, 0, 4, 0, false);
  const EFI_STATUS NoHeight = Call(X, &C, EfiBltVideoFill, 0, 0, 20, kTop + 3, 4, 0, 0, false);
  const Mismatch M = Verify(X);
  // Recorded and not judged, whichever statuses come back. One reading of the band serves both
  // fills.
  X.Add(Id::BltZeroSize, Verdict::Recorded, "a fill of width 0: %r; of height 0: %r; %a", NoWidth,
        NoHeight, M.Found ? "pixels changed" : "no pixel changed");
}

void CheckStatuses(Run& X) {
  // Sums up what Call has logged for the mode, including the reads and writes that Background and
  // Verify make. It has to come after the last check that uses Call.
  for (UINTN Op = 0; Op < kOps; ++Op) {
    const OpLog& Log = X.Logs[Op];
    if (Log.Calls == 0)
      X.Add(kStatusOf[Op], Verdict::NotApplicable, "no call made");
    else if (Log.Failed == 0)
      X.Add(kStatusOf[Op], Verdict::Pass, "%u calls", Log.Calls);
    else
      X.Add(kStatusOf[Op], Verdict::Fail, "%u of %u calls failed, the first (%u,%u %ux%u) with %r",
            Log.Failed, Log.Calls, static_cast<UINT32>(Log.X), static_cast<UINT32>(Log.Y),
            static_cast<UINT32>(Log.W), static_cast<UINT32>(Log.H), Log.First);
  }
}

struct AddressText {
  // Room for "0x", 16 digits and the closing zero, 19 characters in all.
  char Text[20];
};

// "0x80000000", "0x1C0000000".
AddressText Address(UINT64 Value) {
  AddressText A{};
  char Digits[16];
  UINTN Count = 0;
  // Collects digits from the lowest up, to be reversed below. The loop runs at least once, so 0
  // gives "0x0". The closing zero comes from A being cleared at the start.
  do {
    Digits[Count++] = "0123456789ABCDEF"[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  A.Text[0] = '0';
  A.Text[1] = 'x';
  for (UINTN I = 0; I < Count; ++I)
    A.Text[2 + I] = Digits[Count - 1 - I];
  return A;
}

// The frame buffer's facts and, where this image can reach and decode it, its contents.
void CheckFrameBuffer(Run& X) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode = X.Gop->Mode;
  // The six results that depend on a frame buffer. Each gets its own entry even when there is
  // none, so the report has no gaps.
  const Id Direct[] = {Id::FbStride, Id::FbSize,      Id::FbRegion,
                       Id::FbReach,  Id::FbBltLayout, Id::FbDirectReadback};
  if (!HasFrameBuffer(X.Q) || Mode == nullptr) {
    for (Id C : Direct)
      X.Add(C, Verdict::NotApplicable, "no frame buffer (format %u)", X.Q.PixelFormat);
    return;
  }
  const UINT32 Stride = X.Q.PixelsPerScanLine;
  if (Stride >= X.W)
    X.Add(Id::FbStride, Verdict::Pass, "%u", Stride);
  else
    X.Add(Id::FbStride, Verdict::Fail, "PixelsPerScanLine %u, HorizontalResolution %u", Stride,
          X.W);
  // Counted by the stride and not by the visible width, in 64 bits. A stride of 1920 with 1080
  // rows of 4 bytes needs 8294400 bytes.
  const UINT64 Need = static_cast<UINT64>(Stride) * X.H * X.L.Bytes;
  const UINT64 Size = Mode->FrameBufferSize;
  const EFI_PHYSICAL_ADDRESS Base = Mode->FrameBufferBase;
  if (Size >= Need)
    X.Add(Id::FbSize, Verdict::Pass, "%u bytes", static_cast<UINT32>(Size));
  else
    X.Add(Id::FbSize, Verdict::Fail, "FrameBufferSize %u bytes, the mode needs %u",
          static_cast<UINT32>(Size), static_cast<UINT32>(Need));

  Region Where;
  // Looks the whole range up in the memory map. A base that no region covers is only recorded; a
  // range that leaves its region or touches several is a failure.
  const EFI_STATUS Looked = X.Env.Lookup(Base, Size, Where);
  if (EFI_ERROR(Looked))
    X.Add(Id::FbRegion, Verdict::NotApplicable, "no memory map (%r)", Looked);
  else if (Where.Overlapping == 0)
    X.Add(Id::FbRegion, Verdict::Recorded, "base %a in no memory-map region", Address(Base).Text);
  else if (Where.Inside && Where.Overlapping == 1)
    X.Add(Id::FbRegion, Verdict::Pass, "inside one region of type %u", Where.Type);
  else if (Where.Overlapping == 1)
    X.Add(Id::FbRegion, Verdict::Fail, "runs past the end of its region (of type %u)", Where.Type);
  else
    X.Add(Id::FbRegion, Verdict::Fail, "spans %u regions (the base's of type %u)",
          static_cast<UINT32>(Where.Overlapping), Where.Type);

  // The direct access below keeps to the smaller of the size the firmware states and the size the
  // mode needs.
  const UINT64 Usable = Size < Need ? Size : Need;
  // The last byte's address must fit in a pointer, so a 32-bit image can't reach a base of
  // 0x1C0000000. Usable is tested for 0 before 1 is taken from it, and the last comparison catches
  // a sum that wraps past 64 bits.
  const bool Reachable = Base != 0 && Usable != 0 &&
                         Base + Usable - 1 <= static_cast<UINT64>(~UINTN{0}) &&
                         Base + Usable > Base;
  if (Reachable)
    X.Add(Id::FbReach, Verdict::Pass, "base %a", Address(Base).Text);
  else
    X.Add(Id::FbReach, Verdict::Recorded, "base %a, size %u: out of this image's reach",
          Address(Base).Text, static_cast<UINT32>(Size));
  // A stride shorter than a row would make rows overlap in memory, so no pixel would have a place
  // of its own to compare.
  if (!Reachable || !X.L.Direct || Stride < X.W) {
    const char* Why = !Reachable     ? "frame buffer out of reach"
                      : Stride < X.W ? "stride shorter than a row"
                                     : "pixels this check cannot decode";
    X.Add(Id::FbBltLayout, Verdict::NotApplicable, "%a", Why);
    X.Add(Id::FbDirectReadback, Verdict::NotApplicable, "%a", Why);
    return;
  }
  // Volatile, because Blt changes this memory out of the compiler's sight: each comparison needs a
  // real read, and each write must have reached it before the band is read back.
  X.Frame = reinterpret_cast<volatile UINT32*>(static_cast<UINTN>(Base));
  // Stride is at least X.W here, so the divisor isn't zero, and 4 is the pixel size that Direct
  // guarantees. Usable is at most Need, so the result is at most X.H.
  X.FrameRows = rtl::DivideUnsigned<UINT64>(Usable, static_cast<UINT64>(Stride) * 4).Quotient;
  // The last band where the buffer's size holds it, the first otherwise.
  const UINT32 Top = X.FrameRows >= X.H ? Bottom(X) : kTop;
  if (X.FrameRows < Top + kBand) {
    X.Add(Id::FbBltLayout, Verdict::NotApplicable, "frame buffer of %u rows",
          static_cast<UINT32>(X.FrameRows));
    X.Add(Id::FbDirectReadback, Verdict::NotApplicable, "frame buffer of %u rows",
          static_cast<UINT32>(X.FrameRows));
    return;
  }
  // First direction: Blt writes the pattern and the frame buffer is read directly. Rows in memory
  // are Stride pixels apart, which can be more than X.W.
  Background(X, Top, 30);
  bool Found = false;
  for (UINT32 Y = Top; Y < Top + kBand && !Found; ++Y)
    for (UINT32 Px = 0; Px < X.W && !Found; ++Px) {
      const Pixel Seen = Decode(X.Frame[static_cast<UINTN>(Y) * Stride + Px], X.L);
      if (!Same(Seen, At(X, Px, Y), X.L)) {
        X.Add(Id::FbBltLayout, Verdict::Fail, "frame buffer pixel %u,%u is #%06x, Blt wrote #%06x",
              Px, Y, Rgb(Seen), Rgb(At(X, Px, Y)));
        Found = true;
      }
    }
  if (!Found)
    X.Add(Id::FbBltLayout, Verdict::Pass, "rows %u to %u", Top, Top + kBand - 1);

  // The other direction: a new pattern goes straight into the frame buffer and is read back
  // through Blt. The salt differs from the one above, so what Blt drew a moment ago can't pass for
  // it.
  for (UINT32 Y = Top; Y < Top + kBand; ++Y)
    for (UINT32 Px = 0; Px < X.W; ++Px) {
      At(X, Px, Y) = Colour(Px, Y, 31);
      X.Frame[static_cast<UINTN>(Y) * Stride + Px] = Encode(At(X, Px, Y), X.L);
    }
  const Mismatch M = Verify(X);
  if (M.Found)
    X.Add(Id::FbDirectReadback, Verdict::Fail, "pixel %u,%u reads #%06x, the buffer holds #%06x",
          M.X, M.Y, M.Seen, M.Wanted);
  else
    X.Add(Id::FbDirectReadback, Verdict::Pass, "rows %u to %u", Top, Top + kBand - 1);
}

struct SpeedCall {
  Run* X;
  Pixel* Screen;
  EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation;
  // The status of the latest Blt, kept here because FirmwareTimer reports only whether the timing
  // itself worked.
  EFI_STATUS Last;
};

EFI_STATUS SpeedStep(VOID* Context) {
  auto* S = static_cast<SpeedCall*>(Context);
  // Calls Blt directly and not through Call, so the timed runs carry no logging and stay out of
  // the tally.
  S->Last = S->X->Gop->Blt(S->X->Gop, S->Screen, S->Operation, 0, 0, 0, 0, S->X->W, S->X->H, 0);
  return S->Last;
}

void CheckSpeed(Run& X) {
  const Id Ids[] = {Id::SpeedFill, Id::SpeedToBuffer, Id::SpeedToVideo};
  const EFI_GRAPHICS_OUTPUT_BLT_OPERATION Ops[] = {EfiBltVideoFill, EfiBltVideoToBltBuffer,
                                                   EfiBltBufferToVideo};
  const UINT64 Bytes = static_cast<UINT64>(X.W) * X.H * sizeof(Pixel);
  // A failed allocation is looked at inside the loop, so that each of the three speeds still gets
  // an entry.
  auto* Screen = static_cast<Pixel*>(Allocate(static_cast<UINTN>(Bytes)));
  for (int I = 0; I < 3; ++I) {
    if (Screen == nullptr) {
      X.Add(Ids[I], Verdict::NotApplicable, "no memory for a screen's buffer");
      continue;
    }
    SpeedCall S{&X, Screen, Ops[I], EFI_SUCCESS};
    // The fill takes its colour from this first pixel, so it paints black. The order of the
    // operations matters as well: the read fills the buffer that the last one writes back.
    Screen[0] = Pixel{0, 0, 0, 0};
    UINT64 Window = kWindow100ns;
    UINT64 Runs = 0;
    EFI_STATUS Timed = X.Env.Time(SpeedStep, &S, Window, Runs);
    // With fewer than four runs, the part of a run that overshoots the window weighs too much, so
    // the measurement is repeated with the longer one.
    if (!EFI_ERROR(Timed) && Runs < kFewRuns) {
      Window = kLongWindow100ns;
      Timed = X.Env.Time(SpeedStep, &S, Window, Runs);
    }
    if (EFI_ERROR(Timed) || EFI_ERROR(S.Last)) {
      X.Add(Ids[I], Verdict::NotApplicable, "not timed: %r", EFI_ERROR(Timed) ? Timed : S.Last);
      continue;
    }
    // Tenths of MB/s: bytes x runs over the window (100 ns units).
    const UINT64 Tenths = rtl::DivideUnsigned<UINT64>(Bytes * Runs * 100, Window).Quotient;
    const auto Split = rtl::DivideUnsigned<UINT64>(Tenths, 10);
    X.Add(Ids[I], Verdict::Recorded, "%u.%u MB/s (%u runs in %u ms)",
          static_cast<UINT32>(Split.Quotient), static_cast<UINT32>(Split.Remainder),
          static_cast<UINT32>(Runs),
          static_cast<UINT32>(rtl::DivideUnsigned<UINT64>(Window, 10000).Quotient));
  }
  Release(Screen);
}

bool SameInfo(const ModeInfo& A, const ModeInfo& B) {
  if (A.HorizontalResolution != B.HorizontalResolution ||
      A.VerticalResolution != B.VerticalResolution || A.PixelFormat != B.PixelFormat ||
      A.PixelsPerScanLine != B.PixelsPerScanLine)
    return false;
  // The masks mean something only in the bit-mask format, so in the others a difference between
  // them is ignored.
  if (A.PixelFormat != PixelBitMask)
    return true;
  const EFI_PIXEL_BITMASK& M = A.PixelInformation;
  const EFI_PIXEL_BITMASK& N = B.PixelInformation;
  return M.RedMask == N.RedMask && M.GreenMask == N.GreenMask && M.BlueMask == N.BlueMask &&
         M.ReservedMask == N.ReservedMask;
}

// Copies the description out and gives the firmware's allocation back, so the caller has nothing
// to release. Out is left as it was on failure.
EFI_STATUS Query(EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, UINT32 Mode, ModeInfo& Out) {
  UINTN Size = 0;
  ModeInfo* Info = nullptr;
  const EFI_STATUS S = Gop->QueryMode(Gop, Mode, &Size, &Info);
  if (EFI_ERROR(S) || Info == nullptr || Size < sizeof(ModeInfo)) {
    if (!EFI_ERROR(S) && Info != nullptr && Gop->Mode != nullptr && Info != Gop->Mode->Info)
      Release(Info);
    return EFI_ERROR(S) ? S : EFI_PROTOCOL_ERROR;
  }
  Out = *Info;
  // An Info that is the output's own Mode->Info doesn't come from the pool and is still in use, so
  // it must not be freed.
  if (Gop->Mode == nullptr || Info != Gop->Mode->Info)
    Release(Info);
  return EFI_SUCCESS;
}

void CheckQueries(EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, UINT8 Output, Results& R, OutputFacts& F,
                  UINT32& Widest) {
  for (UINT32 N = 0; N < F.MaxMode; ++N) {
    UINTN Size = 0;
    ModeInfo* Info = nullptr;
    const EFI_STATUS S = Gop->QueryMode(Gop, N, &Size, &Info);
    // The entry is written before the status is looked at, so a failed query leaves a size of 0 x
    // 0. OtherMode won't pick such an entry, as it asks for at least kMinWidth columns.
    if (N < OutputFacts::kListed)
      F.Modes[N] = ModeFacts{S, 0, 0, 0, PixelFormatMax};
    if (EFI_ERROR(S)) {
      R.Add(Output, N, Id::ModeQuery, Verdict::Fail, "returned %r", S);
      continue;
    }
    if (Info == nullptr) {
      R.Add(Output, N, Id::ModeQuery, Verdict::Fail, "returned %r with a null Info", S);
      continue;
    }
    if (N < OutputFacts::kListed)
      F.Modes[N] = ModeFacts{S, Info->HorizontalResolution, Info->VerticalResolution,
                             Info->PixelsPerScanLine, Info->PixelFormat};
    if (Info->HorizontalResolution > Widest && Info->HorizontalResolution <= 65536)
      Widest = Info->HorizontalResolution;
    // The caller is meant to free what QueryMode returns, so handing out the live Info is a
    // failure. The loop moves on before the FreePool below, which would otherwise free memory the
    // output still uses.
    if (Gop->Mode != nullptr && Info == Gop->Mode->Info) {
      R.Add(Output, N, Id::ModeQuery, Verdict::Fail, "Info is Mode->Info itself, not from pool");
      continue;
    }
    // Copied out first, because Info can't be read once it has been freed.
    const UINT32 W = Info->HorizontalResolution, H = Info->VerticalResolution;
    // The free is part of the test: an error shows that Info wasn't a pool allocation.
    const EFI_STATUS Freed = gBS->FreePool(Info);
    if (Size < sizeof(ModeInfo))
      R.Add(Output, N, Id::ModeQuery, Verdict::Fail, "SizeOfInfo %u", static_cast<UINT32>(Size));
    else if (EFI_ERROR(Freed))
      R.Add(Output, N, Id::ModeQuery, Verdict::Fail, "FreePool(Info) returned %r", Freed);
    else
      R.Add(Output, N, Id::ModeQuery, Verdict::Pass, "%ux%u", W, H);
  }

  struct Bad {
    Id C;
    UINT32 Mode;
    bool NullSize, NullInfo;
  };
  // A valid mode number for the two null-pointer cases, so that the pointer is the only thing
  // wrong with the call.
  const UINT32 Some = F.StartMode < F.MaxMode ? F.StartMode : 0;
  // Modes are numbered from 0, so MaxMode itself is the first number out of range.
  const Bad Cases[] = {{Id::ModeQueryMax, F.MaxMode, false, false},
                       {Id::ModeQueryNullSize, Some, true, false},
                       {Id::ModeQueryNullInfo, Some, false, true}};
  for (const Bad& B : Cases) {
    UINTN Size = 0;
    ModeInfo* Info = nullptr;
    const EFI_STATUS S =
        Gop->QueryMode(Gop, B.Mode, B.NullSize ? nullptr : &Size, B.NullInfo ? nullptr : &Info);
    // A firmware that accepts a bad call may still have allocated an Info, which is released here
    // unless it is the live one.
    if (!EFI_ERROR(S) && Info != nullptr && (Gop->Mode == nullptr || Info != Gop->Mode->Info))
      Release(Info);
    R.Add(Output, kNoMode, B.C, S == EFI_INVALID_PARAMETER ? Verdict::Pass : Verdict::Fail,
          "returned %r", S);
  }
}

void CheckSetMax(EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, UINT8 Output, Results& R) {
  // Kept so that a refused SetMode can also be shown to have left the mode number alone. SetMode
  // has to answer EFI_UNSUPPORTED, where QueryMode has to answer EFI_INVALID_PARAMETER.
  const UINT32 Before = Gop->Mode->Mode;
  const EFI_STATUS S = Gop->SetMode(Gop, Gop->Mode->MaxMode);
  if (S != EFI_UNSUPPORTED)
    R.Add(Output, kNoMode, Id::ModeSetMax, Verdict::Fail, "returned %r", S);
  else if (Gop->Mode->Mode != Before)
    R.Add(Output, kNoMode, Id::ModeSetMax, Verdict::Fail, "returned %r, mode %u became %u", S,
          Before, Gop->Mode->Mode);
  else
    R.Add(Output, kNoMode, Id::ModeSetMax, Verdict::Pass, "returned %r", S);
}

// A listed mode of another size than Mode's, to leave something on the screen before SetMode;
// Mode itself when there is none.
UINT32 OtherMode(const OutputFacts& F, const ModeInfo& Q, UINT32 Mode) {
  // Only the first kListed modes have an entry in F.Modes, however many the output offers.
  const UINT32 Listed = F.MaxMode < OutputFacts::kListed ? F.MaxMode : OutputFacts::kListed;
  for (UINT32 N = 0; N < Listed; ++N)
    if (F.Modes[N].Query == EFI_SUCCESS && F.Modes[N].Width >= kMinWidth &&
        F.Modes[N].Height >= 1 &&
        (F.Modes[N].Width != Q.HorizontalResolution || F.Modes[N].Height != Q.VerticalResolution))
      return N;
  return Mode;
}

// Sets Mode after painting the screen (in another mode where there is one), and judges what
// SetMode did. False when the mode could not be set.
bool CheckSetMode(Run& X, const OutputFacts& F) {
  const UINT32 Other = OtherMode(F, X.Q, X.Mode);
  ModeInfo Painted{};
  // Mode->Info after the change to the other mode too: an Info that stays as it was shows only
  // when the mode changes.
  bool OtherInfoWrong = false;
  // Query runs first, so Painted describes the other mode before it is set. If either call fails,
  // nothing is painted and the test goes on from whatever is on the screen.
  if (!EFI_ERROR(Query(X.Gop, Other, Painted)) && !EFI_ERROR(X.Gop->SetMode(X.Gop, Other))) {
    OtherInfoWrong = X.Gop->Mode->Info == nullptr || !SameInfo(*X.Gop->Mode->Info, Painted);
    const Pixel Paint = {0x40, 0x80, 0xC0, 0};
    const UINT32 W = Painted.HorizontalResolution;
    for (UINT32 I = 0; I < W; ++I)
      X.Row[I] = Paint;
    // Uses Blt directly, since ReadRow, WriteRow and the logs all belong to the mode under test
    // and its width.
    for (UINT32 Y = 0; Y < Painted.VerticalResolution; ++Y)
      X.Gop->Blt(X.Gop, X.Row, EfiBltBufferToVideo, 0, 0, 0, Y, W, 1, 0);
  }
  const EFI_STATUS S = X.Gop->SetMode(X.Gop, X.Mode);
  // There is nothing to draw on without the mode, so CheckMode stops on this false. The other ways
  // out return true, even after a failed verdict, because the mode is set.
  if (EFI_ERROR(S)) {
    X.Add(Id::ModeSet, Verdict::Fail, "a listed mode, %ux%u: SetMode returned %r", X.W, X.H, S);
    return false;
  }
  X.Add(Id::ModeSet, Verdict::Pass, "%ux%u", X.W, X.H);
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* M = X.Gop->Mode;
  if (M->Mode == X.Mode)
    X.Add(Id::ModeSetNumber, Verdict::Pass, "");
  else
    X.Add(Id::ModeSetNumber, Verdict::Fail, "Mode->Mode is %u", M->Mode);
  if (M->Info == nullptr)
    X.Add(Id::ModeSetInfo, Verdict::Fail, "Mode->Info is null");
  else if (SameInfo(*M->Info, X.Q) && OtherInfoWrong)
    X.Add(Id::ModeSetInfo, Verdict::Fail,
          "after SetMode(%u), %ux%u, Mode->Info was not that mode's", Other,
          Painted.HorizontalResolution, Painted.VerticalResolution);
  else if (SameInfo(*M->Info, X.Q))
    X.Add(Id::ModeSetInfo, Verdict::Pass, "");
  else
    X.Add(Id::ModeSetInfo, Verdict::Fail,
          "Mode->Info says %ux%u, %u a line, format %u; QueryMode says %ux%u, %u a line",
          M->Info->HorizontalResolution, M->Info->VerticalResolution, M->Info->PixelsPerScanLine,
          static_cast<UINT32>(M->Info->PixelFormat), X.W, X.H, X.Q.PixelsPerScanLine);

  // The whole screen has to be black after SetMode. The search ends at the first pixel that isn't,
  // or the first row that can't be read.
  for (UINT32 Y = 0; Y < X.H; ++Y) {
    const EFI_STATUS Read = ReadRow(X, Y, X.Row);
    if (EFI_ERROR(Read)) {
      X.Add(Id::ModeSetClears, Verdict::Fail, "row %u could not be read back: %r", Y, Read);
      return true;
    }
    for (UINT32 Px = 0; Px < X.W; ++Px)
      if (!Same(X.Row[Px], Pixel{0, 0, 0, 0}, X.L)) {
        X.Add(Id::ModeSetClears, Verdict::Fail, "pixel %u,%u is #%06x after SetMode", Px, Y,
              Rgb(X.Row[Px]));
        return true;
      }
  }
  X.Add(Id::ModeSetClears, Verdict::Pass, "");
  return true;
}

void CheckMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, UINT8 Output, UINT32 Mode, const OutputFacts& F,
               Pixel* Row, const Options& O, Results& R, const Environment& Env) {
  // The values follow the order of Run's members. Q and L are empty at first and filled in below.
  Run X{Gop,     Output,  Mode, {},      {},      R,  Env,     0, 0,
        nullptr, nullptr, 0,    nullptr, nullptr, {}, nullptr, 0};
  // QueryMode's answer is what SetMode and Mode->Info are held to later, so it's fetched before
  // the mode is touched.
  const EFI_STATUS Queried = Query(Gop, Mode, X.Q);
  if (EFI_ERROR(Queried)) {
    X.Add(Id::ModeSet, Verdict::NotApplicable, "QueryMode returned %r", Queried);
    return;
  }
  X.W = X.Q.HorizontalResolution;
  X.H = X.Q.VerticalResolution;
  X.L = LayoutOf(X.Q);
  X.Row = Row;
  // Comes before the size test, so a mode too small for the pixel checks still has its SetMode
  // judged.
  if (!CheckSetMode(X, F))
    return;
  if (X.W < kMinWidth || X.H < kMinHeight) {
    X.Add(Id::BltRoundTrip, Verdict::NotApplicable, "mode smaller than %ux%u", kMinWidth,
          kMinHeight);
    return;
  }
  X.Band = static_cast<Pixel*>(Allocate(static_cast<UINTN>(X.W) * kBand * sizeof(Pixel)));
  X.Wide = static_cast<Pixel*>(Allocate(kWide * kWideRows * sizeof(Pixel)));
  X.Small = static_cast<Pixel*>(Allocate(kWide * kWideRows * sizeof(Pixel)));
  if (X.Band == nullptr || X.Wide == nullptr || X.Small == nullptr) {
    X.Add(Id::BltRoundTrip, Verdict::NotApplicable, "no memory for the checks' buffers");
  } else {
    // The plain round trip goes first, because the later checks rely on writing a row and reading
    // it back. The status passed is a constant, as the background takes many calls and Call has
    // logged each.
    Background(X, kTop, 1);
    JudgeBand(X, Id::BltRoundTrip, EFI_SUCCESS);
    CheckFill(X);
    CheckToVideo(X);
    CheckToBuffer(X);
    CheckVideoToVideo(X);
    CheckOddCalls(X);
    CheckFrameBuffer(X);
    CheckStatuses(X);
    if (O.Timed)
      CheckSpeed(X);
  }
  Release(X.Band);
  Release(X.Wide);
  Release(X.Small);
}

// Decides by the options whether a mode is checked: all of them, the one in use at the start, or
// one of a given size.
bool Tested(const Options& O, const OutputFacts& F, UINT32 Mode) {
  switch (O.Which) {
  case Options::Modes::All:
    return true;
  case Options::Modes::Current:
    return Mode == F.StartMode;
  case Options::Modes::Size:
    break;
  }
  // Sizes are known only for the listed modes, so one past the list can't match.
  if (Mode >= OutputFacts::kListed)
    return false;
  const ModeFacts& M = F.Modes[Mode];
  if (M.Query != EFI_SUCCESS || M.Width != O.Width || M.Height != O.Height)
    return false;
  // The first such mode only.
  for (UINT32 N = 0; N < Mode; ++N)
    if (F.Modes[N].Query == EFI_SUCCESS && F.Modes[N].Width == O.Width &&
        F.Modes[N].Height == O.Height)
      return false;
  return true;
}

} // namespace

// Finds how the range from Base lies in the firmware's memory map: how many regions it touches,
// the type of the one that holds Base, and whether that one holds all of it. Out is written only
// on success.
EFI_STATUS FirmwareRegion(EFI_PHYSICAL_ADDRESS Base, UINT64 Size, Region& Out) {
  UINTN MapSize = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  // A size of 0 is meant to fail: the answer wanted is EFI_BUFFER_TOO_SMALL, with the size needed.
  // Anything else means there is no size to go on.
  EFI_STATUS S = gBS->GetMemoryMap(&MapSize, nullptr, &Key, &DescriptorSize, &Version);
  if (S != EFI_BUFFER_TOO_SMALL)
    return EFI_ERROR(S) ? S : EFI_PROTOCOL_ERROR;
  // Allocating the buffer can itself split regions and lengthen the map, so there is room for
  // eight more descriptors.
  MapSize += 8 * DescriptorSize;
  auto* Map = static_cast<UINT8*>(Allocate(MapSize));
  if (Map == nullptr)
    return EFI_OUT_OF_RESOURCES;
  S = gBS->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(Map), &Key,
                        &DescriptorSize, &Version);
  // The firmware's descriptors may be longer than the struct, which is why the loop steps by
  // DescriptorSize. A shorter one can't be read as the struct, and a size of 0 would keep the loop
  // from ending.
  if (!EFI_ERROR(S) && DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR))
    S = EFI_PROTOCOL_ERROR;
  if (!EFI_ERROR(S)) {
    Out = Region{};
    // One past the last byte. An empty range is looked up as a single byte, so it can still be
    // found in a region.
    const UINT64 End = Base + (Size != 0 ? Size : 1);
    for (UINTN At = 0; At + DescriptorSize <= MapSize; At += DescriptorSize) {
      const auto* D = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(Map + At);
      const UINT64 Start = D->PhysicalStart, Stop = Start + D->NumberOfPages * 4096;
      // Both ends are exclusive, so a region that merely touches the range doesn't count as
      // overlapping.
      if (Stop <= Base || Start >= End)
        continue;
      ++Out.Overlapping;
      // Of the regions that overlap, one that starts at or before Base holds it. For a base of
      // 0x80000000 and a size of 0x800000, a region of 0x1000 pages from that base stops at
      // 0x81000000, past the end at 0x80800000, so Inside is true.
      if (Start <= Base) {
        Out.Type = D->Type;
        Out.Inside = Stop >= End;
      }
    }
  }
  Release(Map);
  return S;
}

// Repeats Do until the window has passed and counts the runs. Do is called at least once if the
// timer starts, and a run under way when the time is up is finished and counted.
EFI_STATUS FirmwareTimer(Work Do, VOID* Context, UINT64 Window100ns, UINT64& Runs) {
  EFI_EVENT Timer = nullptr;
  EFI_STATUS S = gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer);
  if (EFI_ERROR(S))
    return S;
  Runs = 0;
  S = gBS->SetTimer(Timer, TimerRelative, Window100ns);
  if (!EFI_ERROR(S)) {
    do {
      const EFI_STATUS Done = Do(Context);
      ++Runs;
      // An error from Do ends the loop but isn't returned, so the caller has to pass it out
      // through Context, as SpeedStep does with Last.
      if (EFI_ERROR(Done))
        break;
    } while (gBS->CheckEvent(Timer) == EFI_NOT_READY);
  }
  gBS->CloseEvent(Timer);
  return S;
}

// Reads the size of the first detailed timing in an EDID block. Width and Height are left alone
// when the block is null, too short or has another header, or when that slot holds no timing.
bool PreferredTiming(const UINT8* Edid, UINT32 Size, UINT32& Width, UINT32& Height) {
  static constexpr UINT8 kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (Edid == nullptr || Size < 128)
    return false;
  for (int I = 0; I < 8; ++I)
    if (Edid[I] != kHeader[I])
      return false;
  const UINT8* D = Edid + 54;
  if (D[0] == 0 && D[1] == 0)
    return false; // a display descriptor, not a timing
  // The low eight bits have a byte of their own and the upper four sit in the high half of
  // another. 0x80 with 0x70 gives 0x780, or 1920; for the height, 0x38 with 0x40 gives 0x438, or
  // 1080.
  Width = D[2] | ((D[4] & 0xF0u) << 4);
  Height = D[5] | ((D[7] & 0xF0u) << 4);
  return Width != 0 && Height != 0;
}

void CheckOutput(EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop, UINT8 Output, const Options& O, Results& R,
                 OutputFacts& F, const Environment& Env) {
  F = OutputFacts{};
  if (Gop->Mode == nullptr) {
    R.Add(Output, kNoMode, Id::ModeQuery, Verdict::Fail, "Mode is null");
    F.Restored = false;
    return;
  }
  // Both are read before any check can change the mode. StartMode is what the output is set back
  // to at the end.
  F.MaxMode = Gop->Mode->MaxMode;
  F.StartMode = Gop->Mode->Mode;
  UINT32 Widest = kMinWidth;
  // Has to come first: it fills in F.Modes, which Tested and OtherMode read, and finds the width
  // the shared row is allocated for.
  CheckQueries(Gop, Output, R, F, Widest);
  CheckSetMax(Gop, Output, R);
  auto* Row = static_cast<Pixel*>(Allocate(static_cast<UINTN>(Widest) * sizeof(Pixel)));
  if (Row == nullptr) {
    R.Add(Output, kNoMode, Id::ModeSet, Verdict::NotApplicable, "no memory for a row");
    return;
  }
  for (UINT32 N = 0; N < F.MaxMode; ++N) {
    if (!Tested(O, F, N))
      continue;
    ++F.Tested;
    CheckMode(Gop, Output, N, F, Row, O, R, Env);
  }
  Release(Row);
  // Done even when no mode was tested. Restored asks for a good status and for the mode number to
  // agree, so a SetMode that reports success without switching doesn't count.
  const EFI_STATUS Back = Gop->SetMode(Gop, F.StartMode);
  F.Restored = !EFI_ERROR(Back) && Gop->Mode->Mode == F.StartMode;
}

} // namespace conform

/*
 * Turns the result of a screen check into one line of text in the caller's buffer. VerdictText
 * chooses the opening words, lets WrongText or ProblemText add the detail, and ends with the
 * colour precision unless the check failed with an error. Each piece is written over the
 * terminator of the one before, and the lengths add up to the whole text.
 */
#include <picture/check.h>
#include <startup/print.h>

namespace picture {
namespace {

// UINT64 in decimal by subtracting powers of ten: IA32 has no helper for 64-bit division.
void Decimal(UINT64 Value, CHAR16 (&Out)[21]) {
  // The last entry, 10^19, is the largest power of ten a UINT64 holds, so 20 digits and the
  // terminator just fit Out.
  UINT64 Powers[20] = {1};
  for (int I = 1; I < 20; ++I)
    Powers[I] = Powers[I - 1] * 10;
  UINTN Length = 0;
  for (int I = 19; I >= 0; --I) {
    unsigned Digit = 0;
    for (; Value >= Powers[I]; Value -= Powers[I])
      ++Digit;
    // Leading zeros are skipped, but the units digit is always written so that 0 gives "0". For
    // 305, 17 zeros are skipped, then 3, 0 and 5 are written.
    if (Length > 0 || Digit != 0 || I == 0)
      Out[Length++] = static_cast<CHAR16>(u'0' + Digit);
  }
  Out[Length] = u'\0';
}

} // namespace

UINTN WrongText(const Verdict& V, CHAR16* Buffer, UINTN Capacity) {
  // SPrint's %u takes only 32 bits, so the count is passed as a string.
  CHAR16 Count[21];
  Decimal(V.WrongPixels, Count);
  const WrongPixel& P = V.First;
  const CHAR16* Pixels = V.WrongPixels == 1 ? u"pixel" : u"pixels";
  if (P.Square == kBackground)
    return SPrint(Buffer, Capacity,
                  u"%s wrong %s, first in the background at (%u, %u) shows %u %u %u, expected "
                  u"%u %u %u",
                  Count, Pixels, P.X, P.Y, P.Shown.Red, P.Shown.Green, P.Shown.Blue, P.Expected.Red,
                  P.Expected.Green, P.Expected.Blue);
  return SPrint(Buffer, Capacity,
                u"%s wrong %s, first square %u at (%u, %u) shows %u %u %u, expected %u %u %u",
                Count, Pixels, static_cast<UINT32>(P.Square), P.X, P.Y, P.Shown.Red, P.Shown.Green,
                P.Shown.Blue, P.Expected.Red, P.Expected.Green, P.Expected.Blue);
}

UINTN ProblemText(const Verdict& V, CHAR16* Buffer, UINTN Capacity) {
  switch (V.Result) {
  case Outcome::Exact:
  case Outcome::Wrong:
    break;
  case Outcome::NoMode:
    return SPrint(Buffer, Capacity, u"the graphics output has no mode with pixels to check");
  case Outcome::TooLarge:
    return SPrint(Buffer, Capacity, u"a %ux%u screen is too large for a BMP", V.Width, V.Height);
  case Outcome::OutOfMemory:
    return SPrint(Buffer, Capacity, u"not enough memory for one row of the screen: %r", V.Status);
  case Outcome::ReadFailed:
    return SPrint(Buffer, Capacity, u"reading the screen back failed at row %u: %r", V.FailedRow,
                  V.Status);
  }
  // An empty format still writes the terminator.
  return SPrint(Buffer, Capacity, u"");
}

UINTN PrecisionText(const Precision& Bits, CHAR16* Buffer, UINTN Capacity) {
  if (Bits.Full())
    return SPrint(Buffer, Capacity, u"");
  return SPrint(Buffer, Capacity, u", judged at %u-%u-%u bits", UINT32{Bits.Red},
                UINT32{Bits.Green}, UINT32{Bits.Blue});
}

UINTN VerdictText(const Verdict& V, CHAR16* Buffer, UINTN Capacity) {
  UINTN Length = 0;
  if (V.Result == Outcome::Exact) {
    Length = SPrint(Buffer, Capacity, u"exact, %u squares", V.Squares);
  } else {
    const bool Wrong = V.Result == Outcome::Wrong;
    Length = SPrint(Buffer, Capacity, Wrong ? u"wrong, " : u"error, ");
    // SPrint's length excludes the terminator, so even a cut prefix leaves Capacity - Length at 1
    // or more.
    if (Length == 0)
      return 0;
    Length += (Wrong ? WrongText : ProblemText)(V, Buffer + Length, Capacity - Length);
    // An error gives no judgement of the whole screen, so no precision follows.
    if (!Wrong)
      return Length;
  }
  return Length + PrecisionText(V.Bits, Buffer + Length, Capacity - Length);
}

} // namespace picture

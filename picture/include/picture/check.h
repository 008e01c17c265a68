// The screen check: the current mode's whole screen read back with Blt (EfiBltVideoToBltBuffer,
// in bands, so it works without a framebuffer and in little memory), every pixel compared with
// the picture SquareFill paints on that mode; only the console's cursor cell may differ.
#pragma once

#include <efi/graphics_output.h>
#include <efi/simple_text_output.h>
#include <picture/sink.h>
#include <picture/squares.h>

namespace picture {

// The firmware console's character cell, in pixels.
inline constexpr UINT32 kCellWidth = 8;
inline constexpr UINT32 kCellHeight = 19;

struct CursorCell {
  UINT32 Column, Row;
  UINT32 Left, Top; // its top left pixel; the cell is kCellWidth x kCellHeight from there
};

enum class CellProblem : UINT8 {
  None,
  NoConsole,
  NoTextMode,
  QueryFailed,
  ConsoleTooLarge, // for the screen: where it stands cannot be told
  CursorOutside,
};

// Where the cursor cell of a text console stands on a Width x Height screen: the console's
// columns x rows of cells are centred on the screen, and the cursor's column and row (shown or
// hidden: a console may have drawn it and taken it away again) pick the cell.
CellProblem FindCursorCell(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Console, UINT32 Width, UINT32 Height,
                           CursorCell& Cell);
// "the console has no text mode", ...; null for CellProblem::None.
const char* CellProblemText(CellProblem Problem);

enum class Outcome : UINT8 {
  Exact,
  Wrong,
  NoMode,      // no current mode information, or a mode without pixels
  TooLarge,    // a BMP was asked for and the mode has none (over 4 GiB, say)
  OutOfMemory, // not even one row of the screen could be allocated
  ReadFailed,  // a Blt read of the screen failed
};

inline constexpr INT32 kBackground = -1;

// The bits of each colour a mode shows: 8, but for a PixelBitMask mode whose mask of a colour has
// 1 to 7 bits. Such a display keeps only a painted colour's top bits, so only those are judged.
struct Precision {
  UINT8 Red = 8, Green = 8, Blue = 8;
  constexpr bool Full() const { return Red == 8 && Green == 8 && Blue == 8; }
};
Precision ModePrecision(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& Info);

struct WrongPixel {
  INT32 Square; // 0 to 99, or kBackground
  UINT32 X, Y;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Shown, Expected; // Reserved is 0
};

struct Verdict {
  Outcome Result;
  EFI_STATUS Status; // of the call that failed: OutOfMemory, ReadFailed
  UINT32 FailedRow;  // ReadFailed: the top row of the band that failed
  UINT32 Width, Height;
  Precision Bits;     // what the pixels were judged at
  UINT32 Squares;     // of the 100, those wholly on the screen: the firmware paints no other
  UINT64 WrongPixels; // outside the allowed cell
  // Wrong: the first wrong pixel in painting order: the squares' pixels square by square (each
  // one's pixels that show in the final picture, row by row), then the background's.
  WrongPixel First;
  EFI_STATUS SinkStatus; // the first failure of the BMP's sink (it is not called again after it)
};

// Checks the screen of Graphics, allowing the pixels of the cell Allowed (none when null). With
// Bmp, the screen as read also goes there as a BMP (Exact or Wrong with SinkStatus EFI_SUCCESS:
// all of it; anything else: part of it at most, to be thrown away). Allocates from pool.
Verdict CheckScreen(EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics, const CursorCell* Allowed,
                    const ByteSink* Bmp);

// One line, no line feed: "exact, 100 squares", "wrong, " and WrongText, or "error, " and
// ProblemText; a verdict below 8 bits a colour ends in PrecisionText.
UINTN VerdictText(const Verdict& V, CHAR16* Buffer, UINTN Capacity);
// "523 wrong pixels, first square 12 at (230, 158) shows 255 0 0, expected 241 217 167" (or "...,
// first in the background at (0, 0) shows ..."): the first wrong pixel's position and colours,
// red green blue.
UINTN WrongText(const Verdict& V, CHAR16* Buffer, UINTN Capacity);
// ", judged at 5-6-5 bits" below 8 bits a colour; "" at full precision.
UINTN PrecisionText(const Precision& Bits, CHAR16* Buffer, UINTN Capacity);
// What kept the check from a verdict: "reading the screen back failed at row 120: Device Error".
UINTN ProblemText(const Verdict& V, CHAR16* Buffer, UINTN Capacity);

} // namespace picture

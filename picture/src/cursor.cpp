/*
 * Finds the pixel rectangle of the text cursor's cell, taking the console's character grid as
 * centred on the screen, and gives a phrase for each reason that this cannot be done.
 */
#include <picture/check.h>

namespace picture {

CellProblem FindCursorCell(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Console, UINT32 Width, UINT32 Height,
                           CursorCell& Cell) {
  if (Console == nullptr)
    return CellProblem::NoConsole;
  const SIMPLE_TEXT_OUTPUT_MODE* Mode = Console->Mode;
  if (Mode == nullptr || Mode->Mode < 0)
    return CellProblem::NoTextMode;
  UINTN Columns = 0, Rows = 0;
  if (EFI_ERROR(Console->QueryMode(Console, static_cast<UINTN>(Mode->Mode), &Columns, &Rows)))
    return CellProblem::QueryFailed;
  // Dividing the screen size, instead of multiplying the console size, cannot overflow, and
  // passing this test means the margin subtractions below cannot wrap.
  if (Columns > Width / kCellWidth || Rows > Height / kCellHeight)
    return CellProblem::ConsoleTooLarge;
  if (Mode->CursorColumn < 0 || Mode->CursorRow < 0 ||
      static_cast<UINTN>(Mode->CursorColumn) >= Columns ||
      static_cast<UINTN>(Mode->CursorRow) >= Rows)
    return CellProblem::CursorOutside;
  // Cell is written only once every check has passed, so a failure leaves the caller's value as it
  // was.
  Cell.Column = static_cast<UINT32>(Mode->CursorColumn);
  Cell.Row = static_cast<UINT32>(Mode->CursorRow);
  // If cells are 8 pixels wide, 80 columns on an 800 pixel screen leave a margin of (800 - 640) /
  // 2 = 80, so column 3 starts at 80 + 24 = 104.
  Cell.Left = (Width - static_cast<UINT32>(Columns) * kCellWidth) / 2 + Cell.Column * kCellWidth;
  Cell.Top = (Height - static_cast<UINT32>(Rows) * kCellHeight) / 2 + Cell.Row * kCellHeight;
  return CellProblem::None;
}

const char* CellProblemText(CellProblem Problem) {
  switch (Problem) {
  case CellProblem::None:
    return nullptr;
  case CellProblem::NoConsole:
    return "there is no console";
  case CellProblem::NoTextMode:
    return "the console has no text mode";
  case CellProblem::QueryFailed:
    return "the console does not tell its size";
  case CellProblem::ConsoleTooLarge:
    return "the console is larger than the screen";
  case CellProblem::CursorOutside:
    return "the cursor is outside the console";
  }
  return nullptr;
}

} // namespace picture

// Reads the current mode's screen back and judges it against the picture SquareFill paints on that
// mode, pixel for pixel; only the text cell where the console's cursor stands may differ. Prints
// one line. With -s FILE it also saves the screen as read as a 24-bit BMP, through the shell.
//
//   SquareCheck.efi [-s FILE]
//
// Its status: EFI_SUCCESS, exact; EFI_CRC_ERROR, the screen is not the picture (kWrongPicture);
// EFI_INVALID_PARAMETER, a bad command line; EFI_NOT_FOUND, no graphics output; EFI_DEVICE_ERROR,
// the screen could not be read back; EFI_OUT_OF_RESOURCES, not enough memory for one row of it;
// EFI_UNSUPPORTED, -s with no shell file functions or a screen too large for a BMP; and when the
// file could not be saved, the file function's status (EFI_DEVICE_ERROR in place of one that
// would read as a wrong picture).
#include <picture/check.h>
#include <startup/console.h>
#include <startup/entry.h>
#include <startup/globals.h>
#include <startup/print.h>
#include <startup/rtl.h>

#include "shell_file.h"

namespace {

constexpr EFI_STATUS kWrongPicture = EFI_CRC_ERROR;
constexpr const CHAR16* kUsage = u"usage: SquareCheck.efi [-s FILE]";
// Say's line (kSayMaxLength) holds the verdict, the cell, and a path twice when a save fails.

struct Options {
  const CHAR16* File = nullptr; // -s
};

// Reads the command line; says what is wrong with it and returns false when it is bad.
bool Parse(int Argc, CHAR16** Argv, Options& O) {
  if (Argv == nullptr)
    return true;
  for (int I = 1; I < Argc; ++I) {
    const CHAR16* Argument = Argv[I];
    if (Argument == nullptr)
      break;
    if (Same(Argument, u"-s")) {
      if (O.File != nullptr) {
        Say(u"SquareCheck: error, -s given twice; %s\n", kUsage);
        return false;
      }
      if (I + 1 >= Argc || Argv[I + 1] == nullptr || Argv[I + 1][0] == u'\0') {
        Say(u"SquareCheck: error, -s needs a file name; %s\n", kUsage);
        return false;
      }
      O.File = Argv[++I];
      if (!ShellFile::NamesAFile(O.File)) {
        Say(u"SquareCheck: error, -s %s names a folder, not a file; %s\n", O.File, kUsage);
        return false;
      }
    } else if (Argument[0] == u'-') {
      Say(u"SquareCheck: error, unknown option %s; %s\n", Argument, kUsage);
      return false;
    } else {
      Say(u"SquareCheck: error, unexpected argument \"%s\"; %s\n", Argument, kUsage);
      return false;
    }
  }
  return true;
}

EFI_STATUS FaultStatus(picture::Outcome Result) {
  switch (Result) {
  case picture::Outcome::Exact:
    return EFI_SUCCESS;
  case picture::Outcome::Wrong:
    return kWrongPicture;
  case picture::Outcome::NoMode:
    return EFI_NOT_FOUND;
  case picture::Outcome::TooLarge:
    return EFI_UNSUPPORTED;
  case picture::Outcome::OutOfMemory:
    return EFI_OUT_OF_RESOURCES;
  case picture::Outcome::ReadFailed:
    return EFI_DEVICE_ERROR;
  }
  return EFI_DEVICE_ERROR;
}

} // namespace

extern "C" int main(int Argc, CHAR16** Argv) {
  Options O;
  if (!Parse(Argc, Argv, O))
    return rtl::ExitStatus(EFI_INVALID_PARAMETER);

  EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics = nullptr;
  const EFI_STATUS Located = gBS->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                                 reinterpret_cast<VOID**>(&Graphics));
  if (EFI_ERROR(Located) || Graphics == nullptr || Graphics->Mode == nullptr ||
      Graphics->Mode->Info == nullptr) {
    Say(u"SquareCheck: error, no graphics output (%r)\n",
        EFI_ERROR(Located) ? Located : EFI_NOT_FOUND);
    return rtl::ExitStatus(EFI_NOT_FOUND);
  }
  const UINT32 Width = Graphics->Mode->Info->HorizontalResolution;
  const UINT32 Height = Graphics->Mode->Info->VerticalResolution;

  EFI_SHELL_PROTOCOL* Shell = nullptr;
  if (O.File != nullptr) {
    const EFI_STATUS Found =
        gBS->LocateProtocol(&EFI_SHELL_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&Shell));
    if (EFI_ERROR(Found) || Shell == nullptr) {
      Say(u"SquareCheck: error, -s needs the shell's file functions, and there are none (%r)\n",
          EFI_ERROR(Found) ? Found : EFI_NOT_FOUND);
      return rtl::ExitStatus(EFI_UNSUPPORTED);
    }
  }

  picture::CursorCell Cell{};
  const picture::CellProblem Problem = picture::FindCursorCell(gST->ConOut, Width, Height, Cell);
  picture::ScreenCheck Check{
      Graphics, Problem == picture::CellProblem::None ? &Cell : nullptr, {}, false};
  ShellFile File(Shell, O.File);
  const EFI_STATUS Saved =
      Shell != nullptr ? File.Save(picture::ProduceScreen, &Check) : EFI_SUCCESS;
  // No file to write it to: the check alone.
  if (!Check.Done)
    Check.Found = picture::CheckScreen(Graphics, Check.Allowed, nullptr);
  const picture::Verdict& V = Check.Found;

  CHAR16 Text[kPrintMaxLength + 1];
  picture::VerdictText(V, Text, kPrintMaxLength + 1);
  CHAR16 CellText[96] = u"";
  if (picture::Judged(V) && Problem == picture::CellProblem::None)
    SPrint(CellText, 96, u"; cursor cell at column %u, row %u allowed", Cell.Column, Cell.Row);
  else if (picture::Judged(V))
    SPrint(CellText, 96, u"; no cursor cell allowed: %a", picture::CellProblemText(Problem));

  EFI_STATUS Status = FaultStatus(V.Result);
  if (Shell == nullptr) {
    Say(u"SquareCheck: %ux%u %s%s\n", Width, Height, Text, CellText);
  } else if (!picture::Judged(V)) {
    if (File.Left() != nullptr)
      Say(u"SquareCheck: %ux%u %s; %s is left behind\n", Width, Height, Text, File.Left());
    else
      Say(u"SquareCheck: %ux%u %s; nothing saved\n", Width, Height, Text);
  } else if (EFI_ERROR(Saved) && File.Left() != nullptr) {
    Say(u"SquareCheck: %ux%u %s%s; cannot save %s (%a): %r; %s is left behind\n", Width, Height,
        Text, CellText, O.File, File.FailedStep(), Saved, File.Left());
    Status = Saved == kWrongPicture ? EFI_DEVICE_ERROR : Saved;
  } else if (EFI_ERROR(Saved)) {
    Say(u"SquareCheck: %ux%u %s%s; cannot save %s (%a): %r; nothing written\n", Width, Height, Text,
        CellText, O.File, File.FailedStep(), Saved);
    Status = Saved == kWrongPicture ? EFI_DEVICE_ERROR : Saved;
  } else if (File.Way() == wholefile::Way::Direct) {
    Say(u"SquareCheck: %ux%u %s%s; written in place (the file system cannot rename), its size "
        u"checked; saved %s\n",
        Width, Height, Text, CellText, O.File);
  } else {
    Say(u"SquareCheck: %ux%u %s%s; saved %s\n", Width, Height, Text, CellText, O.File);
  }
  return rtl::ExitStatus(Status);
}

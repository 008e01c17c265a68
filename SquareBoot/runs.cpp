/*
 * Turns the records of a boot into text: short lines for each run and for the conformance check,
 * and one JSON document with all of it. ResultsJson is the outermost step; it walks the runs
 * through JsonRun, then adds the machine, driver and conformance objects, each appended to the
 * same Out. Nothing is kept between calls, so the order of the calls is the order of the text. The
 * lines and the JSON share the helpers that name verdicts and runs, which keeps their wording
 * alike.
 */
#include "runs.h"

#include "identity.h"

namespace squareboot {
namespace {

const char* VerdictName(Verdict V) {
  switch (V) {
  case Verdict::Exact:
    return "exact";
  case Verdict::Wrong:
    return "wrong";
  case Verdict::Refused:
    return "refused";
  default:
    return "error";
  }
}

// A run of width 800 and height 600 gives "800x600"; one without a mode gives "none", which then
// also stands in its RunName.
void Mode(const Run& R, Text& Out) {
  if (R.HasMode)
    Out.Decimal(R.Width).Add('x').Decimal(R.Height);
  else
    Out.Add("none");
}

// Red comes first here, although the pixel structure holds blue first: Blue 0, Green 128, Red 255
// gives [255, 128, 0]. The reserved byte is left out.
void Colour(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& C, Text& Out) {
  Out.Add('[').Decimal(C.Red).Add(", ").Decimal(C.Green).Add(", ").Decimal(C.Blue).Add(']');
}

// "5-6-5": the bits of red, green and blue the screen was judged at.
Text& Precision(const picture::Precision& Bits, Text& Out) {
  return Out.Decimal(Bits.Red).Add('-').Decimal(Bits.Green).Add('-').Decimal(Bits.Blue);
}

// Every member is written for every run, with null where the run has no value, so a reader finds
// the same keys whatever the verdict.
void JsonRun(const char* Target, const Run& R, Text& Out) {
  Out.Add("{\"target\": ").Json(Target).Add(", \"mode\": \"");
  Mode(R, Out);
  Out.Add("\", \"format\": ");
  Out.JsonOrNull(R.Format != nullptr, R.Format);
  Out.Add(", \"masks\": ");
  if (R.HasMasks)
    Out.Add("{\"red\": \"")
        .Hex(R.Masks.RedMask)
        .Add("\", \"green\": \"")
        .Hex(R.Masks.GreenMask)
        .Add("\", \"blue\": \"")
        .Hex(R.Masks.BlueMask)
        .Add("\", \"reserved\": \"")
        .Hex(R.Masks.ReservedMask)
        .Add("\"}");
  else
    Out.Add("null");
  Out.Add(", \"precision\": ");
  if (R.Checked)
    Precision(R.Bits, Out.Add('"')).Add('"');
  else
    Out.Add("null");
  Out.Add(", \"verdict\": ").Json(VerdictName(R.Result)).Add(", \"status\": ");
  if (R.HasStatus)
    Out.Add('"').Hex(R.Status).Add('"');
  else
    Out.Add("null");
  Out.Add(", \"screen\": ");
  if (R.HasScreen) {
    Out.Add('"');
    // The name goes between the quotes unescaped, so Target must hold no character that JSON would
    // have to escape.
    RunName(Target, R, Out);
    Out.Add(".bmp\"");
  } else {
    Out.Add("null");
  }
  Out.Add(", \"screen_written\": ");
  Out.JsonOrNull(R.HasScreen, wholefile::WayName(R.ScreenWay));
  Out.Add(", \"wrong_pixels\": ");
  if (R.Checked)
    Out.Decimal(R.WrongPixels);
  else
    Out.Add("null");
  Out.Add(", \"first_wrong\": ");
  // First has a meaning only when a check found a wrong pixel: a checked run without one has
  // wrong_pixels 0 and null here.
  if (R.Checked && R.WrongPixels > 0) {
    Out.Add("{\"square\": ");
    // kBackground marks a pixel outside the squares: its square is null, but its position and
    // colours are still given.
    if (R.First.Square != picture::kBackground)
      Out.Decimal(static_cast<UINT32>(R.First.Square));
    else
      Out.Add("null");
    Out.Add(", \"x\": ").Decimal(R.First.X).Add(", \"y\": ").Decimal(R.First.Y);
    Colour(R.First.Shown, Out.Add(", \"shown\": "));
    Colour(R.First.Expected, Out.Add(", \"expected\": "));
    Out.Add('}');
  } else {
    Out.Add("null");
  }
  // The cell the check allowed, so that a check on the host allows the same one.
  Out.Add(", \"cursor_cell\": ");
  if (R.Checked && R.HasCell)
    Out.Add("{\"x\": ")
        .Decimal(R.Cell.Left)
        .Add(", \"y\": ")
        .Decimal(R.Cell.Top)
        .Add(", \"width\": ")
        .Decimal(picture::kCellWidth)
        .Add(", \"height\": ")
        .Decimal(picture::kCellHeight)
        .Add('}');
  else
    Out.Add("null");
  Out.Add(", \"seconds\": ").Tenths(R.Tenths).Add(", \"message\": ");
  Out.JsonOrNull(R.Message[0] != '\0', R.Message);
  Out.Add('}');
}

} // namespace

// Null for a value outside these four, so a caller must test the result before using it as a
// string.
const char* FormatName(EFI_GRAPHICS_PIXEL_FORMAT Format) {
  switch (Format) {
  case PixelRedGreenBlueReserved8BitPerColor:
    return "RGBX";
  case PixelBlueGreenRedReserved8BitPerColor:
    return "BGRX";
  case PixelBitMask:
    return "BitMask";
  case PixelBltOnly:
    return "BltOnly";
  default:
    return nullptr;
  }
}

// Target "demo" at 800 by 600 gives "demo-800x600". Nothing else of the run enters, so two runs of
// one target at the same mode share a name.
void RunName(const char* Target, const Run& R, Text& Out) {
  Out.Add(Target).Add('-');
  Mode(R, Out);
}

// An error ends the line at its message, without a status; an unchecked run ends at its status, as
// there is no picture to describe.
void VerdictLine(const char* Target, const Run& R, Text& Out) {
  RunName(Target, R, Out);
  Out.Add(' ').Add(VerdictName(R.Result));
  if (R.Result == Verdict::Error) {
    Out.Add(' ').Add(R.Message);
    return;
  }
  Out.Add(" status ").Hex(R.Status);
  if (!R.Checked)
    return;
  // The shared check's own words for a wrong picture and for its precision.
  picture::Verdict V{};
  // Only WrongText reads V, and only for a wrong run, so the fixed outcome never reaches an exact
  // one.
  V.Result = picture::Outcome::Wrong;
  V.WrongPixels = R.WrongPixels;
  V.First = R.First;
  CHAR16 Words[160];
  if (R.Result == Verdict::Wrong) {
    picture::WrongText(V, Words, 160);
    Out.Add(", ").Wide(Words);
  }
  // Words can be reused because Wide has already appended the earlier text. No separator is added
  // here, unlike before the wrong-picture words.
  picture::PrecisionText(R.Bits, Words, 160);
  Out.Wide(Words);
}

const char* ConformName(ConformOutcome Outcome) {
  switch (Outcome) {
  case ConformOutcome::Conforms:
    return "conforms";
  case ConformOutcome::DoesNotConform:
    return "does not conform";
  case ConformOutcome::CouldNotRun:
    return "could not run";
  case ConformOutcome::Refused:
    return "refused";
  case ConformOutcome::NotStarted:
    return "not started";
  default:
    return "not run";
  }
}

namespace {

// A check that could not run counts as having results too. ConformJson and ConformLine both ask
// here, so they agree on when to name the file.
bool HasResults(const Conformance& C) {
  return C.Outcome == ConformOutcome::Conforms || C.Outcome == ConformOutcome::DoesNotConform ||
         C.Outcome == ConformOutcome::CouldNotRun;
}

void DriverJson(const DriverRun& D, Text& Out) {
  Out.Add("{\"file\": ").Json(D.Name).Add(", \"started\": ").Add(D.Started ? "true" : "false");
  Out.Add(", \"status\": \"").Hex(D.Status).Add("\", \"message\": ");
  Out.JsonOrNull(D.Message[0] != '\0', D.Message);
  Out.Add('}');
}

void ConformJson(const Conformance& C, Text& Out) {
  Out.Add("{\"verdict\": ").Json(ConformName(C.Outcome)).Add(", \"status\": ");
  if (C.HasStatus)
    Out.Add('"').Hex(C.Status).Add('"');
  else
    Out.Add("null");
  Out.Add(", \"results\": ");
  // The file name stands alone here, while ConformLine puts the folder before it.
  Out.JsonOrNull(HasResults(C), kConformanceFile);
  Out.Add(", \"message\": ");
  Out.JsonOrNull(C.Message[0] != '\0', C.Message);
  Out.Add('}');
}

} // namespace

void ConformLine(const char* Target, const Conformance& C, const Text& Folder, Text& Out) {
  Out.Add(Target).Add(" conformance ").Add(ConformName(C.Outcome));
  if (C.HasStatus)
    Out.Add(" (status ").Hex(C.Status).Add(')');
  if (C.Message[0] != '\0')
    Out.Add(": ").Add(C.Message);
  if (HasResults(C))
    Out.Add(", in ").Add(Folder.Get()).Add('\\').Add(kConformanceFile);
}

// Machine, Driver and Conform may be null and then become JSON null; Choice is read in every case,
// even with invalid settings, and must be set.
bool ResultsJson(const Summary& S, Text& Out) {
  Out.Add("{\"runs\": [");
  for (UINTN I = 0; I < S.Count; ++I) {
    // The comma goes before each run but the first, so none trails; with no runs the array is
    // simply [].
    Out.Add(I == 0 ? "\n  " : ",\n  ");
    JsonRun(S.Target, S.Runs[I], Out);
  }
  Out.Add("],\n \"machine\": ");
  if (S.Machine != nullptr)
    IdentityJson(*S.Machine, Out);
  else
    Out.Add("null");
  Out.Add(",\n \"squareboot\": {\"target\": ").Json(S.Target).Add(", \"modes\": ");
  if (S.SettingsValid) {
    TextBuffer<kMaxListedModes * 12 + 8> Modes;
    DescribeModes(*S.Choice, Modes);
    Out.Json(Modes.Get());
  } else {
    Out.Add("null");
  }
  Out.Add(", \"wait\": ").Decimal(S.Choice->WaitSeconds);
  Out.Add(", \"identity\": ").Json(S.Choice->FullIdentity ? "full" : "basic");
  // VersionJson brings its own leading comma, so it has to follow a member already written.
  VersionJson(Out);
  Out.Add("},\n \"driver\": ");
  if (S.Driver != nullptr)
    DriverJson(*S.Driver, Out);
  else
    Out.Add("null");
  Out.Add(",\n \"conformance\": ");
  if (S.Conform != nullptr)
    ConformJson(*S.Conform, Out);
  else
    Out.Add("null");
  Out.Add(",\n \"results_written\": ").Json(wholefile::WayName(S.ResultsWay)).Add("}\n");
  // One question at the end covers all the appending above: false means the text was cut and is
  // not a complete document.
  return !Out.Cut();
}

} // namespace squareboot

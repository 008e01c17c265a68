#include "boot.h"

#include "files.h"
#include "identity.h"
#include "loader.h"
#include "placement.h"
#include "runs.h"
#include "settings.h"
#include "text.h"

#include <picture/check.h>
#include <startup/globals.h>
#include <startup/print.h>

namespace squareboot {
namespace {

constexpr UINT64 kTicksPerTenth = 1000000; // timer units of 100 ns
constexpr UINT64 kTicksPerSecond = 10000000;
constexpr UINTN kJsonCapacity = 64 * 1024;
constexpr UINTN kTextAttribute = 0x07; // light grey on black: a clear screen is black

struct Boot {
  const char* Target;
  Volume Stick;
  bool HaveVolume = false;
  Settings Choice;
  bool SettingsValid = true;
  TextBuffer<200> Problem; // what stopped every run: the volume, the settings
  EFI_FILE_PROTOCOL* Results = nullptr;
  wholefile::Writer Files{wholefile::FileSystem{}}; // in Results
  UINT32 ResultsNumber = 0;
  TextBuffer<120> ResultsNote; // why there is no results folder
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics = nullptr;
  Identity Machine;
  Run Runs[kMaxRuns];
  UINTN Count = 0;
  UINTN Dropped = 0; // runs past kMaxRuns, not made
  EFI_EVENT Clock = nullptr;
  volatile UINT32 Tenths = 0;
  CHAR16 ChildPath[64] = {};
  DriverRun Driver;          // when settings.txt names one
  bool DriverFailed = false; // it did not start: nothing runs after it
  Conformance Conform;       // when settings.txt asks for it
};

void EFIAPI Tick(EFI_EVENT, VOID* Context) {
  auto* B = static_cast<Boot*>(Context);
  B->Tenths = B->Tenths + 1;
}

void Say(const Text& Line) {
  Print(u"SquareBoot: %a\n", Line.Get());
}

// A firmware may leave a line of its own unended (RISC-V's EDK2 does after its boot-options
// prompt): SquareBoot's first line then starts on a line of its own, where a farm's patterns and
// a reader look for it, rather than wrapped at the console's last column.
void StartOnOwnLine() {
  const SIMPLE_TEXT_OUTPUT_MODE* Mode = gST->ConOut != nullptr ? gST->ConOut->Mode : nullptr;
  if (Mode != nullptr && Mode->CursorColumn > 0)
    Print(u"\n");
}

void Show(const Text& Line) {
  Print(u"%a\n", Line.Get());
}

void StatusNote(Text& Out, const char* What, EFI_STATUS Status) {
  Out.Add(What).Add(": ");
  if (const char* Name = StatusText(Status))
    Out.Add(Name);
  else
    Out.Hex(Status);
}

// " (write): Volume Full", and the file a failed write left behind.
void FileNote(Text& Out, const wholefile::Writer& W, EFI_STATUS Status) {
  StatusNote(Out.Add(" (").Add(W.Step()).Add(")"), "", Status);
  if (W.Left() != nullptr)
    Out.Add(", ").Wide(W.Left()).Add(" left behind");
}

// The line end after the clear ends the serial line its escape codes went on, so that every line
// SquareBoot writes starts a serial line of its own. True when the cursor is hidden.
bool Clear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out) {
  Out->SetAttribute(Out, kTextAttribute);
  const bool Hidden = !EFI_ERROR(Out->EnableCursor(Out, false));
  Out->ClearScreen(Out);
  Print(u"\n");
  return Hidden;
}

Run* NewRun(Boot& B) {
  if (B.Count == kMaxRuns) {
    ++B.Dropped;
    return nullptr;
  }
  Run* R = &B.Runs[B.Count++];
  *R = Run{};
  return R;
}

void SetMessage(Run& R, const Text& Message) {
  Text Out(R.Message, sizeof R.Message);
  Out.Add(Message.Get());
}

// A run that could not be made, with its reason.
void ErrorRun(Boot& B, const ModeSize* Size, const Text& Message) {
  Run* R = NewRun(B);
  if (R == nullptr)
    return;
  if (Size != nullptr) {
    R->HasMode = true;
    R->Width = Size->Width;
    R->Height = Size->Height;
  }
  SetMessage(*R, Message);
  TextBuffer<300> Line;
  VerdictLine(B.Target, *R, Line);
  Say(Line);
}

struct JsonFile {
  const Boot* B;
  Text* Json;
};

// results.json, which records the way it is being written.
bool MakeJson(const Boot& B, Text& Json) {
  Json.Clear();
  const bool Valid = B.HaveVolume && B.SettingsValid;
  return ResultsJson({B.Target, &B.Choice, B.SettingsValid, B.Runs, B.Count, B.Files.Current(),
                      &B.Machine, Valid && B.Choice.Driver[0] != '\0' ? &B.Driver : nullptr,
                      Valid && B.Choice.Conform ? &B.Conform : nullptr},
                     Json);
}

EFI_STATUS ProduceJson(VOID* Context, const picture::ByteSink& Sink) {
  auto& File = *static_cast<JsonFile*>(Context);
  if (!MakeJson(*File.B, *File.Json))
    return EFI_BAD_BUFFER_SIZE;
  return Sink.Write(Sink.Context, File.Json->Get(), File.Json->Length());
}

// The file name of a run's screen (or its temporary one), "x64-1280x800.bmp".
bool ScreenName(const char* Target, const Run& R, const char* Extension, CHAR16 (&Name)[48]) {
  TextBuffer<48> Ascii;
  RunName(Target, R, Ascii);
  Ascii.Add(Extension);
  return !Ascii.Cut() && Widen(Ascii.Get(), Name, 48);
}

// Judges the screen and saves it as TARGET-WxH.bmp in the same pass; Note says what failed. A
// hidden cursor is never drawn, so no cell is allowed; one that could not be hidden may stand in
// the cell the console's mode gives.
void CheckAndSaveScreen(Boot& B, Run& R, bool CursorHidden, Text& Note) {
  picture::CursorCell Cell;
  const bool HaveCell =
      !CursorHidden &&
      picture::FindCursorCell(gST->ConOut, R.Width, R.Height, Cell) == picture::CellProblem::None;
  picture::ScreenCheck Check{B.Graphics, HaveCell ? &Cell : nullptr};
  CHAR16 Final[48], Temporary[48];
  TextBuffer<120> Unsaved;
  if (B.Results == nullptr) {
    Unsaved.Add("screen not saved: no results folder");
  } else if (ScreenName(B.Target, R, ".bmp", Final) && ScreenName(B.Target, R, ".tmp", Temporary)) {
    EFI_STATUS Status = B.Files.Write(Temporary, Final, picture::ProduceScreen, &Check);
    R.HasScreen = !EFI_ERROR(Status);
    R.ScreenWay = B.Files.Current();
    if (EFI_ERROR(Status))
      FileNote(Unsaved.Add("screen not saved"), B.Files, Status);
  }
  // No file to write it to: the check alone.
  if (!Check.Done)
    Check.Found = picture::CheckScreen(B.Graphics, Check.Allowed, nullptr);
  const picture::Verdict& V = Check.Found;
  if (!picture::Judged(V)) {
    CHAR16 Problem[120];
    picture::ProblemText(V, Problem, 120);
    Note.Add("screen not checked: ").Wide(Problem);
    return;
  }
  R.Checked = true;
  R.Result = V.Result == picture::Outcome::Exact ? Verdict::Exact : Verdict::Wrong;
  R.WrongPixels = V.WrongPixels;
  R.First = V.First;
  R.Bits = V.Bits;
  R.HasCell = HaveCell;
  R.Cell = Cell;
  Note.Add(Unsaved.Get());
}

// One mode: clear the screen, set the mode, run SquareFill, judge and save the screen. The clear
// comes first: after a mode change the console may still draw on the old mode's grid.
void RunMode(Boot& B, UINT32 ModeNumber, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& Info) {
  Run* R = NewRun(B);
  if (R == nullptr)
    return;
  R->HasMode = true;
  R->Width = Info.HorizontalResolution;
  R->Height = Info.VerticalResolution;
  R->Format = FormatName(Info.PixelFormat);
  R->HasMasks = Info.PixelFormat == PixelBitMask;
  R->Masks = Info.PixelInformation;
  TextBuffer<200> Note;
  TextBuffer<300> Line;

  const bool CursorHidden = Clear(gST->ConOut);
  if (B.Graphics->Mode->Mode != ModeNumber) {
    EFI_STATUS Status = B.Graphics->SetMode(B.Graphics, ModeNumber);
    if (EFI_ERROR(Status)) {
      StatusNote(Note, "mode not set", Status);
      SetMessage(*R, Note);
      VerdictLine(B.Target, *R, Line);
      Say(Line);
      return;
    }
  }

  const UINT32 Start = B.Tenths;
  const ChildResult Child = RunChild(gImageHandle, B.Stick, B.ChildPath, u"SquareFill.efi");
  R->Tenths = B.Tenths - Start;
  if (Child.Outcome == ChildOutcome::Ran) {
    R->HasStatus = true;
    R->Status = Child.Status;
    CheckAndSaveScreen(B, *R, CursorHidden, Note);
    if (Child.RemoveStatus != 0 && Note.Length() == 0)
      StatusNote(Note, "shell parameters not removed", Child.RemoveStatus);
  } else if (Child.Outcome == ChildOutcome::Refused) {
    R->Result = Verdict::Refused;
    R->HasStatus = true;
    R->Status = Child.Status;
  } else {
    StatusNote(Note.Add("SquareFill.efi not started (").Add(Child.Step).Add(")"), "", Child.Status);
  }
  if (Note.Length() > 0)
    SetMessage(*R, Note);
  VerdictLine(B.Target, *R, Line);
  Say(Line);
  // A fault beside a verdict (the screen not saved) gets its own line.
  if (R->Result != Verdict::Error && R->Message[0] != '\0') {
    Line.Clear();
    RunName(B.Target, *R, Line);
    Line.Add(" error ").Add(R->Message);
    Say(Line);
  }
}

bool Matches(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& Info, UINT32 Width, UINT32 Height) {
  return Info.HorizontalResolution == Width && Info.VerticalResolution == Height;
}

// The information of mode Number, copied; an error when the output does not give it whole.
EFI_STATUS Query(EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics, UINT32 Number,
                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& Info) {
  UINTN Size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Given = nullptr;
  const EFI_STATUS Status = Graphics->QueryMode(Graphics, Number, &Size, &Given);
  if (EFI_ERROR(Status))
    return Status;
  if (Given == nullptr)
    return EFI_DEVICE_ERROR;
  const bool Whole = Size >= sizeof Info;
  if (Whole)
    Info = *Given;
  gBS->FreePool(Given);
  return Whole ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE;
}

// "mode 3 not described: Device Error": a mode the output would not describe.
void Undescribed(UINT32 Number, EFI_STATUS Status, Text& Out) {
  TextBuffer<40> What;
  What.Add("mode ").Decimal(Number).Add(" not described");
  StatusNote(Out, What.Get(), Status);
}

void RunModes(Boot& B) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode = B.Graphics->Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info;
  const UINT32 Walked = Mode->MaxMode < kMaxModeQueries ? Mode->MaxMode : kMaxModeQueries;
  if (B.Choice.Modes == ModeChoice::Current) {
    Info = *Mode->Info;
    RunMode(B, Mode->Mode, Info);
    return;
  }
  if (B.Choice.Modes == ModeChoice::All) {
    // In the order the output lists them; a size listed twice is run once (its screen's name).
    // A mode the output would not describe is a run of its own: never left out unsaid.
    for (UINT32 Number = 0; Number < Walked; ++Number) {
      const EFI_STATUS Status = Query(B.Graphics, Number, Info);
      if (EFI_ERROR(Status)) {
        TextBuffer<80> Note;
        Undescribed(Number, Status, Note.Add("the graphics output's "));
        ErrorRun(B, nullptr, Note);
        continue;
      }
      bool Seen = false;
      for (UINTN I = 0; I < B.Count && !Seen; ++I)
        Seen = B.Runs[I].HasMode && Matches(Info, B.Runs[I].Width, B.Runs[I].Height);
      if (!Seen)
        RunMode(B, Number, Info);
    }
    return;
  }
  for (UINTN I = 0; I < B.Choice.ListedCount; ++I) {
    const ModeSize& Want = B.Choice.Listed[I];
    bool Found = false;
    UINT32 Failed = 0; // the first mode not described, and why
    EFI_STATUS Why = EFI_SUCCESS;
    for (UINT32 Number = 0; Number < Walked && !Found; ++Number) {
      const EFI_STATUS Status = Query(B.Graphics, Number, Info);
      if (EFI_ERROR(Status) && !EFI_ERROR(Why)) {
        Failed = Number;
        Why = Status;
      }
      Found = !EFI_ERROR(Status) && Matches(Info, Want.Width, Want.Height);
      if (Found)
        RunMode(B, Number, Info);
    }
    if (!Found) {
      TextBuffer<120> Note;
      Note.Add("the graphics output has no mode ")
          .Decimal(Want.Width)
          .Add('x')
          .Decimal(Want.Height);
      if (EFI_ERROR(Why)) {
        Undescribed(Failed, Why, Note.Add(" that it describes ("));
        Note.Add(')');
      }
      ErrorRun(B, &Want, Note);
    }
  }
}

void ResultsPath(const Boot& B, Text& Out);

void SetText(char (&Out)[160], const Text& From) {
  Text T(Out, sizeof Out);
  T.Add(From.Get());
}

// "\SquareFill\x64\NAME".
bool TargetFile(const Boot& B, const char* Name, CHAR16 (&Path)[64]) {
  TextBuffer<64> Ascii;
  Ascii.Add("\\SquareFill\\").Add(B.Target).Add('\\').Add(Name);
  return !Ascii.Cut() && Widen(Ascii.Get(), Path, 64);
}

// The driver settings.txt names, from the target's folder, before anything else runs: a driver
// under test puts its graphics output in place (or changes the firmware's) for every run after.
void LoadDriver(Boot& B) {
  B.Driver.Name = B.Choice.Driver;
  CHAR16 Path[64];
  ChildResult Result{ChildOutcome::Failed, EFI_INVALID_PARAMETER, "path", 0};
  if (TargetFile(B, B.Choice.Driver, Path))
    Result = StartDriver(gImageHandle, B.Stick, Path);
  B.Driver.Status = Result.Status;
  B.Driver.Started = Result.Outcome == ChildOutcome::Ran;
  TextBuffer<160> Note;
  if (B.Driver.Started) {
    Say(Note.Add(B.Target).Add(" driver ").Add(B.Choice.Driver).Add(" started"));
    return;
  }
  B.DriverFailed = true;
  Note.Add("driver ").Add(B.Choice.Driver);
  if (Result.Outcome == ChildOutcome::Refused)
    StatusNote(Note.Add(" refused (").Add(Result.Step).Add(")"), "", Result.Status);
  else
    StatusNote(Note.Add(" not loaded and started (").Add(Result.Step).Add(")"), "", Result.Status);
  SetText(B.Driver.Message, Note);
  B.Problem.Clear();
  B.Problem.Add(Note.Get()).Add("; nothing run after it");
}

void ConformNotRun(Boot& B, const char* Why) {
  Text T(B.Conform.Message, sizeof B.Conform.Message);
  T.Add(Why);
}

void SayConformance(const Boot& B, const char* Indent, bool Prefixed) {
  TextBuffer<300> Line, Folder;
  ResultsPath(B, Folder);
  ConformLine(B.Target, B.Conform, Folder, Line.Add(Indent));
  if (Prefixed)
    Say(Line);
  else
    Show(Line);
}

// SquareConform after the picture runs, its results written into this boot's folder.
void RunConformance(Boot& B) {
  if (B.Results == nullptr) {
    ConformNotRun(B, "no results folder");
    SayConformance(B, "", true);
    return;
  }
  CHAR16 Path[64], Command[160];
  TextBuffer<160> Ascii;
  ResultsPath(B, Ascii.Add("SquareConform.efi -r "));
  Ascii.Add('\\').Add(kConformanceFile);
  ChildResult Child{ChildOutcome::Failed, EFI_INVALID_PARAMETER, "path", 0};
  if (TargetFile(B, "SquareConform.efi", Path) && !Ascii.Cut() && Widen(Ascii.Get(), Command, 160))
    Child = RunChild(gImageHandle, B.Stick, Path, Command);
  Conformance& C = B.Conform;
  C.HasStatus = Child.Outcome != ChildOutcome::Failed;
  C.Status = Child.Status;
  TextBuffer<160> Note;
  if (Child.Outcome == ChildOutcome::Ran) {
    C.Outcome = Child.Status == EFI_SUCCESS       ? ConformOutcome::Conforms
                : Child.Status == kDoesNotConform ? ConformOutcome::DoesNotConform
                                                  : ConformOutcome::CouldNotRun;
    if (Child.RemoveStatus != 0)
      StatusNote(Note, "shell parameters not removed", Child.RemoveStatus);
  } else if (Child.Outcome == ChildOutcome::Refused) {
    C.Outcome = ConformOutcome::Refused;
  } else {
    C.Outcome = ConformOutcome::NotStarted;
    StatusNote(Note.Add("SquareConform.efi not started (").Add(Child.Step).Add(")"), "",
               Child.Status);
  }
  SetText(C.Message, Note);
  SayConformance(B, "", true);
}

void ReadSettings(Boot& B) {
  char Data[kMaxSettingsBytes];
  UINTN Size = 0;
  EFI_STATUS Status =
      ReadWholeFile(B.Stick.Root, u"\\SquareFill\\settings.txt", Data, sizeof Data, Size);
  if (Status == EFI_NOT_FOUND)
    return; // the defaults
  if (Status == EFI_BAD_BUFFER_SIZE) {
    B.SettingsValid = false;
    B.Problem.Add("settings.txt is larger than ").Decimal(kMaxSettingsBytes).Add(" bytes");
    return;
  }
  if (EFI_ERROR(Status)) {
    B.SettingsValid = false;
    StatusNote(B.Problem, "settings.txt not read", Status);
    return;
  }
  B.SettingsValid = ParseSettings(Data, Size, B.Choice, B.Problem);
}

void OpenResults(Boot& B) {
  EFI_STATUS Status = CreateResultsFolder(B.Stick.Root, B.Results, B.ResultsNumber);
  if (EFI_ERROR(Status)) {
    B.Results = nullptr;
    StatusNote(B.ResultsNote, "no results folder", Status);
  } else {
    B.Files = wholefile::Writer(FolderFiles(B.Results));
  }
}

void ResultsPath(const Boot& B, Text& Out) {
  Out.Add("\\SquareFill\\results\\").Decimal(B.ResultsNumber, 3);
}

void WriteResults(Boot& B) {
  if (B.Results == nullptr)
    return;
  VOID* Memory = nullptr;
  TextBuffer<160> Note;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, kJsonCapacity, &Memory))) {
    Note.Add("results.json not written: no memory");
  } else {
    Text Json(static_cast<char*>(Memory), kJsonCapacity);
    if (!MakeJson(B, Json)) {
      Note.Add("results.json not written: too long");
    } else {
      JsonFile Context{&B, &Json};
      EFI_STATUS Status = B.Files.Write(u"results.tmp", u"results.json", ProduceJson, &Context);
      if (EFI_ERROR(Status))
        FileNote(Note.Add("results.json not written"), B.Files, Status);
    }
    gBS->FreePool(Memory);
  }
  if (Note.Length() > 0)
    Say(Note);
}

void ShowSummary(Boot& B) {
  Clear(gST->ConOut);
  TextBuffer<300> Line;
  Line.Add("SquareBoot ").Add(B.Target).Add(": ");
  if (B.Results != nullptr)
    ResultsPath(B, Line.Add("results in "));
  else
    Line.Add(B.ResultsNote.Get());
  Show(Line);
  UINTN Exact = 0;
  for (UINTN I = 0; I < B.Count; ++I) {
    const Run& R = B.Runs[I];
    Exact += R.Result == Verdict::Exact ? 1 : 0;
    Line.Clear();
    VerdictLine(B.Target, R, Line.Add("  "));
    Show(Line);
    if (R.Result != Verdict::Error && R.Message[0] != '\0') {
      Line.Clear();
      Show(Line.Add("    ").Add(R.Message));
    }
  }
  if (B.HaveVolume && B.SettingsValid && B.Choice.Conform)
    SayConformance(B, "  ", false);
  Line.Clear();
  Line.Add("done ").Add(B.Target).Add(", ").Decimal(B.Count).Add(B.Count == 1 ? " run, "
                                                                              : " runs, ");
  Line.Decimal(Exact).Add(" exact");
  Say(Line);
}

void WaitForKeyOrTimeout(UINT32 Seconds) {
  if (Seconds == 0)
    return;
  Print(u"Shutting down in %u s; press a key to shut down now.\n", Seconds);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* In = gST->ConIn;
  EFI_EVENT Timer = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer)))
    return;
  if (!EFI_ERROR(gBS->SetTimer(Timer, TimerRelative, Seconds * kTicksPerSecond))) {
    // A key pressed before the summary (a boot-menu key) does not end the wait.
    if (In != nullptr)
      In->Reset(In, false);
    EFI_EVENT Events[2] = {Timer, In != nullptr ? In->WaitForKey : nullptr};
    UINTN Index = 0;
    if (!EFI_ERROR(gBS->WaitForEvent(In != nullptr ? 2 : 1, Events, &Index)) && Index == 1) {
      EFI_INPUT_KEY Key;
      In->ReadKeyStroke(In, &Key);
    }
  }
  gBS->CloseEvent(Timer);
}

// Some firmware's shutdown does nothing (U-Boot on x86): the last line says that all is done. It
// goes straight to the console, which needs no pool.
void ShutDown(EFI_STATUS Status) {
  CHAR16 Over[] = u"SquareBoot: run over; the machine may be switched off now\r\n";
  if (gST->ConOut != nullptr)
    gST->ConOut->OutputString(gST->ConOut, Over);
  gRT->ResetSystem(EfiResetShutdown, Status, 0, nullptr);
}

} // namespace

EFI_STATUS Boot(const char* Target) {
  // The boot manager's watchdog would reset the machine five minutes in, mid-run.
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);

  VOID* Memory = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, sizeof(struct Boot), &Memory))) {
    Print(u"SquareBoot: %a-none error no memory\n", Target);
    ShutDown(EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  auto* B = new (Memory) struct Boot;
  B->Target = Target;
  if (!EFI_ERROR(
          gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Tick, B, &B->Clock)) &&
      EFI_ERROR(gBS->SetTimer(B->Clock, TimerPeriodic, kTicksPerTenth))) {
    gBS->CloseEvent(B->Clock);
    B->Clock = nullptr;
  }

  TextBuffer<64> Path;
  Path.Add("\\SquareFill\\").Add(Target).Add("\\SquareFill.efi");
  Widen(Path.Get(), B->ChildPath, 64);

  const char* Step = "";
  EFI_STATUS Status = OpenOwnVolume(gImageHandle, B->Stick, Step);
  B->HaveVolume = !EFI_ERROR(Status);
  if (B->HaveVolume) {
    ReadSettings(*B);
    OpenResults(*B);
  } else {
    TextBuffer<80> What;
    What.Add("own volume not opened (").Add(Step).Add(")");
    StatusNote(B->Problem, What.Get(), Status);
    B->ResultsNote.Add("no results folder: no volume");
  }

  TextBuffer<120> Line;
  Line.Add("start ").Add(Target).Add(", results ");
  if (B->Results != nullptr)
    ResultsPath(*B, Line);
  else
    Line.Add("none (").Add(B->ResultsNote.Get()).Add(")");
  StartOnOwnLine();
  Say(Line);
  if (B->HaveVolume && B->SettingsValid && B->Choice.Driver[0] != '\0')
    LoadDriver(*B);

  if (EFI_ERROR(gBS->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                    reinterpret_cast<VOID**>(&B->Graphics))) ||
      B->Graphics == nullptr || B->Graphics->Mode == nullptr ||
      B->Graphics->Mode->Info == nullptr) {
    B->Graphics = nullptr;
    ReadIdentity(gST, nullptr, B->Choice.FullIdentity, B->Machine);
    TextBuffer<40> Note;
    ErrorRun(*B, nullptr, B->DriverFailed ? B->Problem : Note.Add("no graphics output"));
    ConformNotRun(*B, B->DriverFailed ? "the driver did not start" : "no graphics output");
  } else {
    ReadIdentity(gST, B->Graphics, B->Choice.FullIdentity, B->Machine);
    const UINT32 StartMode = B->Graphics->Mode->Mode;
    const ModeSize Current{B->Graphics->Mode->Info->HorizontalResolution,
                           B->Graphics->Mode->Info->VerticalResolution};
    if (!B->HaveVolume || !B->SettingsValid || B->DriverFailed) {
      ErrorRun(*B, &Current, B->Problem);
      ConformNotRun(*B, "the driver did not start");
    } else {
      RunModes(*B);
      if (B->Choice.Modes != ModeChoice::Current && B->Graphics->Mode->MaxMode > kMaxModeQueries) {
        TextBuffer<100> Note;
        Note.Add(Target).Add(": MaxMode ").Decimal(B->Graphics->Mode->MaxMode);
        Say(Note.Add(", only modes 0 to ").Decimal(kMaxModeQueries - 1).Add(" queried"));
      }
      if (B->Dropped > 0) {
        TextBuffer<100> Note;
        Note.Add(Target)
            .Add(": ")
            .Decimal(B->Dropped)
            .Add(" more runs not made (at most ")
            .Decimal(kMaxRuns)
            .Add(" a boot)");
        Say(Note);
      }
      // The summary in the mode the machine started in.
      if (B->Graphics->Mode->Mode != StartMode) {
        Status = B->Graphics->SetMode(B->Graphics, StartMode);
        if (EFI_ERROR(Status)) {
          TextBuffer<80> Note;
          StatusNote(Note, "start mode not set again", Status);
          Say(Note);
        }
      }
      if (B->Choice.Conform)
        RunConformance(*B);
    }
  }

  WriteResults(*B);
  if (B->Results != nullptr)
    B->Results->Close(B->Results);
  if (B->Clock != nullptr)
    gBS->CloseEvent(B->Clock);
  ShowSummary(*B);
  const UINT32 Wait = B->Choice.WaitSeconds;
  CloseVolume(B->Stick);
  gBS->FreePool(B);

  WaitForKeyOrTimeout(Wait);
  ShutDown(EFI_SUCCESS);
  return EFI_SUCCESS;
}

} // namespace squareboot

// Checks every graphics output on the machine against what the UEFI rules ask of it: its modes,
// its frame buffer, Blt's four operations, the speed of full-screen Blts and its EDID. Prints one
// line per failed check and a summary, writes results.json beside itself and leaves each output
// in the mode it found it in.
//
//   SquareConform.efi [-m current|all|WxH] [-o N] [-q] [-r \FOLDER\NAME.json]
//
// The deep checks run on the current mode (-m current, the default), on every listed mode, or on
// the first mode of that size; -o N checks only the Nth graphics output (from 0, in the order the
// firmware lists them); -q leaves out the timed Blts. Its status: EFI_SUCCESS, every check passed;
// kDoesNotConform (EFI_INCOMPATIBLE_VERSION), at least one failed. Any other status means it could
// not run or finish: EFI_INVALID_PARAMETER, a bad command line; EFI_NOT_FOUND, no graphics output
// or no mode of the size asked for; EFI_OUT_OF_RESOURCES, too many verdicts for its table; or the
// status of the step that could not write results.json.
#include <efi/device_path_to_text.h>
#include <efi/edid.h>
#include <startup/console.h>
#include <startup/entry.h>
#include <startup/globals.h>
#include <startup/print.h>
#include <startup/rtl.h>

#include "../SquareBoot/files.h"
#include "../SquareBoot/text.h"
#include "checks.h"
#include "results.h"

namespace {

using namespace conform;

// SquareBoot's runs.h defines the same value under the same name to recognise this verdict, so the
// two must change together.
constexpr EFI_STATUS kDoesNotConform = EFI_INCOMPATIBLE_VERSION;
constexpr const CHAR16* kUsage =
    u"usage: SquareConform.efi [-m current|all|WxH] [-o N] [-q] [-r \\FOLDER\\NAME.json]";
constexpr const CHAR16* kResultsName = u"results.json";
constexpr const CHAR16* kTemporaryName = u"results.json.part";
constexpr UINTN kMaxOutputs = 8;
// Larger than kResultsPathLength, which lets WriteResults copy the folder part of an -r path into
// a buffer of this size without a bounds check.
constexpr UINTN kPathLength = 200;

// "1024x768": each side 1 to 65535.
bool ParseSize(const CHAR16* Text, UINT32& W, UINT32& H) {
  UINT32* Side = &W;
  W = H = 0;
  UINTN Digits = 0;
  for (; *Text != u'\0'; ++Text) {
    // The 'x' is taken once and only after a digit, so "x768" and "1x2x3" are refused. From there
    // the digits go to H.
    if (*Text == u'x' && Side == &W && Digits > 0) {
      Side = &H;
      Digits = 0;
    } else if (*Text >= u'0' && *Text <= u'9' && Digits < 5) {
      *Side = *Side * 10 + static_cast<UINT32>(*Text - u'0');
      ++Digits;
    } else {
      return false;
    }
  }
  // Five digits at most keep each side at or below 99999, far from wrapping a UINT32, so the limit
  // of 65535 can wait until the end.
  return Side == &H && Digits > 0 && W > 0 && H > 0 && W <= 65535 && H <= 65535;
}

// ParseNumber cannot produce this value, so it never collides with a number given with -o.
constexpr UINTN kEveryOutput = ~UINTN{0};
constexpr UINTN kResultsPathLength = 160;
CHAR16 gResultsPath[kResultsPathLength]; // -r; empty: beside the image

// "\FOLDER\NAME.json": from the volume's root, a name after the last separator.
bool ParseResultsPath(const CHAR16* Text) {
  UINTN Length = 0, Last = 0;
  for (; Text[Length] != u'\0'; ++Length) {
    // Leaves six places free after the last character: five for ".part", which WriteResults adds
    // to the name, and one for the terminator.
    if (Length + 6 >= kResultsPathLength)
      return false;
    if (Text[Length] == u'\\')
      Last = Length;
    gResultsPath[Length] = Text[Length];
  }
  gResultsPath[Length] = u'\0';
  // The last test wants a character after the last separator: "\A\" has Last 2 and Length 3 and is
  // refused, "\A\B" has Length 4 and passes.
  return Length > 0 && Text[0] == u'\\' && Last + 1 < Length;
}
UINTN gOnly = kEveryOutput; // -o

bool ParseNumber(const CHAR16* Text, UINTN& N) {
  N = 0;
  if (*Text == u'\0')
    return false;
  for (; *Text != u'\0'; ++Text) {
    // N is checked before it is multiplied, so it ends at 10009 at most and cannot wrap. Whether
    // such an output exists is for main to decide, once it knows the count.
    if (*Text < u'0' || *Text > u'9' || N > 1000)
      return false;
    N = N * 10 + static_cast<UINTN>(*Text - u'0');
  }
  return true;
}

bool Parse(int Argc, CHAR16** Argv, Options& O) {
  for (int I = 1; Argv != nullptr && I < Argc && Argv[I] != nullptr; ++I) {
    if (Same(Argv[I], u"-q")) {
      O.Timed = false;
      continue;
    }
    if (Same(Argv[I], u"-r")) {
      if (I + 1 >= Argc || Argv[I + 1] == nullptr || !ParseResultsPath(Argv[I + 1])) {
        Say(u"SquareConform: error, -r needs a file's path from the volume's root; %s\n", kUsage);
        return false;
      }
      ++I;
      continue;
    }
    if (Same(Argv[I], u"-o")) {
      if (I + 1 >= Argc || Argv[I + 1] == nullptr || !ParseNumber(Argv[I + 1], gOnly)) {
        Say(u"SquareConform: error, -o needs the number of a graphics output; %s\n", kUsage);
        return false;
      }
      ++I;
      continue;
    }
    if (!Same(Argv[I], u"-m")) {
      Say(u"SquareConform: error, unexpected argument \"%s\"; %s\n", Argv[I], kUsage);
      return false;
    }
    if (I + 1 >= Argc || Argv[I + 1] == nullptr) {
      Say(u"SquareConform: error, -m needs current, all or WxH; %s\n", kUsage);
      return false;
    }
    const CHAR16* Value = Argv[++I];
    if (Same(Value, u"current"))
      O.Which = Options::Modes::Current;
    else if (Same(Value, u"all"))
      O.Which = Options::Modes::All;
    else if (ParseSize(Value, O.Width, O.Height))
      O.Which = Options::Modes::Size;
    else {
      Say(u"SquareConform: error, -m %s is not current, all or WxH; %s\n", Value, kUsage);
      return false;
    }
  }
  return true;
}

// One graphics output under check. Its place in gOutputs is the index that the verdicts and the
// results file use; Listed is the firmware's own numbering. With -o 2 the single entry has index 0
// and Listed 2.
struct Output {
  EFI_HANDLE Handle = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  char Path[kPathLength] = {};
  bool ConsoleHandle = false; // the system table's console output handle
  bool TextOutput = false;    // a text console runs on it
  UINTN Listed = 0;           // its place in the firmware's list of graphics outputs
  OutputFacts Facts;
};

Output gOutputs[kMaxOutputs];
Results gResults;
UINTN gOutputCount = 0;
bool gRestored = true;

// Fills Out with the device path as text, or with a note in parentheses when there is none, so Out
// is terminated on every return. A path too long for the buffer is cut short.
void DevicePathText(EFI_HANDLE Handle, char (&Out)[kPathLength]) {
  squareboot::Text T(Out, kPathLength);
  EFI_DEVICE_PATH_PROTOCOL* Path = nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* ToText = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                    reinterpret_cast<VOID**>(&Path))) ||
      Path == nullptr) {
    T.Add("(no device path)");
    return;
  }
  if (EFI_ERROR(gBS->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr,
                                    reinterpret_cast<VOID**>(&ToText))) ||
      ToText == nullptr) {
    T.Add("(a device path; no text for it)");
    return;
  }
  CHAR16* Text = ToText->ConvertDevicePathToText(Path, false, false);
  if (Text == nullptr) {
    T.Add("(a device path; no text for it)");
    return;
  }
  T.Wide(Text);
  // The protocol hands back pool memory that the caller must free; T has its own copy by now.
  gBS->FreePool(Text);
}

// Looks at both EDID protocols on the output's handle and compares the preferred size with the
// modes in O.Facts, so it has to run after CheckOutput has filled them. Its verdicts are
// NotApplicable or Recorded, so an EDID cannot make the output fail.
void CheckEdid(const Output& O, UINT8 Index) {
  struct Kind {
    const EFI_GUID* Guid;
    Id C;
  };
  const Kind Kinds[] = {{&EFI_EDID_ACTIVE_PROTOCOL_GUID, Id::EdidActive},
                        {&EFI_EDID_DISCOVERED_PROTOCOL_GUID, Id::EdidDiscovered}};
  for (const Kind& K : Kinds) {
    EFI_EDID_PROTOCOL* Edid = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(O.Handle, K.Guid, reinterpret_cast<VOID**>(&Edid))) ||
        Edid == nullptr || Edid->SizeOfEdid == 0) {
      gResults.Add(Index, kNoMode, K.C, Verdict::NotApplicable, "no EDID");
      continue;
    }
    UINT32 W = 0, H = 0;
    if (!PreferredTiming(Edid->Edid, Edid->SizeOfEdid, W, H)) {
      gResults.Add(Index, kNoMode, K.C, Verdict::Recorded, "%u bytes, no preferred timing",
                   Edid->SizeOfEdid);
      continue;
    }
    // MaxMode is the firmware's count and may exceed the table, so the search stops at whichever
    // is smaller.
    const UINT32 Listed =
        O.Facts.MaxMode < OutputFacts::kListed ? O.Facts.MaxMode : OutputFacts::kListed;
    UINT32 Found = kNoMode;
    // The first mode of that size wins. Modes whose query failed are passed over, since their size
    // was not obtained.
    for (UINT32 N = 0; N < Listed && Found == kNoMode; ++N)
      if (O.Facts.Modes[N].Query == EFI_SUCCESS && O.Facts.Modes[N].Width == W &&
          O.Facts.Modes[N].Height == H)
        Found = N;
    if (Found == kNoMode)
      gResults.Add(Index, kNoMode, K.C, Verdict::Recorded, "preferred %ux%u, not a listed mode", W,
                   H);
    else
      gResults.Add(Index, kNoMode, K.C, Verdict::Recorded, "preferred %ux%u, mode %u", W, H, Found);
  }
}

const char* FormatName(EFI_GRAPHICS_PIXEL_FORMAT F) {
  switch (F) {
  case PixelRedGreenBlueReserved8BitPerColor:
    return "RGBX";
  case PixelBlueGreenRedReserved8BitPerColor:
    return "BGRX";
  case PixelBitMask:
    return "bitmask";
  case PixelBltOnly:
    return "blt-only";
  default:
    return "unknown";
  }
}

EFI_STATUS Put(const picture::ByteSink& Sink, const squareboot::Text& T) {
  // A cut text would be broken JSON, so it becomes an error in place of a write. The producers
  // stop at the first error and return it to the writer.
  return T.Cut() ? EFI_BUFFER_TOO_SMALL : Sink.Write(Sink.Context, T.Get(), T.Length());
}

EFI_STATUS ProduceOutput(const picture::ByteSink& Sink, UINTN I) {
  const Output& O = gOutputs[I];
  // The device path is the one long part. It has at most 199 characters, and even if each needed a
  // backslash that makes 398, which leaves room for the rest.
  squareboot::TextBuffer<768> T;
  T.Add(I == 0 ? "\n    " : ",\n    ").Add("{\"index\": ").Decimal(I).Add(", \"listed\": ");
  T.Decimal(O.Listed).Add(", \"device_path\": ");
  T.Json(O.Path).Add(", \"console_handle\": ").Add(O.ConsoleHandle ? "true" : "false");
  T.Add(", \"text_output\": ").Add(O.TextOutput ? "true" : "false");
  T.Add(", \"max_mode\": ").Decimal(O.Facts.MaxMode).Add(", \"start_mode\": ");
  T.Decimal(O.Facts.StartMode).Add(", \"restored\": ").Add(O.Facts.Restored ? "true" : "false");
  T.Add(", \"modes\": [");
  // The output's head goes out now so that T can be reused for each mode; the list of modes may be
  // longer than any one buffer here.
  EFI_STATUS S = Put(Sink, T);
  const UINT32 Listed =
      O.Facts.MaxMode < OutputFacts::kListed ? O.Facts.MaxMode : OutputFacts::kListed;
  for (UINT32 N = 0; N < Listed && !EFI_ERROR(S); ++N) {
    const ModeFacts& M = O.Facts.Modes[N];
    T.Clear();
    T.Add(N == 0 ? "" : ", ").Add("{\"mode\": ").Decimal(N);
    // A mode whose query failed is written with its number alone, so that the numbers in the list
    // have no gaps.
    if (M.Query == EFI_SUCCESS) {
      T.Add(", \"width\": ").Decimal(M.Width).Add(", \"height\": ").Decimal(M.Height);
      T.Add(", \"stride\": ").Decimal(M.PixelsPerScanLine).Add(", \"format\": ");
      T.Json(FormatName(M.Format));
    }
    T.Add("}");
    S = Put(Sink, T);
  }
  T.Clear();
  T.Add("]}");
  return EFI_ERROR(S) ? S : Put(Sink, T);
}

// Writes the whole results file piece by piece through Sink, from gOutputs and gResults, so the
// checks must be finished before it runs. Context points to the run's status as it stood before
// saving: a failure to save can show only on the console and in the exit status.
EFI_STATUS ProduceResults(VOID* Context, const picture::ByteSink& Sink) {
  const auto Status = *static_cast<EFI_STATUS*>(Context);
  squareboot::TextBuffer<512> T;
  T.Add("{\n  \"program\": \"SquareConform\",\n  \"status\": ").Json(StatusText(Status));
  T.Add(",\n  \"summary\": {\"pass\": ").Decimal(gResults.Tally(Verdict::Pass));
  T.Add(", \"fail\": ").Decimal(gResults.Tally(Verdict::Fail));
  T.Add(", \"not-applicable\": ").Decimal(gResults.Tally(Verdict::NotApplicable));
  T.Add(", \"recorded\": ").Decimal(gResults.Tally(Verdict::Recorded));
  // A full table means verdicts may have been lost, so the counts above it are marked as
  // incomplete.
  T.Add(", \"complete\": ").Add(gResults.Full() ? "false" : "true");
  T.Add("},\n  \"outputs\": [");
  EFI_STATUS S = Put(Sink, T);
  for (UINTN I = 0; I < gOutputCount && !EFI_ERROR(S); ++I)
    S = ProduceOutput(Sink, I);
  T.Clear();
  T.Add("\n  ],\n  \"checks\": [");
  if (!EFI_ERROR(S))
    S = Put(Sink, T);
  for (UINTN I = 0; I < gResults.Count() && !EFI_ERROR(S); ++I) {
    const Record& R = gResults.At(I);
    squareboot::TextBuffer<512> L;
    L.Add(I == 0 ? "\n    " : ",\n    ").Add("{\"output\": ").Decimal(R.Output);
    L.Add(", \"mode\": ");
    if (R.Mode == kNoMode)
      L.Add("null");
    else
      L.Decimal(R.Mode);
    L.Add(", \"id\": ").Json(Info(R.Check).Name).Add(", \"verdict\": ");
    L.Json(VerdictName(R.Result)).Add(", \"seen\": ").Json(R.Seen);
    // The rule itself is given only for a failed check, where the reader needs it beside what was
    // seen.
    if (R.Result == Verdict::Fail)
      L.Add(", \"required\": ").Json(Info(R.Check).Required);
    L.Add("}");
    S = Put(Sink, L);
  }
  T.Clear();
  T.Add("\n  ]\n}\n");
  return EFI_ERROR(S) ? S : Put(Sink, T);
}

// The folder of the image's own file, as the file path nodes after its device give it.
bool ImageFolder(CHAR16 (&Folder)[kPathLength]) {
  EFI_LOADED_IMAGE_PROTOCOL* Image = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                    reinterpret_cast<VOID**>(&Image))) ||
      Image == nullptr || Image->FilePath == nullptr)
    return false;
  UINTN Length = 0;
  const auto* Node = reinterpret_cast<const UINT8*>(Image->FilePath);
  for (;;) {
    const auto* Header = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Node);
    const UINTN Size = Header->Length[0] | (Header->Length[1] << 8);
    // Size counts the four-byte header too. A smaller one would leave Node on the same spot or
    // inside the header, and the walk might not end.
    if (Header->Type == END_DEVICE_PATH_TYPE || Size < 4)
      break;
    if (Header->Type == MEDIA_DEVICE_PATH && Header->SubType == MEDIA_FILEPATH_DP) {
      const UINTN Characters = (Size - 4) / sizeof(CHAR16);
      // Unaligned text: copied a unit at a time.
      for (UINTN I = 0; I < Characters; ++I) {
        const CHAR16 C = static_cast<CHAR16>(Node[4 + 2 * I] | (Node[5 + 2 * I] << 8));
        if (C == u'\0')
          break;
        if (Length + 2 >= kPathLength)
          return false;
        // A node may end in a separator and the next begin with one; the second is dropped, so
        // "\EFI\" and "\A.efi" join as "\EFI\A.efi".
        if (C == u'\\' && Length > 0 && Folder[Length - 1] == u'\\')
          continue;
        Folder[Length++] = C;
      }
    }
    Node += Size;
  }
  // Cuts the file name and keeps the separator: "\EFI\A.efi" becomes "\EFI\". A path without a
  // separator leaves an empty folder, which WriteResults takes as the root.
  while (Length > 0 && Folder[Length - 1] != u'\\')
    --Length;
  Folder[Length] = u'\0';
  return true;
}

// results.json beside the image (or at -r's path); Written names where, or what failed.
EFI_STATUS WriteResults(EFI_STATUS Status, CHAR16 (&Written)[kPathLength]) {
  squareboot::Volume V;
  const char* Step = nullptr;
  EFI_STATUS S = squareboot::OpenOwnVolume(gImageHandle, V, Step);
  if (EFI_ERROR(S)) {
    SPrint(Written, kPathLength, u"%a", Step);
    return S;
  }
  CHAR16 Folder[kPathLength];
  CHAR16 Name[kResultsPathLength] = {};
  CHAR16 Temporary[kResultsPathLength] = {};
  if (gResultsPath[0] != u'\0') {
    // Splits the path after its last separator. For "\A\B.json" Last is 2, Folder becomes "\A\",
    // Name "B.json" and Temporary "B.json.part". ParseResultsPath has made sure that the path
    // starts with a separator and that a name follows the last one.
    UINTN Last = 0;
    for (UINTN I = 0; gResultsPath[I] != u'\0'; ++I)
      Last = gResultsPath[I] == u'\\' ? I : Last;
    for (UINTN I = 0; I <= Last; ++I)
      Folder[I] = gResultsPath[I];
    Folder[Last + 1] = u'\0';
    SPrint(Name, kResultsPathLength, u"%s", gResultsPath + Last + 1);
    SPrint(Temporary, kResultsPathLength, u"%s.part", Name);
  } else if (!ImageFolder(Folder)) {
    squareboot::CloseVolume(V);
    SPrint(Written, kPathLength, u"its own file's path");
    return EFI_NOT_FOUND;
  } else {
    SPrint(Name, kResultsPathLength, u"%s", kResultsName);
    SPrint(Temporary, kResultsPathLength, u"%s", kTemporaryName);
  }
  EFI_FILE_PROTOCOL* Dir = V.Root;
  // An empty folder or a lone separator is the root, which is already open; Dir then stays V.Root.
  if (Folder[0] != u'\0' && !(Folder[0] == u'\\' && Folder[1] == u'\0')) {
    S = V.Root->Open(V.Root, &Dir, Folder, EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(S)) {
      squareboot::CloseVolume(V);
      SPrint(Written, kPathLength, u"its folder %s", Folder);
      return S;
    }
  }
  wholefile::Writer Writer(squareboot::FolderFiles(Dir));
  // ProduceResults reads Status through this pointer while Write runs, so the file carries the
  // status main had reached before saving.
  S = Writer.Write(Temporary, Name, ProduceResults, &Status);
  if (EFI_ERROR(S))
    SPrint(Written, kPathLength, u"%s (%a)", Name, Writer.Step());
  else
    SPrint(Written, kPathLength, u"%s%s", Folder[0] == u'\0' ? u"\\" : Folder, Name);
  // Only a folder opened above is closed here, and before the volume it belongs to. The root is
  // left to CloseVolume.
  if (Dir != V.Root)
    Dir->Close(Dir);
  squareboot::CloseVolume(V);
  return S;
}

bool HasProtocol(EFI_HANDLE Handle, const EFI_GUID& Guid) {
  VOID* Interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, &Guid, &Interface)) && Interface != nullptr;
}

// Prints one line for each failed check, in the order the verdicts were added. A verdict with
// kNoMode concerns the output as a whole, so its line names no mode.
void PrintFailures() {
  for (UINTN I = 0; I < gResults.Count(); ++I) {
    const Record& R = gResults.At(I);
    if (R.Result != Verdict::Fail)
      continue;
    CHAR16 Where[48];
    if (R.Mode == kNoMode)
      SPrint(Where, 48, u"output %u", static_cast<UINT32>(R.Output));
    else
      SPrint(Where, 48, u"output %u mode %u", static_cast<UINT32>(R.Output), R.Mode);
    Say(u"SquareConform: FAIL %a (%s): required: %a; seen: %a\n", Info(R.Check).Name, Where,
        Info(R.Check).Required, R.Seen);
  }
}

} // namespace

extern "C" int main(int Argc, CHAR16** Argv) {
  Options O;
  if (!Parse(Argc, Argv, O))
    return rtl::ExitStatus(EFI_INVALID_PARAMETER);

  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  const EFI_STATUS Located = gBS->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                     nullptr, &Count, &Handles);
  if (EFI_ERROR(Located) || Count == 0 || Handles == nullptr) {
    Say(u"SquareConform: error, no graphics output (%r)\n",
        EFI_ERROR(Located) ? Located : EFI_NOT_FOUND);
    return rtl::ExitStatus(EFI_NOT_FOUND);
  }
  UINT32 Tested = 0;
  // Checked against the firmware's list before any output is touched. The handle buffer is freed
  // on this path too.
  if (gOnly != kEveryOutput && gOnly >= Count) {
    gBS->FreePool(Handles);
    Say(u"SquareConform: error, -o %u: the firmware lists %u graphics outputs\n",
        static_cast<UINT32>(gOnly), static_cast<UINT32>(Count));
    return rtl::ExitStatus(EFI_NOT_FOUND);
  }
  for (UINTN I = 0; I < Count && gOutputCount < kMaxOutputs; ++I) {
    if (gOnly != kEveryOutput && I != gOnly)
      continue;
    // The slot is taken for good only when gOutputCount goes up below, so a handle without a
    // usable protocol leaves it free for the next one.
    Output& Out = gOutputs[gOutputCount];
    Out.Handle = Handles[I];
    Out.Listed = I;
    Out.Gop = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                      reinterpret_cast<VOID**>(&Out.Gop))) ||
        Out.Gop == nullptr)
      continue;
    DevicePathText(Out.Handle, Out.Path);
    Out.ConsoleHandle = Out.Handle == gST->ConsoleOutHandle;
    Out.TextOutput = HasProtocol(Out.Handle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID);
    // The loop's limit of kMaxOutputs keeps the index well within a UINT8.
    const auto Index = static_cast<UINT8>(gOutputCount++);
    // CheckOutput comes first because it fills Out.Facts, which CheckEdid and the two totals below
    // read.
    CheckOutput(Out.Gop, Index, O, gResults, Out.Facts);
    CheckEdid(Out, Index);
    Tested += Out.Facts.Tested;
    gRestored = gRestored && Out.Facts.Restored;
  }
  // Frees the array the firmware allocated. The handles themselves were copied into gOutputs and
  // stay usable.
  gBS->FreePool(Handles);
  // The checks draw on the screen, so it is cleared before the report; clearing any later would
  // wipe the failure lines.
  gST->ConOut->ClearScreen(gST->ConOut);

  // A full table outranks a failed check, since the verdicts are then not known to be complete.
  // With no mode tested under -m WxH, the size was not found, which is a different answer from
  // conforming.
  EFI_STATUS Status = gResults.Tally(Verdict::Fail) > 0 ? kDoesNotConform : EFI_SUCCESS;
  if (gResults.Full())
    Status = EFI_OUT_OF_RESOURCES;
  else if (Tested == 0 && O.Which == Options::Modes::Size)
    Status = EFI_NOT_FOUND;
  PrintFailures();
  CHAR16 Written[kPathLength];
  // Saved is kept apart from Status, so that a failed save cannot hide an earlier reason for not
  // finishing.
  const EFI_STATUS Saved = WriteResults(Status, Written);
  Say(u"SquareConform: %u graphics outputs, %u modes checked: %u pass, %u fail, %u not applicable, "
      u"%u recorded%s\n",
      static_cast<UINT32>(gOutputCount), Tested, static_cast<UINT32>(gResults.Tally(Verdict::Pass)),
      static_cast<UINT32>(gResults.Tally(Verdict::Fail)),
      static_cast<UINT32>(gResults.Tally(Verdict::NotApplicable)),
      static_cast<UINT32>(gResults.Tally(Verdict::Recorded)),
      gRestored ? u"" : u"; a mode could not be restored");
  // The other uses of EFI_NOT_FOUND in main have already returned, so here it can only mean that
  // the size asked for was not listed.
  if (Status == EFI_NOT_FOUND)
    Say(u"SquareConform: error, no mode of %ux%u\n", O.Width, O.Height);
  if (Status == EFI_OUT_OF_RESOURCES)
    Say(u"SquareConform: error, more verdicts than its table holds\n");
  if (EFI_ERROR(Saved)) {
    Say(u"SquareConform: error, cannot write %s: %r\n", Written, Saved);
    // A failed save replaces a verdict, because the caller would look for results that are not
    // there, but it does not replace a status that already says the run did not finish. If the
    // save's own status equals kDoesNotConform it is turned into EFI_DEVICE_ERROR, or it would
    // read as a verdict.
    if (!EFI_ERROR(Status) || Status == kDoesNotConform)
      Status = Saved == kDoesNotConform ? EFI_DEVICE_ERROR : Saved;
  } else {
    Say(u"SquareConform: results in %s; status %r\n", Written, Status);
  }
  return rtl::ExitStatus(Status);
}

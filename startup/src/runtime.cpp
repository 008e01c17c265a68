/*
 * Runs the program's main inside a run-time state allocated from the firmware's pool. Run zeroes
 * the state, opens the console streams, calls main, closes the streams and picks the status to
 * return. Outside that span gState is null, so StandardStream finds nothing and ExitStatus only
 * converts its argument. A stream that fails to open is reported, but main still runs.
 */
#include <startup/entry.h>
#include <startup/globals.h>
#include <startup/print.h>
#include <startup/rtl.h>

namespace rtl {
namespace {

constexpr int kStandardStreams = 3;

struct State {
  Stream Streams[kStandardStreams];
  bool Open[kStandardStreams];
  bool HasExitStatus;
  EFI_STATUS ExitStatus;
};

State* gState;

struct StandardDevice {
  const char* Device;
  const char* Mode;
};
constexpr StandardDevice kStandardDevices[kStandardStreams] = {
    {"stdin:", "r"}, {"stdout:", "w"}, {"stderr:", "w"}};

VOID* ConsoleOf(int Fd) {
  switch (Fd) {
  case 0:
    return gST->ConIn;
  case 1:
    return gST->ConOut;
  default:
    return gST->StdErr != nullptr ? gST->StdErr : gST->ConOut;
  }
}

struct OpenFailure {
  const char* Reason; // the run-time library's text for its error number
  EFI_STATUS Status;
};

// Opening an output stream only asks the console for the size of its current text mode.
bool QueryTextMode(Stream& S, OpenFailure& Failure) {
  auto* Console = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(S.Console);
  // Preset for a console without a mode; a failed query then replaces the status and keeps this
  // text.
  Failure = {"Input/output error", EFI_DEVICE_ERROR};
  if (Console->Mode == nullptr)
    return false;
  auto ModeNumber = static_cast<UINTN>(Console->Mode->Mode);
  Failure.Status = Console->QueryMode(Console, ModeNumber, &S.Columns, &S.Rows);
  return !EFI_ERROR(Failure.Status);
}

bool OpenStream(int Fd, OpenFailure& Failure) {
  VOID* Console = ConsoleOf(Fd);
  if (Console == nullptr) {
    Failure = {"No such device", EFI_NOT_FOUND};
    return false;
  }
  Stream& S = gState->Streams[Fd];
  // The sizes start at zero and stay so for stdin, which has no text mode to query.
  S = {kStandardDevices[Fd].Device, kStandardDevices[Fd].Mode, Console, 0, 0};
  if (S.Mode[0] == 'w' && !QueryTextMode(S, Failure))
    return false;
  gState->Open[Fd] = true;
  return true;
}

void OpenStandardStreams() {
  OpenFailure Failure;
  for (int Fd = 0; Fd < kStandardStreams; ++Fd) {
    if (!OpenStream(Fd, Failure)) {
      Print(u"ERROR Initializing Standard IO: %a.\n    %r\n", Failure.Reason, Failure.Status);
      // The first failure ends the loop: if stdout fails, stdin stays open and stderr is never
      // tried.
      return;
    }
  }
}

// The streams hold no buffered output (nothing writes to them), so closing is all a flush needs.
void CloseStandardStreams() {
  for (bool& Open : gState->Open)
    Open = false;
}

} // namespace

const Stream* StandardStream(int Fd) {
  if (gState == nullptr || Fd < 0 || Fd >= kStandardStreams || !gState->Open[Fd])
    return nullptr;
  return &gState->Streams[Fd];
}

int ExitStatus(EFI_STATUS Status) {
  if (gState != nullptr) {
    // A separate flag is needed because EFI_SUCCESS is zero, just like a status never set. The
    // full status is stored since the int returned below loses a 64-bit error bit.
    gState->HasExitStatus = true;
    gState->ExitStatus = Status;
  }
  return static_cast<int>(Status);
}

EFI_STATUS Run(UINTN Argc, CHAR16** Argv) {
  VOID* Memory = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, sizeof(State), &Memory)) || !Memory)
    return EFI_OUT_OF_RESOURCES;
  __builtin_memset(Memory, 0, sizeof(State));
  gState = static_cast<State*>(Memory);

  OpenStandardStreams();
  int Result = main(static_cast<int>(Argc), Argv);
  CloseStandardStreams();

  // Read before the state is freed. Without a recorded status, main's result is sign-extended, so
  // -1 becomes all ones and counts as an error.
  const EFI_STATUS Status = gState->HasExitStatus
                                ? gState->ExitStatus
                                : static_cast<EFI_STATUS>(static_cast<INTN>(Result));
  gBS->FreePool(gState);
  gState = nullptr;
  return Status;
}

} // namespace rtl

// The start-up layer around a stand-in for the application's main.
#include "fake_firmware.h"

#include <startup/entry.h>
#include <startup/globals.h>
#include <startup/rtl.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace {

struct MainProbe {
  int Calls = 0;
  int Argc = -1;
  CHAR16** Argv = nullptr;
  int Result = 0;
  std::vector<std::u16string> Arguments; // the texts main found in its Argv
  std::array<VOID*, 3> Consoles{};       // what each standard stream is open on; null: not open
  EFI_HANDLE ImageHandle = nullptr;
  EFI_SYSTEM_TABLE* SystemTable = nullptr;
  EFI_BOOT_SERVICES* BootServices = nullptr;
  EFI_RUNTIME_SERVICES* RuntimeServices = nullptr;
} gProbe;

} // namespace

// The start-up layer calls this as the application's main. It makes no checks itself; it only
// records, and returns the value the test put in gProbe.Result.
extern "C" int main(int Argc, CHAR16** Argv) {
  // Counted and not just flagged, so that a second call of main would show.
  gProbe.Calls++;
  gProbe.Argc = Argc;
  gProbe.Argv = Argv;
  // The texts are copied while main runs, so later checks need not follow pointers into the
  // shell's list. A null Argv is not followed, whatever Argc says.
  for (int I = 0; Argv != nullptr && I < Argc; ++I)
    gProbe.Arguments.push_back(Argv[I]);
  // The streams have to be looked at from inside main: by the time StartImage returns they are
  // closed again, as ExpectReleased requires.
  for (int Fd = 0; Fd < 3; ++Fd) {
    if (const rtl::Stream* S = rtl::StandardStream(Fd))
      gProbe.Consoles[Fd] = S->Console;
  }
  // Taken from the program-wide variables at this moment, which shows that they were set before
  // main was called.
  gProbe.ImageHandle = gImageHandle;
  gProbe.SystemTable = gST;
  gProbe.BootServices = gBS;
  gProbe.RuntimeServices = gRT;
  return gProbe.Result;
}

namespace {

// -1 at the target's width, written out.
const EFI_STATUS kMinusOne =
    sizeof(UINTN) == 8 ? static_cast<EFI_STATUS>(0xFFFFFFFFFFFFFFFFull) : 0xFFFFFFFFu;

// Two lines: the library's error text, then the firmware status behind it, indented. Both are
// printed on ConOut.
constexpr char16_t kNoDevice[] =
    u"ERROR Initializing Standard IO: No such device.\r\n    Not Found\r\n";

// What every path out must leave: no pool, no open protocol, nothing misused, no stream open.
void ExpectReleased(const fake::Firmware& F) {
  EXPECT_EQ(F.LivePoolCount(), 0u);
  EXPECT_EQ(F.OpenProtocolCount(), 0);
  // The message is evaluated only when the check fails, so front() is not reached on an empty
  // list.
  EXPECT_TRUE(F.Faults.empty()) << F.Faults.front();
  for (int Fd = 0; Fd < 3; ++Fd)
    EXPECT_EQ(rtl::StandardStream(Fd), nullptr) << "stream " << Fd << " still open";
}

class Startup : public ::testing::Test {
protected:
  // gProbe outlives a test, so without this reset the calls and arguments of earlier tests would
  // be counted in the next one.
  void SetUp() override { gProbe = MainProbe{}; }
  fake::Firmware F;
};

// An open and its close must name the same things: the image handle both as the handle and as the
// agent, and no controller. Sharing this check keeps the two sides matched.
void ExpectOnImage(const fake::OpenCall& Call, fake::Firmware& F, const EFI_GUID& Guid) {
  EXPECT_EQ(Call.Handle, F.ImageHandle());
  EXPECT_TRUE(Call.Protocol == Guid) << fake::GuidText(Call.Protocol);
  EXPECT_EQ(Call.Agent, F.ImageHandle());
  EXPECT_EQ(Call.Controller, nullptr);
}

TEST_F(Startup, RunsMainWithTheShellsArgumentsAndReturnsItsValue) {
  // The last value is the smallest int, written as a difference because 2147483648 does not fit in
  // an int.
  for (int Result : {0, 7, -1, -2147483647 - 1}) {
    SCOPED_TRACE(Result);
    // A new firmware and a new probe for each value: SetUp runs once per test, not once per pass
    // of the loop.
    fake::Firmware Local;
    Local.InstallShellParameters({u"fs0:\\SquareFill.efi", u"a b", u""});
    gProbe = MainProbe{};
    gProbe.Result = Result;

    // The int is widened with its sign before it becomes a status. On a 64-bit target -1 therefore
    // gives 0xFFFFFFFFFFFFFFFF and not 0x00000000FFFFFFFF, while 7 stays 7.
    EXPECT_EQ(Local.StartImage(), static_cast<EFI_STATUS>(static_cast<INTN>(Result)));
    EXPECT_EQ(gProbe.Calls, 1);
    EXPECT_EQ(gProbe.Argc, 3);
    // The same pointer, not just equal texts: main gets the shell's own list. The comparison of
    // the texts shows that "a b" stays one argument and that the empty one is kept.
    EXPECT_EQ(gProbe.Argv, Local.ShellArgv());
    EXPECT_EQ(gProbe.Arguments,
              (std::vector<std::u16string>{u"fs0:\\SquareFill.efi", u"a b", u""}));
    EXPECT_TRUE(Local.ConOut.Text.empty());
    ExpectReleased(Local);
  }
}

TEST_F(Startup, RecordsTheTablesForProgramWideUse) {
  F.InstallShellParameters({u"SquareFill.efi"});
  F.StartImage();
  EXPECT_EQ(gProbe.ImageHandle, F.ImageHandle());
  EXPECT_EQ(gProbe.SystemTable, F.SystemTable());
  EXPECT_EQ(gProbe.BootServices, F.SystemTable()->BootServices);
  EXPECT_EQ(gProbe.RuntimeServices, F.SystemTable()->RuntimeServices);
}

// Which shell protocol the argument list comes from: the shell parameters when the image handle
// carries them, else the older shell interface, else none, and then main never runs.
struct ShellCase {
  const char* Name;
  bool Parameters, Interface; // what the image handle carries
  // The protocols asked for, in order, including those the handle turns out not to carry. With the
  // older interface alone, two are opened and only the second is closed.
  std::vector<const EFI_GUID*> Opened;
  const EFI_GUID* Closed; // null: nothing to close
  std::vector<std::u16string> Arguments;
};
void PrintTo(const ShellCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class StartupShell : public Startup, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(StartupShell, OpensOneArgumentListOnTheImageHandleAndClosesIt) {
  const ShellCase& C = GetParam();
  // The two lists differ by the -x, so the arguments main received tell which one was used. The
  // older interface is installed first here and must still give way to the parameters.
  if (C.Interface)
    F.InstallShellInterface({u"SquareFill.efi", u"-x"});
  if (C.Parameters)
    F.InstallShellParameters({u"SquareFill.efi"});
  // A null Closed stands for the case without any argument list, where main must not run and the
  // image returns -1.
  const bool Runs = C.Closed != nullptr;

  EXPECT_EQ(F.StartImage(), Runs ? EFI_SUCCESS : kMinusOne);
  EXPECT_EQ(gProbe.Calls, Runs ? 1 : 0);
  EXPECT_EQ(gProbe.Arguments, C.Arguments);
  // An ASSERT, because the loop below uses the same index in both lists.
  ASSERT_EQ(F.Opens.size(), C.Opened.size());
  for (size_t I = 0; I < C.Opened.size(); ++I) {
    ExpectOnImage(F.Opens[I], F, *C.Opened[I]);
    EXPECT_EQ(F.Opens[I].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  }
  ASSERT_EQ(F.Closes.size(), Runs ? 1u : 0u);
  if (Runs) {
    ExpectOnImage(F.Closes[0], F, *C.Closed);
    EXPECT_EQ(F.Calls.front(), "OpenProtocol"); // before anything else, and closed last
    EXPECT_EQ(F.Calls.back(), "CloseProtocol");
    // One pool allocation in the whole run, of the boot services data type.
    EXPECT_EQ(F.PoolTypes, std::vector<EFI_MEMORY_TYPE>{EfiBootServicesData});
  } else {
    // Without an argument list the two lookups are all that happens: no pool is taken and no
    // console is touched.
    EXPECT_EQ(F.Calls, (std::vector<std::string>{"OpenProtocol", "OpenProtocol"}));
  }
  EXPECT_TRUE(F.ConOut.Text.empty());
  ExpectReleased(F);
}

INSTANTIATE_TEST_SUITE_P(Protocols, StartupShell,
                         ::testing::Values(ShellCase{"BothPreferTheParameters",
                                                     true,
                                                     true,
                                                     {&EFI_SHELL_PARAMETERS_PROTOCOL_GUID},
                                                     &EFI_SHELL_PARAMETERS_PROTOCOL_GUID,
                                                     {u"SquareFill.efi"}},
                                           ShellCase{"OlderInterfaceOnly",
                                                     false,
                                                     true,
                                                     {&EFI_SHELL_PARAMETERS_PROTOCOL_GUID,
                                                      &SHELL_INTERFACE_PROTOCOL_GUID},
                                                     &SHELL_INTERFACE_PROTOCOL_GUID,
                                                     {u"SquareFill.efi", u"-x"}},
                                           ShellCase{"NoShellReturnsMinusOne",
                                                     false,
                                                     false,
                                                     {&EFI_SHELL_PARAMETERS_PROTOCOL_GUID,
                                                      &SHELL_INTERFACE_PROTOCOL_GUID},
                                                     nullptr,
                                                     {}}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(Startup, NoPoolForTheLibraryStateMeansOutOfResources) {
  F.InstallShellParameters({u"SquareFill.efi"});
  // Every request fails, so the first allocation already ends the start-up. The argument list was
  // opened before it, and the one close expected below shows that this path gives it back.
  F.PoolFails = [](UINTN) { return true; };
  EXPECT_EQ(F.StartImage(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gProbe.Calls, 0);
  EXPECT_TRUE(F.ConOut.Text.empty());
  EXPECT_EQ(F.Closes.size(), 1u);
  ExpectReleased(F);
}

// Opening the output streams shows nothing: it only asks each output console for the size of its
// current text mode.
TEST_F(Startup, AsksEachOutputConsoleForItsCurrentModeOnly) {
  F.InstallShellParameters({u"SquareFill.efi"});
  // The two consoles get different current modes, 2 and 1, so a query that used the other
  // console's number would show. Each number is below its console's MaxMode and so is a valid
  // mode.
  F.ConOut.Mode.MaxMode = 3;
  F.ConOut.Mode.Mode = 2;
  F.StdErr.Mode.MaxMode = 2;
  F.StdErr.Mode.Mode = 1;
  F.StartImage();

  // One query for each output console, ConOut first. ConIn has no text mode to ask for.
  ASSERT_EQ(F.QueryModes.size(), 2u);
  EXPECT_EQ(F.QueryModes[0].Console, &F.ConOut.Protocol);
  EXPECT_EQ(F.QueryModes[0].ModeNumber, 2u);
  EXPECT_EQ(F.QueryModes[1].Console, &F.StdErr.Protocol);
  EXPECT_EQ(F.QueryModes[1].ModeNumber, 1u);
  EXPECT_TRUE(F.ConOut.Text.empty());
  EXPECT_TRUE(F.StdErr.Text.empty());
  ExpectReleased(F);
}

// The console each standard stream opens on; one that cannot be opened stops the opening there
// and is reported on ConOut, and main runs all the same.
struct StreamCase {
  const char* Name;
  std::function<void(fake::Firmware&)> Arrange;
  // A function and not a plain array, because the expected addresses lie inside the test's own
  // firmware, which does not exist yet when the cases are listed.
  std::function<std::array<VOID*, 3>(fake::Firmware&)> Consoles; // null: not open
  std::u16string ConOutText;
};
void PrintTo(const StreamCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class StartupStreams : public Startup, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StartupStreams, OpenOnTheirConsolesOrReportWhyNot) {
  const StreamCase& C = GetParam();
  F.InstallShellParameters({u"SquareFill.efi"});
  C.Arrange(F);

  // A stream that cannot be opened does not change the result: main still runs, and its 0 comes
  // back as success.
  EXPECT_EQ(F.StartImage(), EFI_SUCCESS);
  EXPECT_EQ(gProbe.Calls, 1);
  EXPECT_EQ(gProbe.Consoles, C.Consoles(F));
  EXPECT_EQ(F.ConOut.Text, C.ConOutText);
  EXPECT_TRUE(F.StdErr.Text.empty());
  ExpectReleased(F);
}

using Consoles = std::array<VOID*, 3>;

// The streams open in the order input, output, error, and stop at the first failure. Without ConIn
// all three therefore stay closed, and without ConOut the error stream stays closed although
// StdErr is there. A missing StdErr is no failure, as ConOut takes its place. The report needs a
// ConOut, so NoConOut and NoConsoleAtAll print nothing, but it is still printed on a ConOut that
// has no Mode.
INSTANTIATE_TEST_SUITE_P(
    Consoles, StartupStreams,
    ::testing::Values(
        StreamCase{"AllThree", [](fake::Firmware&) {},
                   [](fake::Firmware& F) {
                     return Consoles{&F.ConIn, &F.ConOut.Protocol, &F.StdErr.Protocol};
                   },
                   u""},
        StreamCase{"NoStdErrFallsBackToConOut", [](fake::Firmware& F) { F.RemoveStdErr(); },
                   [](fake::Firmware& F) {
                     return Consoles{&F.ConIn, &F.ConOut.Protocol, &F.ConOut.Protocol};
                   },
                   u""},
        StreamCase{"NoConIn", [](fake::Firmware& F) { F.RemoveConIn(); },
                   [](fake::Firmware&) { return Consoles{}; }, kNoDevice},
        StreamCase{"NoConOut", [](fake::Firmware& F) { F.RemoveConOut(); },
                   [](fake::Firmware& F) {
                     return Consoles{&F.ConIn, nullptr, nullptr};
                   },
                   u""},
        StreamCase{"NoConsoleAtAll",
                   [](fake::Firmware& F) {
                     F.RemoveConIn();
                     F.RemoveConOut();
                     F.RemoveStdErr();
                   },
                   [](fake::Firmware&) { return Consoles{}; }, u""},
        StreamCase{"ConOutWithoutMode", [](fake::Firmware& F) { F.ConOut.Protocol.Mode = nullptr; },
                   [](fake::Firmware& F) {
                     return Consoles{&F.ConIn, nullptr, nullptr};
                   },
                   u"ERROR Initializing Standard IO: Input/output error.\r\n    Device Error\r\n"},
        StreamCase{"StdErrQueryModeFails",
                   [](fake::Firmware& F) { F.StdErr.QueryModeStatus = EFI_UNSUPPORTED; },
                   [](fake::Firmware& F) {
                     // StdErr is there but refuses the query, so it does not fall back to ConOut
                     // as a missing one does. The input and output streams, opened before it, stay
                     // open.
                     return Consoles{&F.ConIn, &F.ConOut.Protocol, nullptr};
                   },
                   u"ERROR Initializing Standard IO: Input/output error.\r\n    Unsupported\r\n"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(Startup, DoesNotReadTheClockOrSeedTheGenerator) {
  F.InstallShellParameters({u"SquareFill.efi"});
  // Seeded before the image starts. The first number after seed 1 is 16807, so a start-up that
  // drew a number or set another seed would make the draw below differ.
  rtl::srand(1);
  F.StartImage();
  EXPECT_EQ(rtl::rand(), 16807);
  // The complete list of firmware calls for a plain run, so a clock read would appear as an extra
  // entry. It also fixes the order: the pool is freed and the argument list closed in reverse of
  // how they were obtained.
  EXPECT_EQ(F.Calls, (std::vector<std::string>{"OpenProtocol", "AllocatePool", "QueryMode",
                                               "QueryMode", "FreePool", "CloseProtocol"}));
}

} // namespace

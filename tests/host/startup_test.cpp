// The start-up layer around a stand-in for the application's main.
#include "fake_firmware.h"

#include <startup/entry.h>
#include <startup/globals.h>
#include <startup/rtl.h>

#include <gtest/gtest.h>

#include <optional>

namespace {

struct SeenStream {
  std::string Device, Mode;
  VOID* Console;
  UINTN Columns, Rows;
};

struct MainProbe {
  int Calls = 0;
  int Argc = -1;
  CHAR16** Argv = nullptr;
  int Result = 0;
  std::vector<std::u16string> Arguments; // the texts main found in its Argv
  std::optional<SeenStream> Streams[3];
  EFI_HANDLE ImageHandle = nullptr;
  EFI_SYSTEM_TABLE* SystemTable = nullptr;
  EFI_BOOT_SERVICES* BootServices = nullptr;
  EFI_RUNTIME_SERVICES* RuntimeServices = nullptr;
} gProbe;

} // namespace

extern "C" int main(int Argc, CHAR16** Argv) {
  gProbe.Calls++;
  gProbe.Argc = Argc;
  gProbe.Argv = Argv;
  for (int I = 0; Argv != nullptr && I < Argc; ++I)
    gProbe.Arguments.push_back(Argv[I]);
  for (int Fd = 0; Fd < 3; ++Fd) {
    if (const rtl::Stream* S = rtl::StandardStream(Fd))
      gProbe.Streams[Fd] = SeenStream{S->Device, S->Mode, S->Console, S->Columns, S->Rows};
  }
  gProbe.ImageHandle = gImageHandle;
  gProbe.SystemTable = gST;
  gProbe.BootServices = gBS;
  gProbe.RuntimeServices = gRT;
  return gProbe.Result;
}

namespace {

constexpr char16_t kNoDevice[] =
    u"ERROR Initializing Standard IO: No such device.\r\n    Not Found\r\n";

class Startup : public ::testing::Test {
protected:
  void SetUp() override { gProbe = MainProbe{}; }

  // What every path out must leave: no pool, no open protocol, nothing misused.
  void ExpectReleased() {
    EXPECT_EQ(F.LivePoolCount(), 0u);
    EXPECT_EQ(F.OpenProtocolCount(), 0);
    EXPECT_TRUE(F.Faults.empty()) << F.Faults.front();
    for (int Fd = 0; Fd < 3; ++Fd)
      EXPECT_EQ(rtl::StandardStream(Fd), nullptr) << "stream " << Fd << " still open";
  }

  fake::Firmware F;
};

void ExpectOpenedOnImage(const fake::OpenCall& Call, fake::Firmware& F, const EFI_GUID& Guid) {
  EXPECT_EQ(Call.Handle, F.ImageHandle());
  EXPECT_TRUE(Call.Protocol == Guid) << fake::GuidText(Call.Protocol);
  EXPECT_EQ(Call.Agent, F.ImageHandle());
  EXPECT_EQ(Call.Controller, nullptr);
}

TEST_F(Startup, RunsMainWithTheShellsArgumentsAndReturnsItsValue) {
  for (int Result : {0, 7, -1, -2147483647 - 1}) {
    SCOPED_TRACE(Result);
    fake::Firmware Local;
    Local.InstallShellParameters({u"fs0:\\SquareFill.efi", u"a b", u""});
    gProbe = MainProbe{};
    gProbe.Result = Result;

    EXPECT_EQ(Local.StartImage(), static_cast<EFI_STATUS>(static_cast<INTN>(Result)));
    EXPECT_EQ(gProbe.Calls, 1);
    EXPECT_EQ(gProbe.Argc, 3);
    EXPECT_EQ(gProbe.Argv, Local.ShellArgv());
    EXPECT_EQ(gProbe.Arguments, (std::vector<std::u16string>{u"fs0:\\SquareFill.efi", u"a b", u""}));
    EXPECT_EQ(Local.LivePoolCount(), 0u);
    EXPECT_EQ(Local.OpenProtocolCount(), 0);
    EXPECT_TRUE(Local.ConOut.Text.empty());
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

TEST_F(Startup, OpensAndClosesTheShellParametersOnTheImageHandle) {
  F.InstallShellInterface({u"old"}); // the newer protocol wins
  F.InstallShellParameters({u"SquareFill.efi"});
  EXPECT_EQ(F.StartImage(), EFI_SUCCESS);

  ASSERT_EQ(F.Opens.size(), 1u);
  ExpectOpenedOnImage(F.Opens[0], F, EFI_SHELL_PARAMETERS_PROTOCOL_GUID);
  EXPECT_EQ(F.Opens[0].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  ASSERT_EQ(F.Closes.size(), 1u);
  ExpectOpenedOnImage(F.Closes[0], F, EFI_SHELL_PARAMETERS_PROTOCOL_GUID);
  EXPECT_EQ(F.Calls.front(), "OpenProtocol");
  EXPECT_EQ(F.Calls.back(), "CloseProtocol");
  EXPECT_EQ(F.PoolTypes, std::vector<EFI_MEMORY_TYPE>{EfiBootServicesData});
  ExpectReleased();
}

TEST_F(Startup, FallsBackToTheOlderShellInterface) {
  F.InstallShellInterface({u"SquareFill.efi", u"-x"});
  EXPECT_EQ(F.StartImage(), EFI_SUCCESS);

  EXPECT_EQ(gProbe.Calls, 1);
  EXPECT_EQ(gProbe.Argc, 2);
  EXPECT_EQ(gProbe.Argv, F.ShellArgv());
  ASSERT_EQ(F.Opens.size(), 2u);
  ExpectOpenedOnImage(F.Opens[0], F, EFI_SHELL_PARAMETERS_PROTOCOL_GUID);
  ExpectOpenedOnImage(F.Opens[1], F, SHELL_INTERFACE_PROTOCOL_GUID);
  EXPECT_EQ(F.Opens[1].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  ASSERT_EQ(F.Closes.size(), 1u);
  ExpectOpenedOnImage(F.Closes[0], F, SHELL_INTERFACE_PROTOCOL_GUID);
  ExpectReleased();
}

TEST_F(Startup, WithoutAShellReturnsMinusOneAndNeverRunsMain) {
  EXPECT_EQ(F.StartImage(), kNotStartedFromShell);
  EXPECT_EQ(kNotStartedFromShell, static_cast<EFI_STATUS>(-1));
  EXPECT_EQ(gProbe.Calls, 0);
  EXPECT_EQ(F.Calls, (std::vector<std::string>{"OpenProtocol", "OpenProtocol"}));
  EXPECT_TRUE(F.ConOut.Text.empty());
  ExpectReleased();
}

TEST_F(Startup, NoPoolForTheLibraryStateMeansOutOfResources) {
  F.InstallShellParameters({u"SquareFill.efi"});
  F.PoolFails = [](UINTN) { return true; };
  EXPECT_EQ(F.StartImage(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gProbe.Calls, 0);
  EXPECT_TRUE(F.ConOut.Text.empty());
  EXPECT_EQ(F.Closes.size(), 1u);
  ExpectReleased();
}

TEST_F(Startup, OpensTheThreeStandardStreamsOnTheConsoles) {
  F.InstallShellParameters({u"SquareFill.efi"});
  F.ConOut.Mode.MaxMode = 3;
  F.ConOut.Mode.Mode = 2;
  F.StdErr.Mode.MaxMode = 2;
  F.StdErr.Mode.Mode = 1;
  F.StartImage();

  ASSERT_TRUE(gProbe.Streams[0] && gProbe.Streams[1] && gProbe.Streams[2]);
  const SeenStream& In = *gProbe.Streams[0];
  const SeenStream& Out = *gProbe.Streams[1];
  const SeenStream& Err = *gProbe.Streams[2];
  EXPECT_EQ(In.Device, "stdin:");
  EXPECT_EQ(In.Mode, "r");
  EXPECT_EQ(In.Console, &F.ConIn);
  EXPECT_EQ(Out.Device, "stdout:");
  EXPECT_EQ(Out.Mode, "w");
  EXPECT_EQ(Out.Console, &F.ConOut.Protocol);
  EXPECT_EQ(Out.Columns, 80u);
  EXPECT_EQ(Out.Rows, 25u);
  EXPECT_EQ(Err.Device, "stderr:");
  EXPECT_EQ(Err.Mode, "w");
  EXPECT_EQ(Err.Console, &F.StdErr.Protocol);

  // Opening shows nothing: it only asks each output console for its current mode's size.
  ASSERT_EQ(F.QueryModes.size(), 2u);
  EXPECT_EQ(F.QueryModes[0].Console, &F.ConOut.Protocol);
  EXPECT_EQ(F.QueryModes[0].ModeNumber, 2u);
  EXPECT_EQ(F.QueryModes[1].Console, &F.StdErr.Protocol);
  EXPECT_EQ(F.QueryModes[1].ModeNumber, 1u);
  EXPECT_TRUE(F.ConOut.Text.empty());
  EXPECT_TRUE(F.StdErr.Text.empty());
  ExpectReleased();
}

TEST_F(Startup, StandardErrorFallsBackToConOut) {
  F.InstallShellParameters({u"SquareFill.efi"});
  F.RemoveStdErr();
  F.StartImage();
  ASSERT_TRUE(gProbe.Streams[2]);
  EXPECT_EQ(gProbe.Streams[2]->Console, &F.ConOut.Protocol);
  EXPECT_TRUE(F.ConOut.Text.empty());
}

// A console that cannot be opened stops the opening there, is reported on ConOut, and main runs.
TEST_F(Startup, AStreamThatFailsIsReportedAndMainStillRuns) {
  struct Case {
    const char* Name;
    std::function<void(fake::Firmware&)> Break;
    std::u16string ConOutText;
    int OpenStreams; // streams open before the failure
  };
  const Case Cases[] = {
      {"no ConIn", [](fake::Firmware& F) { F.RemoveConIn(); }, kNoDevice, 0},
      {"no ConOut", [](fake::Firmware& F) { F.RemoveConOut(); }, u"", 1},
      {"no console at all",
       [](fake::Firmware& F) {
         F.RemoveConIn();
         F.RemoveConOut();
         F.RemoveStdErr();
       },
       u"", 0},
      {"ConOut without a mode", [](fake::Firmware& F) { F.ConOut.Protocol.Mode = nullptr; },
       u"ERROR Initializing Standard IO: Input/output error.\r\n    Device Error\r\n", 1},
      {"StdErr QueryMode fails",
       [](fake::Firmware& F) { F.StdErr.QueryModeStatus = EFI_UNSUPPORTED; },
       u"ERROR Initializing Standard IO: Input/output error.\r\n    Unsupported\r\n", 2},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    fake::Firmware Local;
    Local.InstallShellParameters({u"SquareFill.efi"});
    C.Break(Local);
    gProbe = MainProbe{};

    EXPECT_EQ(Local.StartImage(), EFI_SUCCESS);
    EXPECT_EQ(gProbe.Calls, 1);
    EXPECT_EQ(Local.ConOut.Text, C.ConOutText);
    EXPECT_TRUE(Local.StdErr.Text.empty());
    for (int Fd = 0; Fd < 3; ++Fd)
      EXPECT_EQ(gProbe.Streams[Fd].has_value(), Fd < C.OpenStreams) << "stream " << Fd;
    EXPECT_EQ(Local.LivePoolCount(), 0u);
    EXPECT_EQ(Local.OpenProtocolCount(), 0);
  }
}

TEST_F(Startup, DoesNotReadTheClockOrSeedTheGenerator) {
  F.InstallShellParameters({u"SquareFill.efi"});
  rtl::srand(1);
  F.StartImage();
  EXPECT_EQ(rtl::rand(), 16807);
  EXPECT_EQ(F.Calls, (std::vector<std::string>{"OpenProtocol", "AllocatePool", "QueryMode",
                                               "QueryMode", "FreePool", "CloseProtocol"}));
}

} // namespace

// The fault sweep: the whole image entry once for every firmware call failing, once or from there
// on, with every status of a table; then odd data. Every run must end without a sanitizer report
// (one aborts the test program), with the status the rules give, every pool freed and every
// protocol closed (those the firmware refused to free or close excepted: see image_rules.h).
#include "fake_firmware.h"
#include "image_rules.h"
#include "reference.h"

#include <startup/rtl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

extern EFI_GRAPHICS_OUTPUT_PROTOCOL* gGraphicsOutput;

namespace {

constexpr char16_t kNoGraphicsLine[] = u"Loading Graphics_Output_Protocol error!\r\n";

struct Scenario {
  const char* Name;
  std::function<void(fake::Firmware&)> Arrange;
  bool Graphics; // a graphics output to find
};
void PrintTo(const Scenario& S, std::ostream* Out) {
  *Out << S.Name;
}

// What every run of a scenario is checked for, beyond the rules: when main got as far as a
// lookup that did not fail, the 100 squares are the model's (a failing Blt or Stall changes
// nothing); when the lookup failed, none is drawn.
std::vector<std::string> RunProblems(const fake::Firmware& F, EFI_STATUS Status, bool Graphics) {
  std::vector<std::string> Found = rules::Problems(F, Status);
  size_t Lookup = 0;
  while (Lookup < F.Calls.size() && F.Calls[Lookup] != "LocateProtocol")
    ++Lookup;
  const bool Paints = Graphics && Lookup < F.Calls.size() && !EFI_ERROR(F.Returns[Lookup]);
  if (!Paints) {
    if (!F.Blts.empty())
      Found.push_back(std::to_string(F.Blts.size()) + " Blts without a graphics output");
    return Found;
  }
  const auto Model =
      reference::Squares(F.GraphicsInfo.HorizontalResolution, F.GraphicsInfo.VerticalResolution);
  if (F.Blts.size() != Model.size() || F.Stalls.size() != Model.size()) {
    Found.push_back(std::to_string(F.Blts.size()) + " Blts and " + std::to_string(F.Stalls.size()) +
                    " stalls, not 100 of each");
    return Found;
  }
  for (size_t I = 0; I < Model.size(); ++I) {
    const fake::BltCall& B = F.Blts[I];
    const reference::Square& S = Model[I];
    if (B.DestinationX != S.X || B.DestinationY != S.Y || B.Colour.Blue != S.Blue ||
        B.Colour.Green != S.Green || B.Colour.Red != S.Red) {
      Found.push_back("square " + std::to_string(I) + " is not the model's");
      break;
    }
  }
  return Found;
}

struct Tally {
  int Runs = 0, Failed = 0;
  void Add(const std::string& What, const std::vector<std::string>& Problems) {
    ++Runs;
    if (Problems.empty())
      return;
    if (++Failed <= 10) { // the first few in full; the count says the rest
      std::string Text = What + ":";
      for (const std::string& P : Problems)
        Text += "\n  " + P;
      ADD_FAILURE() << Text;
    }
  }
  void Report(const std::string& Name) {
    ::testing::Test::RecordProperty("runs", Runs);
    ::testing::Test::RecordProperty("failed", Failed);
    std::printf("fault sweep %s: %d runs, %d failed\n", Name.c_str(), Runs, Failed);
  }
};

EFI_STATUS RunImage(fake::Firmware& F) {
  rtl::srand(1); // as at image load
  gGraphicsOutput = nullptr;
  return F.StartImage();
}

class Sweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(Sweep, EveryCallFailingOnceOrFromThereOn) {
  const Scenario& S = GetParam();
  size_t CallCount;
  {
    fake::Firmware F;
    S.Arrange(F);
    const EFI_STATUS Status = RunImage(F);
    ASSERT_EQ(RunProblems(F, Status, S.Graphics), std::vector<std::string>{});
    CallCount = F.Calls.size();
  }
  const EFI_STATUS Statuses[] = {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR,
                                 EFI_NOT_FOUND,         EFI_ACCESS_DENIED,    EFI_WARN_STALE_DATA};
  Tally T;
  for (size_t N = 1; N <= CallCount; ++N)
    for (EFI_STATUS Failure : Statuses)
      for (bool FromThereOn : {false, true}) {
        fake::Firmware F;
        S.Arrange(F);
        F.Inject = {N, FromThereOn, Failure};
        const EFI_STATUS Status = RunImage(F);
        T.Add("call " + std::to_string(N) + (FromThereOn ? " on" : " once") + " fails with " +
                  rules::Hex(Failure) + " (" + (N <= F.Calls.size() ? F.Calls[N - 1] : "?") + ")",
              RunProblems(F, Status, S.Graphics));
      }
  T.Report(S.Name);
  EXPECT_EQ(T.Failed, 0) << "of " << T.Runs << " runs";
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Sweep,
    ::testing::Values(
        Scenario{"GraphicsPresent",
                 [](fake::Firmware& F) {
                   F.InstallShellParameters({u"SquareFill.efi"});
                   F.SetGraphicsMode(800, 600, false);
                 },
                 true},
        Scenario{"GraphicsAbsent",
                 [](fake::Firmware& F) { F.InstallShellParameters({u"SquareFill.efi"}); }, false},
        Scenario{"OlderShellInterfaceOnly",
                 [](fake::Firmware& F) {
                   F.InstallShellInterface({u"SquareFill.efi", u"-x"});
                   F.SetGraphicsMode(800, 600, false);
                 },
                 true},
        Scenario{"ConsoleQueryModeFails",
                 [](fake::Firmware& F) {
                   F.InstallShellParameters({u"SquareFill.efi"});
                   F.ConOut.QueryModeStatus = EFI_DEVICE_ERROR;
                   F.SetGraphicsMode(800, 600, false);
                 },
                 true},
        Scenario{"NoShell", [](fake::Firmware& F) { F.SetGraphicsMode(800, 600, false); }, true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Odd data from the firmware: every run ends by the rules, and the squares are the model's on the
// mode of the moment.
struct OddCase {
  const char* Name;
  std::function<void(fake::Firmware&)> Arrange;
  // The expected squares: a model mode per square (none when the mode does not change).
  std::function<std::vector<reference::Square>()> Squares;
  std::u16string ConOutText;
  size_t Shown = 0; // the first square the screen shows at the end
};
void PrintTo(const OddCase& C, std::ostream* Out) {
  *Out << C.Name;
}

OddCase Mode(const char* Name, UINT32 Width, UINT32 Height) {
  return {Name, [=](fake::Firmware& F) { F.SetGraphicsMode(Width, Height); },
          [=] { return reference::Squares(Width, Height); }, u""};
}

// From square Change on, the mode is Width x Height. As on a real mode change, the screen is
// cleared: it shows only the squares from Change on.
OddCase Resized(const char* Name, UINT32 Width, UINT32 Height, size_t Change) {
  return {Name,
          [=](fake::Firmware& F) {
            F.SetGraphicsMode(800, 600);
            F.OnStall = [&F, Width, Height, Change](size_t Index) {
              if (Index + 1 == Change)
                F.SetGraphicsMode(Width, Height);
            };
          },
          [=] {
            auto Before = reference::Squares(800, 600);
            const auto After = reference::Squares(Width, Height);
            std::copy(After.begin() + Change, After.end(), Before.begin() + Change);
            return Before;
          },
          u"", Change};
}

OddCase Console(const char* Name, std::function<void(fake::Firmware&)> Break, std::u16string Text) {
  return {Name,
          [=](fake::Firmware& F) {
            F.SetGraphicsMode(800, 600, false);
            Break(F);
          },
          [] { return reference::Squares(800, 600); }, Text};
}

class OddData : public ::testing::TestWithParam<OddCase> {};

TEST_P(OddData, EndsByTheRulesWithTheModelsSquares) {
  const OddCase& C = GetParam();
  fake::Firmware F;
  F.InstallShellParameters({u"SquareFill.efi"});
  C.Arrange(F);
  const EFI_STATUS Status = RunImage(F);
  Tally T;
  T.Add(C.Name, rules::Problems(F, Status));
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(F.ConOut.Text, C.ConOutText);

  const auto Model = C.Squares();
  ASSERT_EQ(F.Blts.size(), Model.size());
  for (size_t I = 0; I < Model.size(); ++I) {
    SCOPED_TRACE("square " + std::to_string(I));
    EXPECT_EQ(F.Blts[I].DestinationX, Model[I].X);
    EXPECT_EQ(F.Blts[I].DestinationY, Model[I].Y);
    EXPECT_EQ(F.Blts[I].Colour.Blue, Model[I].Blue);
    EXPECT_EQ(F.Blts[I].Colour.Green, Model[I].Green);
    EXPECT_EQ(F.Blts[I].Colour.Red, Model[I].Red);
  }
  EXPECT_EQ(F.Stalls.size(), 100u);
  // The fill paints only a square wholly on the screen (the model's picture clips instead), so
  // below 100 pixels the screen stays black.
  const UINT32 Width = F.GraphicsInfo.HorizontalResolution;
  const UINT32 Height = F.GraphicsInfo.VerticalResolution;
  if (!F.FrameBuffer.empty())
    EXPECT_TRUE(F.FrameBuffer == (Width >= 100 && Height >= 100
                                      ? reference::Picture(Width, Height, C.Shown)
                                      : std::vector<UINT32>(F.FrameBuffer.size(), 0)));
  EXPECT_EQ(T.Failed, 0);
}

const char16_t kNoTextMode[] =
    u"ERROR Initializing Standard IO: Input/output error.\r\n    Device Error\r\n";
const char16_t kTextModeRefused[] =
    u"ERROR Initializing Standard IO: Input/output error.\r\n    Unsupported\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, OddData,
    ::testing::Values(
        Mode("Mode0x0", 0, 0), Mode("Mode1x1", 1, 1), Mode("Mode99x99", 99, 99),
        Mode("Mode100x100", 100, 100), Mode("Mode101x101", 101, 101), Mode("Mode50x600", 50, 600),
        Mode("Mode800x100", 800, 100), Mode("Mode4096x4096", 4096, 4096),
        Mode("Mode65535x65535", 65535, 65535), Mode("ModeWidest", 0xFFFFFFFF, 0xFFFFFFFF),
        Mode("ModeWidestOneHigh", 0xFFFFFFFF, 1),
        Resized("ModeGrowsAfterTheFirstSquare", 1024, 768, 1),
        Resized("ModeShrinksPartWay", 300, 200, 50), Resized("ModeShrinksBelow100", 50, 60, 30),
        Resized("ModeGrowsToWidest", 0xFFFFFFFF, 0xFFFFFFFF, 70),
        Console(
            "ConOutWithoutMode", [](fake::Firmware& F) { F.ConOut.Protocol.Mode = nullptr; },
            kNoTextMode),
        Console(
            "ConOutNegativeModeNumber", [](fake::Firmware& F) { F.ConOut.Mode.Mode = -1; },
            kTextModeRefused),
        Console(
            "StdErrNegativeModeNumber",
            [](fake::Firmware& F) { F.StdErr.Mode.Mode = -2147483647 - 1; }, kTextModeRefused),
        Console(
            "ConOutNoModesAtAll", [](fake::Firmware& F) { F.ConOut.Mode.MaxMode = -1; },
            kTextModeRefused),
        Console(
            "ArgcZeroArgvNull",
            [](fake::Firmware& F) {
              F.ShellParameters().Argc = 0;
              F.ShellParameters().Argv = nullptr;
            },
            u""),
        Console(
            "ArgcHugeArgvNull",
            [](fake::Firmware& F) {
              F.ShellParameters().Argc = ~UINTN{0};
              F.ShellParameters().Argv = nullptr;
            },
            u"")),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The same odd data without a graphics output: the error line, and nothing else goes wrong.
TEST(OddDataNoGraphics, ArgcZeroAndAConsoleWithoutModeStillPrintTheErrorLine) {
  fake::Firmware F;
  F.InstallShellParameters({});
  F.ShellParameters().Argv = nullptr;
  F.StdErr.Protocol.Mode = nullptr;
  const EFI_STATUS Status = RunImage(F);
  EXPECT_EQ(rules::Problems(F, Status), std::vector<std::string>{});
  EXPECT_EQ(F.ConOut.Text, kNoTextMode + std::u16string(kNoGraphicsLine));
  EXPECT_TRUE(F.Blts.empty());
}

} // namespace

// The application's routine against the fake firmware.
#include "fake_firmware.h"
#include "reference.h"

#include <startup/entry.h>
#include <startup/rtl.h>

#include <gtest/gtest.h>

#include <functional>

// The application's own global, declared here by hand so that the tests can see what a run leaves
// in it and change it between two squares. It outlives a test while the fake it points into does
// not, so the fixture clears it before the next one.
extern EFI_GRAPHICS_OUTPUT_PROTOCOL* gGraphicsOutput;

namespace {

// Compared with the console's whole text, so a second message or a stray character fails too. It
// ends in a carriage return and a line feed because that pair is what one line feed becomes on the
// console.
constexpr char16_t kNoGraphicsLine[] = u"Loading Graphics_Output_Protocol error!\r\n";

// GoogleTest builds a new fixture for each test, so the call lists, frame buffer and hooks start
// afresh; the two globals do not and are reset by hand. SetUp gives no graphics output: a test
// that wants squares calls SetGraphicsMode before it runs anything.
class App : public ::testing::Test {
protected:
  void SetUp() override {
    // The generator's state lives as long as the test program. A run makes five draws for each of
    // 100 squares, so without this a test would start 500 draws further on and find other squares
    // than the model's.
    rtl::srand(1); // as at image load
    gGraphicsOutput = nullptr;
    F.PrepareForMain();
  }
  // Calls the routine directly, past the image's entry code. The two WholeImage tests go through
  // StartImage instead, and so cover the argument list and what the entry code opens.
  int RunMain() { return main(1, F.ShellArgv()); }

  fake::Firmware F;
};

// Compares place and colour; size, operation and source are the same for every square and are
// checked in the call-sequence test. The checks do not stop at a mismatch, so one report shows all
// the fields that differ, with Index naming the square.
void ExpectSquare(const fake::BltCall& Call, const reference::Square& S, int Index) {
  SCOPED_TRACE("square " + std::to_string(Index));
  EXPECT_EQ(Call.DestinationX, S.X);
  EXPECT_EQ(Call.DestinationY, S.Y);
  EXPECT_EQ(Call.Colour.Blue, S.Blue);
  EXPECT_EQ(Call.Colour.Green, S.Green);
  EXPECT_EQ(Call.Colour.Red, S.Red);
}

// FirstX and FirstY are written out and not taken from the model, so a mistake that the model and
// the application share still shows at the first square.
struct ModeCase {
  UINT32 Width, Height;
  UINTN FirstX, FirstY;
};
// GoogleTest finds this by the argument's type and prints the mode in a failure, where it would
// otherwise print the struct's bytes.
void PrintTo(const ModeCase& C, std::ostream* Out) {
  *Out << C.Width << "x" << C.Height;
}

class AppModes : public App, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(AppModes, PaintsTheModelsSquaresAndPicture) {
  const ModeCase& M = GetParam();
  F.SetGraphicsMode(M.Width, M.Height);
  ASSERT_EQ(RunMain(), 0);

  // Stops the test on a wrong count, because the lines below index the list and walk it by the
  // model's length.
  ASSERT_EQ(F.Blts.size(), 100u);
  EXPECT_EQ(F.Blts[0].DestinationX, M.FirstX);
  EXPECT_EQ(F.Blts[0].DestinationY, M.FirstY);
  const auto Model = reference::Squares(M.Width, M.Height);
  for (size_t I = 0; I < Model.size(); ++I)
    ExpectSquare(F.Blts[I], Model[I], static_cast<int>(I));
  // A plain comparison inside EXPECT_TRUE, so that a mismatch does not print two pictures of
  // 480,000 pixels at 800x600.
  EXPECT_TRUE(F.FrameBuffer == reference::Picture(M.Width, M.Height));

  // A square at X covers X to X + 99. With column 799 of an 800 pixel wide mode untouched, X is at
  // most 699, so the last possible place is left out of the range; the loop below checks the same
  // for rows.
  for (UINT32 Y = 0; Y < M.Height; ++Y)
    ASSERT_EQ(F.Pixel(M.Width - 1, Y), 0u) << "right-most column painted at row " << Y;
  for (UINT32 X = 0; X < M.Width; ++X)
    ASSERT_EQ(F.Pixel(X, M.Height - 1), 0u) << "bottom row painted at column " << X;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AppModes,
    ::testing::Values(ModeCase{800, 600, 230, 158}, ModeCase{640, 480, 130, 378},
                      ModeCase{1024, 768, 118, 370}, ModeCase{1280, 800, 990, 258}),
    [](const auto& Info) {
      // GoogleTest accepts letters, digits and underscores in a parameter's name, so the sizes are
      // joined with a letter, as in 800x600.
      return std::to_string(Info.param.Width) + "x" + std::to_string(Info.param.Height);
    });

// Literal squares pin the generator's first ten draws from seed 1, five for each square, without
// help from the model.
TEST_F(App, FirstTwoSquaresOn800x600) {
  F.SetGraphicsMode(800, 600);
  RunMain();
  ASSERT_GE(F.Blts.size(), 2u);
  ExpectSquare(F.Blts[0], {230, 158, 167, 217, 241}, 0);
  ExpectSquare(F.Blts[1], {309, 423, 200, 254, 216}, 1);
}

// The list of calls is compared whole: one lookup and 100 pairs make 201 entries, so an added
// allocation, text output or second lookup fails here even if the picture is right.
TEST_F(App, OneRunCallsLookupThenBltAndStallPerSquare) {
  F.SetGraphicsMode(800, 600);
  ASSERT_EQ(RunMain(), 0);

  std::vector<std::string> Expected{"LocateProtocol"};
  for (int I = 0; I < 100; ++I) {
    Expected.push_back("Blt");
    Expected.push_back("Stall");
  }
  EXPECT_EQ(F.Calls, Expected);
  EXPECT_EQ(gGraphicsOutput, &F.Graphics);
  for (const fake::BltCall& Call : F.Blts) {
    EXPECT_EQ(Call.This, &F.Graphics);
    EXPECT_EQ(Call.Operation, EfiBltVideoFill);
    EXPECT_EQ(Call.SourceX, 0u);
    EXPECT_EQ(Call.SourceY, 0u);
    EXPECT_EQ(Call.Width, 100u);
    EXPECT_EQ(Call.Height, 100u);
    EXPECT_EQ(Call.Delta, 0u);
    EXPECT_EQ(Call.Colour.Reserved, 0);
  }
  // Stall takes microseconds: 100 pauses of 50000 are five seconds for a run.
  EXPECT_EQ(F.Stalls, std::vector<UINTN>(100, 50000));
  EXPECT_TRUE(F.ConOut.Text.empty());
}

// What the lookup gives decides whether anything is painted: an error status, no interface, or an
// interface without a current mode or without its information all count as no graphics output
// (the error line, status 0); a warning status with a whole interface paints.
struct LookupCase {
  const char* Name;
  // Runs after SetUp and before main, on a fake that has no graphics output yet; the cases that
  // need one call Found.
  std::function<void(fake::Firmware&)> Arrange;
  bool Paints;
};
void PrintTo(const LookupCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class AppLookup : public App, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(AppLookup, PaintsOnlyAWholeInterfaceFoundWithoutError) {
  const LookupCase& C = GetParam();
  C.Arrange(F);
  ASSERT_EQ(RunMain(), 0);
  EXPECT_EQ(F.Blts.size(), C.Paints ? 100u : 0u);
  EXPECT_EQ(F.Stalls.size(), C.Paints ? 100u : 0u);
  EXPECT_EQ(F.ConOut.Text, C.Paints ? u"" : kNoGraphicsLine);
  // After a failure the global must be null even where the lookup left a pointer behind, since the
  // squares are drawn through it.
  EXPECT_EQ(gGraphicsOutput, C.Paints ? &F.Graphics : nullptr);
  EXPECT_EQ(F.LivePoolCount(), 0u);
}

// Gives the fake a whole 800x600 output and then chooses the status the lookup reports, so a case
// can pair an error with a usable interface.
void Found(fake::Firmware& F, EFI_STATUS Status) {
  F.SetGraphicsMode(800, 600, false);
  F.LocateProtocolStatus = Status;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, AppLookup,
    ::testing::Values(
        LookupCase{"Success", [](fake::Firmware& F) { Found(F, EFI_SUCCESS); }, true},
        LookupCase{"WarnStaleData", [](fake::Firmware& F) { Found(F, EFI_WARN_STALE_DATA); }, true},
        LookupCase{"WarnUnknownGlyph", [](fake::Firmware& F) { Found(F, EFI_WARN_UNKNOWN_GLYPH); },
                   true},
        LookupCase{"UnsupportedWithInterface", [](fake::Firmware& F) { Found(F, EFI_UNSUPPORTED); },
                   false},
        LookupCase{"DeviceErrorWithInterface",
                   [](fake::Firmware& F) { Found(F, EFI_DEVICE_ERROR); }, false},
        // A lookup that fails may leave anything behind in the out-pointer.
        LookupCase{"NotFoundLeavingAPointer",
                   [](fake::Firmware& F) { F.LocateFailureInterface = &F.Graphics; }, false},
        LookupCase{"SuccessWithNullInterface",
                   [](fake::Firmware& F) {
                     Found(F, EFI_SUCCESS);
                     F.LocateReturnsNullInterface = true;
                   },
                   false},
        LookupCase{"InterfaceWithoutMode",
                   [](fake::Firmware& F) {
                     Found(F, EFI_SUCCESS);
                     // The lookup itself succeeds here; what is taken away is the mode behind the
                     // interface, which the routine must look at before it paints.
                     F.Graphics.Mode = nullptr;
                   },
                   false},
        LookupCase{"ModeWithoutInfo",
                   [](fake::Firmware& F) {
                     Found(F, EFI_SUCCESS);
                     F.GraphicsMode.Info = nullptr;
                   },
                   false}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// An interface, mode or mode information that is gone when a square is due: that square is not
// drawn, but its five draws and its pause are made, so the squares after it do not change.
struct VanishCase {
  const char* Name;
  // Called with true and later with false in the same run, so it must put back exactly what it
  // took away.
  std::function<void(fake::Firmware&, bool Gone)> Set;
};
void PrintTo(const VanishCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class AppVanish : public App, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(AppVanish, SkipsTheSquaresWhileGoneAndKeepsTheOthers) {
  F.SetGraphicsMode(800, 600);
  // Stall 9 is the pause after square 9, so what changes there first meets square 10; what stall
  // 19 restores is back for square 20.
  F.OnStall = [this](size_t Index) {
    if (Index == 9)
      GetParam().Set(F, true); // squares 10 to 19 find nothing to draw on
    if (Index == 19)
      GetParam().Set(F, false);
  };
  ASSERT_EQ(RunMain(), 0);
  EXPECT_EQ(F.Stalls, std::vector<UINTN>(100, 50000));
  EXPECT_TRUE(F.ConOut.Text.empty());
  const auto Model = reference::Squares(800, 600);
  ASSERT_EQ(F.Blts.size(), 90u);
  for (size_t I = 0; I < 90; ++I) {
    // The list of draws has no gap where squares were skipped: entry 9 is square 9 and entry 10 is
    // square 20.
    const size_t Square = I < 10 ? I : I + 10;
    ExpectSquare(F.Blts[I], Model[Square], static_cast<int>(Square));
    EXPECT_EQ(F.Blts[I].This, &F.Graphics);
  }
}

INSTANTIATE_TEST_SUITE_P(Gone, AppVanish,
                         ::testing::Values(VanishCase{"Info",
                                                      [](fake::Firmware& F, bool Gone) {
                                                        F.GraphicsMode.Info =
                                                            Gone ? nullptr : &F.GraphicsInfo;
                                                      }},
                                           VanishCase{"Mode",
                                                      [](fake::Firmware& F, bool Gone) {
                                                        F.Graphics.Mode =
                                                            Gone ? nullptr : &F.GraphicsMode;
                                                      }},
                                           VanishCase{"Interface",
                                                      [](fake::Firmware& F, bool Gone) {
                                                        gGraphicsOutput =
                                                            Gone ? nullptr : &F.Graphics;
                                                      }}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The interface is taken from gGraphicsOutput for every square: when it points at another
// graphics output part-way, the later squares go there, on that output's mode.
TEST_F(App, TakesTheInterfaceAnewForEverySquare) {
  F.SetGraphicsMode(800, 600);
  // Copies, so that the new size does not reach the first output. The copied mode still points at
  // the first output's information until its Info is redirected below.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION SecondInfo = F.GraphicsInfo;
  SecondInfo.HorizontalResolution = 1024;
  SecondInfo.VerticalResolution = 768;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE SecondMode = F.GraphicsMode;
  SecondMode.Info = &SecondInfo;
  EFI_GRAPHICS_OUTPUT_PROTOCOL Second{};
  // Both outputs share the fake's Blt, so their calls land in one list and This tells them apart.
  Second.Blt = fake::Firmware::Blt;
  Second.Mode = &SecondMode;
  F.OnBlt = [&](const fake::BltCall&) {
    if (F.Blts.size() == 30)
      gGraphicsOutput = &Second;
  };
  ASSERT_EQ(RunMain(), 0);
  ASSERT_EQ(F.Blts.size(), 100u);
  const auto First = reference::Squares(800, 600);
  // The later squares are entries 30 to 99 of the 1024x768 model, not its first 70: a square takes
  // five draws in either mode, so the sequence runs on across the change.
  const auto Later = reference::Squares(1024, 768);
  for (size_t I = 0; I < 100; ++I) {
    EXPECT_EQ(F.Blts[I].This, I < 30 ? &F.Graphics : &Second) << "square " << I;
    ExpectSquare(F.Blts[I], I < 30 ? First[I] : Later[I], static_cast<int>(I));
  }
}

TEST_F(App, FailingBltAndStallAreIgnored) {
  F.SetGraphicsMode(800, 600);
  F.BltStatus = EFI_DEVICE_ERROR;
  F.StallStatus = EFI_UNSUPPORTED;
  EXPECT_EQ(RunMain(), 0);
  EXPECT_EQ(F.Blts.size(), 100u);
  EXPECT_EQ(F.Stalls, std::vector<UINTN>(100, 50000));
  EXPECT_TRUE(F.ConOut.Text.empty());
  // The failed draws paint nothing in the fake, so an untouched frame buffer shows that no pixel
  // got there by another way.
  EXPECT_EQ(F.FrameBuffer, std::vector<UINT32>(800 * 600, 0));
}

TEST_F(App, WholeImageFromTheShell) {
  F.SetGraphicsMode(800, 600);
  // The arguments after the image's name must change nothing: the same picture, no text and no
  // error output.
  F.InstallShellParameters({u"SquareFill.efi", u"-v", u"extra"});
  EXPECT_EQ(F.StartImage(), EFI_SUCCESS);
  EXPECT_TRUE(F.FrameBuffer == reference::Picture(800, 600));
  EXPECT_TRUE(F.ConOut.Text.empty());
  EXPECT_TRUE(F.StdErr.Text.empty());
  EXPECT_EQ(F.LivePoolCount(), 0u);
  EXPECT_EQ(F.OpenProtocolCount(), 0);
  EXPECT_TRUE(F.Faults.empty());
}

// No mode is set, so the lookup finds nothing. The image still ends with success, because main
// returns 0 on this path.
TEST_F(App, WholeImageWithoutGraphicsOutput) {
  F.InstallShellParameters({u"SquareFill.efi"});
  EXPECT_EQ(F.StartImage(), EFI_SUCCESS);
  EXPECT_EQ(F.ConOut.Text, kNoGraphicsLine);
  EXPECT_TRUE(F.Stalls.empty());
  EXPECT_EQ(F.LivePoolCount(), 0u);
  EXPECT_EQ(F.OpenProtocolCount(), 0);
}

} // namespace

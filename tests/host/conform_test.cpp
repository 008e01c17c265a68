// SquareConform's checks against a graphics output that keeps every rule, and against the same
// output with one rule broken at a time: each broken rule is flagged by its own checks and by no
// other.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../../SquareConform/checks.h"
#include "../gopfault/faults.h"
#include "fake_firmware.h"
#include "fake_gop.h"

namespace {

using conform::Id;
using conform::Verdict;
using Ids = std::set<std::string>;

EFI_STATUS OneRegion(EFI_PHYSICAL_ADDRESS, UINT64, conform::Region& Out) {
  Out = {1, true, EfiMemoryMappedIO};
  return EFI_SUCCESS;
}

// The counterpart of OneRegion: it succeeds as well, but reports 2 regions, so any finding comes
// from the answer and not from a failed lookup.
EFI_STATUS TwoRegions(EFI_PHYSICAL_ADDRESS, UINT64, conform::Region& Out) {
  Out = {2, false, EfiMemoryMappedIO};
  return EFI_SUCCESS;
}

// Takes the place of a timed run: it ignores the duration and calls the work exactly five times.
// Runs is itself the loop counter, so it ends at 5 and the speed checks need no clock.
EFI_STATUS FiveRuns(conform::Work Do, VOID* Context, UINT64, UINT64& Runs) {
  for (Runs = 0; Runs < 5; ++Runs)
    Do(Context);
  return EFI_SUCCESS;
}

// The fake firmware, the output and the results for one run. Mode 2's stride of 648 is 8 pixels
// more than its width; the other modes have none to spare. Since the fake output's calls go to the
// Gop constructed last, a Machine has to finish its checks before another is made.
struct Machine {
  fake::Firmware F;
  fake::Gop G{{{320, 200}, {256, 160}, {640, 480, 648}}, 0};
  conform::Results R;
  conform::OutputFacts Facts;

  // The output's QueryMode allocates through gBS, so the tables have to be recorded before any
  // check runs.
  Machine() { F.PrepareForMain(); }

  // Runs the checks afresh and returns each failure as "check name: what was seen". Other
  // verdicts, Recorded among them, are left out.
  Ids Failed(conform::Options O = {}, conform::RegionLookup Lookup = OneRegion) {
    R.Clear();
    conform::CheckOutput(&G.Protocol, 0, O, R, Facts, {Lookup, FiveRuns});
    Ids Out;
    for (UINTN I = 0; I < R.Count(); ++I)
      if (R.At(I).Result == Verdict::Fail)
        Out.insert(std::string(conform::Info(R.At(I).Check).Name) + ": " + R.At(I).Seen);
    return Out;
  }
};

// Cuts each failure at its first colon, leaving the check's name. Being a set, it holds a check
// once even if it failed on several modes.
Ids Names(const Ids& Failures) {
  Ids Out;
  for (const std::string& F : Failures)
    Out.insert(F.substr(0, F.find(':')));
  return Out;
}

TEST(Conform, AFaultlessOutputPassesEveryCheckOnEveryModeAndIsLeftInItsMode) {
  Machine M;
  conform::Options All;
  All.Which = conform::Options::Modes::All;
  EXPECT_EQ(M.Failed(All), Ids{});
  EXPECT_EQ(M.Facts.Tested, 3u);
  EXPECT_TRUE(M.Facts.Restored);
  EXPECT_EQ(M.G.ModeData.Mode, 0u);
  EXPECT_EQ(M.F.LeakedPoolCount(), 0u);
  EXPECT_TRUE(M.F.Faults.empty());
  // Every check has its verdict on the current mode (EDID is the program's, per handle).
  for (UINTN C = 0; C < static_cast<UINTN>(Id::EdidActive); ++C) {
    const auto Check = static_cast<Id>(C);
    // These four are filed under kNoMode and not under a mode's number; the others are looked up
    // under mode 0, the one the output started in.
    const UINT32 Mode = Check == Id::ModeQueryMax || Check == Id::ModeQueryNullSize ||
                                Check == Id::ModeQueryNullInfo || Check == Id::ModeSetMax
                            ? conform::kNoMode
                            : 0;
    EXPECT_NE(M.R.Find(0, Mode, Check), nullptr) << conform::Info(Check).Name;
  }
  // Speed is noted and not judged, so its verdict is Recorded. Finding it under mode 2 shows that
  // modes other than the current one are timed too.
  const conform::Record* Speed = M.R.Find(0, 2, Id::SpeedFill);
  ASSERT_NE(Speed, nullptr);
  EXPECT_EQ(Speed->Result, Verdict::Recorded);
}

// Break is a plain function pointer, so its lambdas can capture nothing and reach the output only
// through their argument. Flagged has to be the complete set of failing checks.
struct Broken {
  const char* Rule;
  void (*Break)(fake::Gop&);
  Ids Flagged;
};

// The stride row switches to mode 2 first: modes 0 and 1 have a stride equal to their width, so
// ignoring it there would change nothing.
const Broken kRules[] = {
    {"null arguments accepted",
     [](fake::Gop& G) { G.NullArgumentsAccepted = true; },
     {"mode.query-null-size", "mode.query-null-info"}},
    {"SetMode(MaxMode) accepted", [](fake::Gop& G) { G.SetMaxAccepted = true; }, {"mode.set-max"}},
    {"Mode->Info for QueryMode's", [](fake::Gop& G) { G.InfoNotPooled = true; }, {"mode.query"}},
    {"a fill across the edge clipped",
     [](fake::Gop& G) { G.EdgeClipped = true; },
     {"blt.video-fill.edge"}},
    {"a rectangle across the edge accepted",
     [](fake::Gop& G) { G.EdgeSucceeds = true; },
     {"blt.video-fill.edge", "blt.buffer-to-video.edge", "blt.video-to-blt.edge",
      "blt.video-to-video.edge"}},
    {"the stride ignored",
     [](fake::Gop& G) { G.Protocol.SetMode(&G.Protocol, 2), G.StrideIgnored = true; },
     {"fb.blt-layout", "fb.direct-readback"}},
    {"red and blue swapped",
     [](fake::Gop& G) { G.RedBlueSwapped = true; },
     {"fb.blt-layout", "fb.direct-readback"}},
    {"a copy down or right made a row lower",
     [](fake::Gop& G) { G.CopyOneRowLow = true; },
     {"blt.video-to-video", "blt.video-to-video.overlap-down"}},
};

TEST(Conform, EachBrokenRuleOfTheOutputIsFlaggedByItsOwnChecks) {
  for (const Broken& B : kRules) {
    Machine M;
    B.Break(M.G);
    M.Facts = {};
    const Ids Failures = M.Failed();
    // The sets are compared whole, so a check that fails needlessly breaks the test just as a
    // missed one does.
    EXPECT_EQ(Names(Failures), B.Flagged) << B.Rule << ": " << ::testing::PrintToString(Failures);
  }
}

// The failure line says how the copy went wrong: a whole copy a row off is named as that, with
// the rectangle it was made from and onto; any other damage by its extent and first pixel.
TEST(Conform, AWrongCopySaysWhichRowsAndColumnsAndHowItWasMade) {
  Machine M;
  M.G.CopyOneRowLow = true;
  // The first copy was asked for from 10,10 onto 60,20. Moving source and destination down
  // together keeps rows 21..27 right; row 20 is never written and row 28 is overwritten, which
  // makes 2 rows of 30 pixels, 60 in all.
  EXPECT_EQ(M.Failed(),
            (Ids{"blt.video-to-video: 60 pixels wrong in 2 rows of 20..28, columns 60..89: copied "
                 "one row lower, 30x8 from 10,11 onto 60,21 (status Success)",
                 "blt.video-to-video.overlap-down: 60 pixels wrong in 2 rows of 14..24, columns "
                 "23..52: copied one row lower, 30x10 from 20,13 onto 23,15 (status Success)"}));

  // Constructing N makes its output the current one, so M is not used from here on.
  Machine N;
  ASSERT_EQ(gopfault::Patch(&N.G.Protocol, gopfault::Fault::WrongOverlap), EFI_SUCCESS);
  const Ids Failures = N.Failed();
  // Undone before the assertion below, which leaves the test when it fails and would otherwise
  // leave the patch in place.
  gopfault::Undo();
  ASSERT_EQ(Failures.size(), 1u);
  // The count is 8 rows times 27 columns, 216. The text searched for stops at the "#", so the
  // colour of the first wrong pixel is left open.
  EXPECT_EQ(Failures.begin()->rfind("blt.video-to-video.overlap-up: ", 0), 0u) << *Failures.begin();
  // Cell by cell from the end, onto rows 12..21 from 14..23: rows 12..19 and columns 20..46 read
  // cells already overwritten.
  EXPECT_NE(Failures.begin()->find(": 216 pixels wrong in 8 rows of 12..19, columns 20..46; pixel "
                                   "20,12 is #"),
            std::string::npos)
      << *Failures.begin();
}

// Mode 1 sits between two good modes, so a round trip recorded for mode 2 proves that the run went
// on past the failure.
TEST(Conform, AListedModeThatCannotBeSetIsAFindingAndTheOthersAreStillChecked) {
  Machine M;
  M.G.Unsettable = 1;
  conform::Options All;
  All.Which = conform::Options::Modes::All;
  EXPECT_EQ(Names(M.Failed(All)), Ids{"mode.set"});
  EXPECT_NE(M.R.Find(0, 2, Id::BltRoundTrip), nullptr);
}

TEST(Conform, AFrameBufferAcrossTwoMemoryRegionsIsFlagged) {
  Machine M;
  EXPECT_EQ(Names(M.Failed({}, TwoRegions)), Ids{"fb.region"});
}

TEST(Conform, EachFaultOfTheDriverIsFlaggedByItsOwnCheckAndNoOther) {
  using gopfault::Fault;
  // These faults are patched over a faultless fake, unlike those of kRules, which are switches in
  // the fake itself. The Fault::None row shows that patching alone upsets no check.
  const std::pair<Fault, Ids> Cases[] = {
      {Fault::None, {}},
      {Fault::IgnoredSourceX, {"blt.video-to-blt.source-x"}},
      {Fault::NoClearOnSetMode, {"mode.set-clears"}},
      {Fault::QueryMaxAccepted, {"mode.query-max"}},
      {Fault::LastColumnUnpainted, {"blt.video-fill.last-column-row"}},
      {Fault::InvalidOperationAccepted, {"blt.invalid-operation"}},
      {Fault::StaleModeInfo, {"mode.set-info"}},
      {Fault::SmallFrameBuffer, {"fb.size"}},
      {Fault::DeltaAsPixels, {"blt.buffer-to-video.delta", "blt.video-to-blt.delta"}},
      {Fault::WrongOverlap, {"blt.video-to-video.overlap-up"}},
      {Fault::StaleShadow, {"fb.direct-readback"}},
      {Fault::ErrorAfterFill, {"blt.video-fill.status"}},
  };
  for (const auto& [F, Flagged] : Cases) {
    Machine M;
    // Patched only after the Machine is built, because the Gop's constructor fills in the
    // protocol's function pointers.
    ASSERT_EQ(gopfault::Patch(&M.G.Protocol, F), EFI_SUCCESS);
    const Ids Failures = M.Failed();
    gopfault::Undo();
    EXPECT_EQ(Names(Failures), Flagged)
        << gopfault::FaultName(F) << ": " << ::testing::PrintToString(Failures);
    // Pool must be given back on the paths where a check fails, too.
    EXPECT_EQ(M.F.LeakedPoolCount(), 0u) << gopfault::FaultName(F);
  }
}

TEST(Conform, TheEdidsPreferredTimingIsItsFirstDetailedTiming) {
  UINT8 Edid[128] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  const UINT8 Timing[] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40};
  // The first detailed timing starts at byte 54. Its width is the low byte 0x80 with the high
  // nibble of 0x71 above it, 0x780 or 1920; its height is 0x38 with the high nibble of 0x40, 0x438
  // or 1080.
  std::copy(std::begin(Timing), std::end(Timing), Edid + 54);
  UINT32 W = 0, H = 0;
  EXPECT_TRUE(conform::PreferredTiming(Edid, 128, W, H));
  EXPECT_EQ(W, 1920u);
  EXPECT_EQ(H, 1080u);
  EXPECT_FALSE(conform::PreferredTiming(Edid, 127, W, H)) << "shorter than a block";
  Edid[54] = Edid[55] = 0;
  EXPECT_FALSE(conform::PreferredTiming(Edid, 128, W, H)) << "a display descriptor";
  // Makes the timing's first two bytes nonzero again, so that the damaged header is the only
  // reason left for refusal.
  Edid[54] = 0x02;
  Edid[1] = 0;
  EXPECT_FALSE(conform::PreferredTiming(Edid, 128, W, H)) << "no EDID header";
}

} // namespace

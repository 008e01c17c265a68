// The removable-media loader against the fake firmware and a fake machine around it.
#include "fake_machine.h"
#include "image_rules.h"
#include "reference.h"

#include "../../SquareBoot/boot.h"
#include "../../SquareBoot/files.h"
#include "../../SquareBoot/identity.h"
#include "../../SquareBoot/settings.h"

#include <startup/globals.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using squareboot::ModeChoice;

// One settings text and everything the parser must leave behind, for refused files too. In
// zero_width the wait of 1 from the first line stands although the second line is refused, and the
// modes stay at their default.
struct SettingsCase {
  const char* Name;
  std::string File;
  bool Valid;
  ModeChoice Modes;
  std::vector<std::pair<UINT32, UINT32>> Listed;
  UINT32 Wait;
  const char* Error; // the line's text, for the invalid ones
  // The last three fields have defaults so that the rows which do not touch identity, conform or
  // driver can leave them out.
  bool FullIdentity = false;
  bool Conform = false;
  const char* Driver = "";
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const SettingsCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class Settings : public ::testing::TestWithParam<SettingsCase> {};

// The settings are compared whether or not the file was valid, so each invalid row also pins what
// a faulty line leaves alone. In identity_twice the first value, full, stays in force after the
// second is refused. A valid file must leave Error empty.
TEST_P(Settings, ParsesOrNamesTheFaultyLine) {
  const SettingsCase& C = GetParam();
  squareboot::Settings S;
  squareboot::TextBuffer<200> Error;
  ASSERT_EQ(squareboot::ParseSettings(C.File.data(), C.File.size(), S, Error), C.Valid)
      << Error.Get();
  EXPECT_EQ(S.Modes, C.Modes);
  std::vector<std::pair<UINT32, UINT32>> Listed;
  // Only the first ListedCount entries mean anything; they are copied into pairs to be compared
  // with the row's list at once.
  for (UINTN I = 0; I < S.ListedCount; ++I)
    Listed.push_back({S.Listed[I].Width, S.Listed[I].Height});
  EXPECT_EQ(Listed, C.Listed);
  EXPECT_EQ(S.WaitSeconds, C.Wait);
  EXPECT_STREQ(Error.Get(), C.Error);
  EXPECT_EQ(S.FullIdentity, C.FullIdentity);
  EXPECT_EQ(S.Conform, C.Conform);
  EXPECT_STREQ(S.Driver, C.Driver);
}

const auto kCurrent = ModeChoice::Current;
const auto kList = ModeChoice::List;
// Gives 101x100 to 117x100, one size more than the sixteen allowed. All differ, so the row meets
// the limit and not the refusal of a size listed twice. The row expects an empty list, so the
// sixteen that fitted must not stay behind either.
std::string Seventeen() {
  std::string Text = "modes=";
  for (int I = 1; I <= 17; ++I)
    Text += (I > 1 ? "," : "") + std::to_string(100 + I) + "x100";
  return Text;
}

// The rows are filled by position, in the order of SettingsCase's fields. The lambda at the end
// makes each Name part of the test's name, so a Name has to be unique and made of letters, digits
// and underscores. Where a limit is tested there is a row on each side of it: a wait of 86400 and
// of 86401, a driver name of 40 characters (36 and .efi) and of 41.
INSTANTIATE_TEST_SUITE_P(
    Cases, Settings,
    ::testing::Values(
        SettingsCase{"empty", "", true, kCurrent, {}, 60, ""},
        SettingsCase{"all_crlf", "modes=all\r\nwait=0\r\n", true, ModeChoice::All, {}, 0, ""},
        SettingsCase{"list_comments_blanks_bom",
                     "\xEF\xBB\xBF# stick\n\n  modes = 1024x768, 640x480 # two\n\twait=5",
                     true,
                     kList,
                     {{1024, 768}, {640, 480}},
                     5,
                     ""},
        SettingsCase{"largest_wait", "wait=86400\n", true, kCurrent, {}, 86400, ""},
        SettingsCase{"identity_full", "identity = full\n", true, kCurrent, {}, 60, "", true},
        SettingsCase{"identity_basic", "identity=basic\n", true, kCurrent, {}, 60, ""},
        SettingsCase{"identity_other",
                     "identity=fully\n",
                     false,
                     kCurrent,
                     {},
                     60,
                     "settings.txt line 1: identity 'fully' is not basic or full"},
        SettingsCase{"identity_twice",
                     "identity=full\nidentity=basic\n",
                     false,
                     kCurrent,
                     {},
                     60,
                     "settings.txt line 2: identity set twice",
                     true},
        SettingsCase{"conform_and_driver",
                     "conform=yes\ndriver = GopFault-Delta_2.EFI\n",
                     true,
                     kCurrent,
                     {},
                     60,
                     "",
                     false,
                     true,
                     "GopFault-Delta_2.EFI"},
        SettingsCase{"conform_no", "conform=no\n", true, kCurrent, {}, 60, ""},
        SettingsCase{"conform_other",
                     "conform=1\n",
                     false,
                     kCurrent,
                     {},
                     60,
                     "settings.txt line 1: conform '1' is not yes or no"},
        // A path, a name that is no image, a hidden name, an empty one and one past the limit.
        SettingsCase{"driver_path",
                     "driver=..\\..\\EFI\\BOOT\\BOOTX64.EFI\n",
                     false,
                     kCurrent,
                     {},
                     60,
                     "settings.txt line 1: driver '..\\..\\EFI\\BOOT\\BOOTX64.EFI' is not a file "
                     "name such as GopDriver.efi (letters, digits, - _ ., at most 40 characters)"},
        SettingsCase{"driver_folder",
                     "driver=x64\\Gop.efi\n",
                     false,
                     kCurrent,
                     {},
                     60,
                     "settings.txt line 1: driver 'x64\\Gop.efi' is not a file name such as "
                     "GopDriver.efi (letters, digits, - _ ., at most 40 characters)"},
        SettingsCase{"driver_not_efi",
                     "driver=Gop.efi.txt\n",
                     false,
                     kCurrent,
                     {},
                     60,
                     "settings.txt line 1: driver 'Gop.efi.txt' is not a file name such as "
                     "GopDriver.efi (letters, digits, - _ ., at most 40 characters)"},
        SettingsCase{"driver_hidden",
                     "driver=.efi\n",
                     false,
                     kCurrent,
                     {},
                     60,
                     "settings.txt line 1: driver '.efi' is not a file name such as "
                     "GopDriver.efi (letters, digits, - _ ., at most 40 characters)"},
        SettingsCase{"driver_empty",
                     "driver=\n",
                     false,
                     kCurrent,
                     {},
                     60,
                     "settings.txt line 1: driver '' is not a file name such as "
                     "GopDriver.efi (letters, digits, - _ ., at most 40 characters)"},
        SettingsCase{"driver_longest",
                     "driver=" + std::string(36, 'a') + ".efi\n",
                     true,
                     kCurrent,
                     {},
                     60,
                     "",
                     false,
                     false,
                     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.efi"},
        SettingsCase{"driver_too_long",
                     "driver=" + std::string(37, 'a') + ".efi\n",
                     false,
                     kCurrent,
                     {},
                     60,
                     "settings.txt line 1: driver 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.efi' is "
                     "not a file name such as GopDriver.efi (letters, digits, - _ ., at most 40 "
                     "characters)"},
        SettingsCase{"not_a_mode",
                     "modes=abc\n",
                     false,
                     kCurrent,
                     {},
                     60,
                     "settings.txt line 1: mode 'abc' is not WIDTHxHEIGHT"},
        SettingsCase{"zero_width",
                     "wait=1\nmodes=0x480\n",
                     false,
                     kCurrent,
                     {},
                     1,
                     "settings.txt line 2: mode '0x480' is not WIDTHxHEIGHT"},
        SettingsCase{"empty_item",
                     "modes=640x480,\n",
                     false,
                     kCurrent,
                     {},
                     60,
                     "settings.txt line 1: mode '' is not WIDTHxHEIGHT"},
        SettingsCase{"twice_listed",
                     "modes=640x480,640x480\n",
                     false,
                     kCurrent,
                     {},
                     60,
                     "settings.txt line 1: mode 640x480 listed twice"},
        SettingsCase{"seventeen",
                     Seventeen(),
                     false,
                     kCurrent,
                     {},
                     60,
                     "settings.txt line 1: more than 16 modes listed"},
        SettingsCase{"negative_wait",
                     "modes=all\nwait=-1\n",
                     false,
                     ModeChoice::All,
                     {},
                     60,
                     "settings.txt line 2: wait '-1' is not a number of seconds from 0 to 86400"},
        SettingsCase{"wait_too_long",
                     "wait=86401\n",
                     false,
                     kCurrent,
                     {},
                     60,
                     "settings.txt line 1: wait '86401' is not a number of seconds from 0 to "
                     "86400"},
        SettingsCase{
            "unknown_key",
            "mode=all\n",
            false,
            kCurrent,
            {},
            60,
            "settings.txt line 1: unknown key 'mode' (modes, wait, identity, conform, driver)"},
        SettingsCase{"key_twice",
                     "wait=1\nwait=2\n",
                     false,
                     kCurrent,
                     {},
                     1,
                     "settings.txt line 2: wait set twice"},
        SettingsCase{"no_equals",
                     "modes\n",
                     false,
                     kCurrent,
                     {},
                     60,
                     "settings.txt line 1: 'modes' is not key=value"},
        SettingsCase{"not_ascii",
                     "modes=all\xC3\xA9\n",
                     false,
                     kCurrent,
                     {},
                     60,
                     "settings.txt line 1: a character that is not ASCII"},
        SettingsCase{
            "first_fault_only",
            "x=1\ny=2\n",
            false,
            kCurrent,
            {},
            60,
            "settings.txt line 1: unknown key 'x' (modes, wait, identity, conform, driver)"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Zero stands for a name that is no results folder. Nine digits are the most accepted: 999999999
// counts, while 1234567890 does not, although it would fit into 32 bits.
TEST(ResultsNumber, OnlyDigitNamesCount) {
  EXPECT_EQ(squareboot::ResultsNumber(u"001"), 1u);
  EXPECT_EQ(squareboot::ResultsNumber(u"1000"), 1000u);
  EXPECT_EQ(squareboot::ResultsNumber(u"999999999"), 999999999u);
  for (const char16_t* Name : {u"", u"01a", u"results.json", u"-1", u"1234567890"})
    EXPECT_EQ(squareboot::ResultsNumber(Name), 0u) << std::string(Name, Name + 1);
}

constexpr const char* kChild = "\\SquareFill\\x64\\SquareFill.efi";
// The text after the "SquareBoot: " prefix, as Lines returns it; it closes each full list of lines
// expected below.
constexpr const char* kOver = "run over; the machine may be switched off now";

// A machine of its own, for a row of a table or a case the fixture's settings do not fit: the
// firmware ready for an image, SquareFill on the stick, no settings file.
struct FreshMachine {
  // Points gRT at this machine's own table, away from the fixture's. A test that makes one of
  // these has to boot it while it is alive and look at its F and M, not at the fixture's members
  // of the same names.
  FreshMachine() {
    F.PrepareForMain();
    gRT = F.SystemTable()->RuntimeServices;
    M.Stick.AddFile(kChild, "MZ");
  }
  // Declared before M, which is built from it; members are made in this order and destroyed in
  // reverse, so the firmware outlives the machine that refers to it.
  fake::Firmware F;
  fake::Machine M{F};
};

// A boot from a stick with SquareFill and a settings file that waits for nothing. The tests change
// M and F first, call Run once, and then read what the fake recorded: the calls, the console text
// and the files.
class Boot : public ::testing::Test {
protected:
  void SetUp() override {
    F.PrepareForMain();
    gRT = F.SystemTable()->RuntimeServices;
    M.Stick.AddFile(kChild, "MZ");
    M.Stick.AddFile("\\SquareFill\\settings.txt", "modes=current\nwait=0\n");
    // The start mode is 400x300, number 1 of three, so a loader that took the first or the last
    // mode for the current one would be caught.
    M.SetModes({{640, 480}, {400, 300}, {800, 600}}, 1);
  }
  EFI_STATUS Run() { return squareboot::Boot("x64"); }
  // Gives "(none)" where there is no results.json, so that a search in it fails with a readable
  // text instead of following a null pointer.
  std::string Results(const std::string& Folder = "001") {
    const fake::Node* N = M.Stick.Find("\\SquareFill\\results\\" + Folder + "\\results.json");
    return N != nullptr ? N->Data : "(none)";
  }
  // The loader's own lines from the console, without their prefix. Lines that lack it, such as the
  // indented ones of the summary, are dropped, and so is text not yet ended by a line feed.
  std::vector<std::string> Lines() {
    std::vector<std::string> Out;
    std::string Line;
    for (char16_t C : F.ConOut.Text) {
      if (C == u'\n') {
        // rfind from position 0 asks whether the line starts with the prefix; the 12 cut off below
        // is the length of "SquareBoot: ".
        if (Line.rfind("SquareBoot: ", 0) == 0)
          Out.push_back(Line.substr(12));
        Line.clear();
      } else if (C != u'\r') {
        Line += static_cast<char>(C);
      }
    }
    return Out;
  }
  // The position of the first such call at or after From, or F.Calls.size() when there is none.
  // That value compares as later than every real call, and a test can check for it to show that a
  // call was not made.
  size_t Index(const std::string& Call, size_t From = 0) {
    auto Found = std::find(F.Calls.begin() + From, F.Calls.end(), Call);
    return static_cast<size_t>(Found - F.Calls.begin());
  }
  // Everything a finished boot must have given back, and shut down.
  void ExpectCleanEnd() {
    // The message after << is built only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(F.Faults.empty()) << F.Faults.front();
    EXPECT_EQ(F.LeakedPoolCount(), 0u);
    EXPECT_EQ(M.OpenFiles(), 0);
    EXPECT_EQ(M.LiveEvents(), 0);
    EXPECT_EQ(M.LiveChildHandles(), 0);
    EXPECT_EQ(M.Disk.Opens, 0) << "the machine's own disk was opened";
    // An ASSERT, because back() on an empty list is undefined. It leaves this helper and not the
    // calling test.
    ASSERT_FALSE(F.Calls.empty());
    EXPECT_EQ(F.Calls.back(), "ResetSystem");
    // Compared as a whole list: one reset and no more, and that one a shutdown.
    EXPECT_EQ(M.Resets, std::vector<EFI_RESET_TYPE>{EfiResetShutdown});
    // Compared with the raw console text, line ending included, so nothing may be printed after
    // it, with or without the prefix.
    const std::u16string Last = u"SquareBoot: run over; the machine may be switched off now\r\n";
    EXPECT_TRUE(F.ConOut.Text.size() >= Last.size() &&
                F.ConOut.Text.compare(F.ConOut.Text.size() - Last.size(), Last.size(), Last) == 0)
        << "the console's last line is not the end of the run";
  }

  fake::Firmware F;
  fake::Machine M{F};
};

// The BMP's pixels as 0x00RRGGBB, top row first; empty when it is not a 24-bit BMP.
std::vector<uint32_t> BmpPixels(const std::string& Data, uint32_t& Width, uint32_t& Height) {
  // Reads four bytes, lowest first, by starting at the highest and shifting; at() throws if the
  // offset lies past the data.
  auto U32 = [&](size_t At) {
    uint32_t V = 0;
    for (int I = 3; I >= 0; --I)
      V = (V << 8) | static_cast<uint8_t>(Data.at(At + I));
    return V;
  };
  // The length is tested first, since the offsets read after it lie inside the 54 bytes of a BMP's
  // two headers. The file size kept at offset 2 must be the real one, which already turns away a
  // file that was cut short.
  if (Data.size() < 54 || Data.compare(0, 2, "BM") != 0 || U32(2) != Data.size() ||
      static_cast<uint8_t>(Data[28]) != 24)
    return {};
  Width = U32(18);
  Height = U32(22);
  // A BMP row is padded to a multiple of four bytes: 25 pixels are 75 bytes and take (75 + 3) / 4
  // * 4 = 76.
  const size_t Row = (Width * 3 + 3) / 4 * 4;
  // The pixel offset and the padded rows must account for the file to the last byte, so that
  // neither a lost row nor extra data passes as a whole picture.
  if (U32(10) + Row * Height != Data.size())
    return {};
  std::vector<uint32_t> Pixels(static_cast<size_t>(Width) * Height);
  for (uint32_t Y = 0; Y < Height; ++Y)
    for (uint32_t X = 0; X < Width; ++X) {
      // The file holds its bottom row first, so the picture's row Y is found at Height - 1 - Y.
      const size_t At = U32(10) + (Height - 1 - Y) * Row + X * 3;
      // The bytes are stored blue, green, red; blue goes to the low byte to give 0x00RRGGBB.
      Pixels[Y * Width + X] = static_cast<uint8_t>(Data[At]) |
                              static_cast<uint8_t>(Data[At + 1]) << 8 |
                              static_cast<uint8_t>(Data[At + 2]) << 16;
    }
  return Pixels;
}

// The plain boot in full detail: the whole results.json, every line, the order of the firmware
// calls and the saved picture. Later tests look at one part each, so a change to the format of
// results.json shows here first.
TEST_F(Boot, ProvesTheCurrentModeWithTheShellsParametersAndShutsDown) {
  // The run's 51 signals come out as "seconds": 5.1, a tenth of a second each.
  M.SignalsPerStart = 51;
  EXPECT_EQ(Run(), EFI_SUCCESS);

  // Compared as one text, so the order of the fields and the spacing count as well. The commit
  // comes from the macro the build sets, because it changes from build to build.
  EXPECT_EQ(
      Results(),
      "{\"runs\": [\n  {\"target\": \"x64\", \"mode\": \"400x300\", \"format\": \"BGRX\", "
      "\"masks\": null, \"precision\": \"8-8-8\", \"verdict\": \"exact\", \"status\": \"0x0\", "
      "\"screen\": "
      "\"x64-400x300.bmp\", \"screen_written\": \"renamed\", \"wrong_pixels\": 0, "
      "\"first_wrong\": null, \"cursor_cell\": null, \"seconds\": 5.1, \"message\": null}],\n"
      " \"machine\": {\"firmware\": {\"vendor\": null, \"revision\": \"0x0\", \"uefi\": \"0.0\"},\n"
      "  \"smbios\": null,\n"
      "  \"graphics\": {\"start_mode\": 1, \"max_mode\": 3, \"frame_buffer_bytes\": 0, "
      "\"modes\": [\n"
      "    {\"mode\": 0, \"size\": \"640x480\", \"format\": \"BGRX\", "
      "\"pixels_per_scan_line\": 640},\n"
      "    {\"mode\": 1, \"size\": \"400x300\", \"format\": \"BGRX\", "
      "\"pixels_per_scan_line\": 400},\n"
      "    {\"mode\": 2, \"size\": \"800x600\", \"format\": \"BGRX\", "
      "\"pixels_per_scan_line\": 800}]},\n"
      "  \"time\": \"2026-12-25T16:50:07\", \"time_zone\": null,\n"
      "  \"problems\": [\"no SMBIOS table in the configuration table\"]},\n"
      " \"squareboot\": {\"target\": \"x64\", \"modes\": \"current\", \"wait\": 0, "
      "\"identity\": \"basic\", \"commit\": \"" SQUAREBOOT_COMMIT "\", "
      "\"tree_changed\": true},\n"
      " \"driver\": null,\n \"conformance\": null,\n"
      " \"results_written\": \"renamed\"}\n");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"start x64, results \\SquareFill\\results\\001",
                                               "x64-400x300 exact status 0x0",
                                               "done x64, 1 run, 1 exact", kOver}));
  // From its own volume, with its argument list on the handle only while it runs.
  ASSERT_EQ(M.Loads.size(), 1u);
  // The path is without a device, so OnStick below is what shows that the image came from the
  // loader's own volume.
  EXPECT_EQ(M.Loads[0].Path, kChild);
  EXPECT_TRUE(M.Loads[0].OnStick);
  EXPECT_EQ(M.ChildArguments, (std::vector<std::vector<std::u16string>>{{u"SquareFill.efi"}}));
  // The argument list can go onto the child's handle only once LoadImage has made it, and has to
  // be there before StartImage.
  const size_t Install = Index("InstallProtocolInterface");
  const size_t Start = Index("StartImage");
  EXPECT_LT(Index("LoadImage"), Install);
  EXPECT_LT(Install, Start);
  // Searched from the start on, so that a removal before the child ran would not count.
  EXPECT_LT(Start, Index("UninstallProtocolInterface", Start));
  EXPECT_EQ(F.Returns[Index("UninstallProtocolInterface")], EFI_SUCCESS);
  // A clear screen with the cursor hidden before it, no mode change, the watchdog off first.
  EXPECT_TRUE(M.SetModes_.empty());
  EXPECT_LT(Index("EnableCursor"), Start);
  EXPECT_LT(Index("ClearScreen"), Start);
  EXPECT_EQ(M.CursorShown.front(), false);
  // A timeout of 0 turns the watchdog off; otherwise the firmware could reset the machine in the
  // middle of a long run.
  EXPECT_EQ(M.Watchdogs, std::vector<UINTN>{0});
  EXPECT_EQ(F.Calls.front(), "SetWatchdogTimer");
  EXPECT_EQ(Index("WaitForEvent"), F.Calls.size()) << "wait=0 waits";

  uint32_t Width = 0, Height = 0;
  const fake::Node* Bmp = M.Stick.Find("\\SquareFill\\results\\001\\x64-400x300.bmp");
  ASSERT_NE(Bmp, nullptr);
  // All 120,000 pixels are compared. A file that is no valid BMP gives an empty list, which cannot
  // equal the picture.
  EXPECT_TRUE(BmpPixels(Bmp->Data, Width, Height) == reference::Picture(400, 300));
  // The complete content of the folder, so a temporary file left beside the two would fail it.
  EXPECT_EQ(M.Stick.List("\\SquareFill\\results\\001"),
            (std::vector<std::string>{"\\squarefill\\results\\001\\results.json",
                                      "\\squarefill\\results\\001\\x64-400x300.bmp"}));
  ExpectCleanEnd();
}

struct NumberingCase {
  std::vector<std::string> Existing; // names in \SquareFill\results (directories)
  std::string Next;
};

// The rows show the rules of the number: a gap is not filled (001, 002 and 007 give 008), names
// such as notes and 1x are passed over, 999 goes on to four digits, and 0041 counts as 41, so that
// the next is padded to 042.
TEST_F(Boot, ResultsGoOnePastTheHighestNumberAndNothingIsOverwritten) {
  const NumberingCase Cases[] = {{{}, "001"},
                                 {{"001", "002", "007", "notes", "1x"}, "008"},
                                 {{"999"}, "1000"},
                                 {{"0041"}, "042"}};
  for (const NumberingCase& C : Cases) {
    SCOPED_TRACE(C.Next);
    FreshMachine Fresh;
    fake::Machine& LocalMachine = Fresh.M;
    LocalMachine.SetModes({{400, 300}}, 0);
    // Made for every row, as the first one adds no folder that would bring results into being.
    LocalMachine.Stick.AddDirectory("\\SquareFill\\results");
    for (const std::string& Name : C.Existing)
      LocalMachine.Stick.AddFile("\\SquareFill\\results\\" + Name + "\\results.json", Name);
    // A copy of the whole stick, against which each file is compared after the boot. Each
    // results.json holds its folder's name, so a file that was overwritten or swapped would show.
    const auto Before = LocalMachine.Stick.Nodes;

    squareboot::Boot("x64");
    for (const auto& [Path, Node] : Before) {
      ASSERT_TRUE(LocalMachine.Stick.Has(Path)) << Path;
      EXPECT_EQ(LocalMachine.Stick.Find(Path)->Data, Node.Data) << Path;
    }
    EXPECT_TRUE(LocalMachine.Stick.Has("\\SquareFill\\results\\" + C.Next + "\\results.json"));
    // Exactly three new entries, so nothing was written elsewhere on the stick either.
    EXPECT_EQ(LocalMachine.Stick.Nodes.size(), Before.size() + 3) << "folder, json and bmp";
  }
}

// Refused at load (with or without a handle) or at start (a deferred security refusal, a machine
// type the firmware cannot start): the image never ran, so its blank screen is not judged.
// Refused at load (with or without a handle) or at start (a deferred security refusal, a machine
// type the firmware cannot start): the image never ran, so its blank screen is not judged.
struct RefusalCase {
  EFI_STATUS Load, Start;
  // Whether LoadImage hands back a handle along with its refusal. Such an image is loaded although
  // it may not run, and still has to be unloaded.
  bool Handle;
  const char* Error; // the error run's message; null: a refused run with the refusal's status
};

// A refusal for security reasons becomes the verdict refused with its status, while an image the
// firmware cannot start is an error with a message. In both cases the fields for the screen and
// the pixels stay null.
TEST_F(Boot, AnImageThatNeverRanIsRefusedOrAnErrorAndNothingIsJudged) {
  const RefusalCase Cases[] = {
      {EFI_ACCESS_DENIED, EFI_SUCCESS, false, nullptr},
      {EFI_SECURITY_VIOLATION, EFI_SUCCESS, true, nullptr},
      {EFI_SUCCESS, EFI_SECURITY_VIOLATION, true, nullptr},
      {EFI_SUCCESS, EFI_UNSUPPORTED, true, "SquareFill.efi not started (start): Unsupported"},
  };
  for (const RefusalCase& C : Cases) {
    // The status that applies is the one at load, if there is one, as the start is then not
    // reached.
    const std::string Status = rules::Hex(C.Load != EFI_SUCCESS ? C.Load : C.Start);
    SCOPED_TRACE(Status + (C.Load != EFI_SUCCESS ? " at load" : " at start"));
    FreshMachine Fresh;
    fake::Firmware& Local = Fresh.F;
    fake::Machine& LocalMachine = Fresh.M;
    LocalMachine.SetModes({{400, 300}}, 0);
    LocalMachine.Refusal = C.Load;
    LocalMachine.RefusalHandle = C.Handle;
    LocalMachine.StartRefusal = C.Start;
    // Fills the screen with a colour first; otherwise a screen that is black at the end would not
    // prove that the loader cleared it.
    std::fill(Local.FrameBuffer.begin(), Local.FrameBuffer.end(), 0x123456u);

    squareboot::Boot("x64");
    // A refused load must not be followed by StartImage, not even when there is a handle to give
    // it.
    EXPECT_EQ(std::count(Local.Calls.begin(), Local.Calls.end(), "StartImage"),
              C.Load == EFI_SUCCESS ? 1 : 0);
    EXPECT_TRUE(LocalMachine.ChildArguments.empty()) << "it ran";
    // Each handle the firmware gave is unloaded once, after a refusal at start as well as after
    // one at load.
    EXPECT_EQ(LocalMachine.Unloaded.size(), C.Handle ? 1u : 0u);
    EXPECT_EQ(LocalMachine.LiveChildHandles(), 0);
    EXPECT_TRUE(Local.Faults.empty()) << Local.Faults.front();
    // All black means two things at once: the old colour was cleared, and no picture was painted.
    EXPECT_TRUE(std::all_of(Local.FrameBuffer.begin(), Local.FrameBuffer.end(), [](uint32_t P) {
      return P == 0;
    })) << "not cleared, or painted";
    const std::string Json =
        LocalMachine.Stick.Find("\\SquareFill\\results\\001\\results.json")->Data;
    const std::string Run =
        C.Error == nullptr
            ? "\"verdict\": \"refused\", \"status\": \"" + Status +
                  "\", \"screen\": null, \"screen_written\": null, \"wrong_pixels\": null"
            : "\"verdict\": \"error\", \"status\": null, \"screen\": null, \"screen_written\": "
              "null, "
              "\"wrong_pixels\": null";
    EXPECT_NE(Json.find(Run), std::string::npos) << Json;
    EXPECT_FALSE(LocalMachine.Stick.Has("\\SquareFill\\results\\001\\x64-400x300.bmp"));
    const std::string Text(Local.ConOut.Text.begin(), Local.ConOut.Text.end());
    const std::string Line =
        C.Error == nullptr ? "refused status " + Status : std::string("error ") + C.Error;
    EXPECT_NE(Text.find("SquareBoot: x64-400x300 " + Line + "\r\n"), std::string::npos) << Text;
  }
}

// One pixel inside square 99 is made red, and that place has to come out in the line and in
// results.json: the count, the square, the position, the colour shown and the one expected.
TEST_F(Boot, AWrongPictureGetsItsCountAndFirstWrongPixel) {
  const auto Square = reference::Squares(400, 300)[99];
  M.Child = [&](EFI_HANDLE) {
    M.PaintPicture();
    // The screen is 400 pixels wide, so the index is row * 400 + column, for the pixel 2 to the
    // right and 3 below the square's corner.
    F.FrameBuffer[(Square.Y + 3) * 400 + Square.X + 2] = 0xFF0000;
    // An error status together with a nearly right picture: the verdict comes from the pixels, and
    // the status is reported beside it.
    return EFIERR(14);
  };
  Run();
  const std::string Expected = std::to_string(Square.Red) + " " + std::to_string(Square.Green) +
                               " " + std::to_string(Square.Blue);
  // Entry 0 is the start line, so the run's own line is entry 1. "1 wrong pixel" also pins the
  // singular.
  EXPECT_EQ(Lines().at(1), "x64-400x300 wrong status " + rules::Hex(EFIERR(14)) +
                               ", 1 wrong pixel, first square 99 at (" +
                               std::to_string(Square.X + 2) + ", " + std::to_string(Square.Y + 3) +
                               ") shows 255 0 0, expected " + Expected);
  EXPECT_NE(Results().find(
                "\"verdict\": \"wrong\", \"status\": \"" + rules::Hex(EFIERR(14)) +
                "\", \"screen\": \"x64-400x300.bmp\", \"screen_written\": \"renamed\", "
                "\"wrong_pixels\": 1, "
                "\"first_wrong\": {\"square\": 99, \"x\": " +
                std::to_string(Square.X + 2) + ", \"y\": " + std::to_string(Square.Y + 3) +
                ", \"shown\": [255, 0, 0], \"expected\": [" + std::to_string(Square.Red) + ", " +
                std::to_string(Square.Green) + ", " + std::to_string(Square.Blue) + "]}"),
            std::string::npos)
      << Results();
  ExpectCleanEnd();
}

// A pixel of the cell where a 40x10 console's cursor stands on 400x300 (column 0, row 0 at
// (40, 55)) is not the picture's: allowed only when the cursor could not be hidden. The screen is
// cleared before a mode is set, never after.
struct CursorCase {
  // The status EnableCursor returns. An error means that the cursor may still stand on the
  // picture.
  EFI_STATUS Hide;
  UINT32 StartMode; // of 200x150 and 400x300; the run's is 400x300
  bool Exact;
};

// The same spoiled pixel is judged four ways: wrong when the cursor was hidden, exact when it
// could not be, each with and without a change of mode.
TEST_F(Boot, AHiddenCursorAllowsNoCellAndTheScreenIsClearedBeforeTheModeIsSet) {
  const CursorCase Cases[] = {{EFI_SUCCESS, 1, false},
                              {EFI_SUCCESS, 0, false},
                              {EFI_UNSUPPORTED, 1, true},
                              {EFI_UNSUPPORTED, 0, true}};
  for (const CursorCase& C : Cases) {
    SCOPED_TRACE(rules::Hex(C.Hide) + " from mode " + std::to_string(C.StartMode));
    FreshMachine Fresh;
    fake::Firmware& Local = Fresh.F;
    fake::Machine& LocalMachine = Fresh.M;
    LocalMachine.SetModes({{200, 150}, {400, 300}}, C.StartMode);
    // With cells of 8x19, 40 columns and 10 rows cover 320x190 of the 400x300 pixels. The text is
    // centred, which leaves (400 - 320) / 2 = 40 to the left and (300 - 190) / 2 = 55 above.
    Local.ConOut.Columns = 40;
    Local.ConOut.Rows = 10;
    LocalMachine.Stick.AddFile("\\SquareFill\\settings.txt", "modes=400x300\nwait=0\n");
    LocalMachine.EnableCursorStatus = C.Hide;
    LocalMachine.Child = [&](EFI_HANDLE) {
      LocalMachine.PaintPicture();
      // The last pixel of the 8x19 cell, 7 to the right and 18 down, so the exact rows prove that
      // the cell reaches that far. The XOR changes the lowest bit of each colour, the smallest
      // difference there is.
      Local.FrameBuffer[(55 + 18) * 400 + 40 + 7] ^= 0x010101;
      return EFI_STATUS{0};
    };
    squareboot::Boot("x64");
    const std::string Text(Local.ConOut.Text.begin(), Local.ConOut.Text.end());
    EXPECT_NE(Text.find(C.Exact ? "SquareBoot: x64-400x300 exact status 0x0\r\n"
                                : "SquareBoot: x64-400x300 wrong status 0x0, 1 wrong pixel"),
              std::string::npos)
        << Text;
    // The cell the check allowed, for a check of the saved screen on the host to allow too.
    const std::string Json =
        LocalMachine.Stick.Find("\\SquareFill\\results\\001\\results.json")->Data;
    EXPECT_NE(Json.find(C.Exact ? "\"cursor_cell\": {\"x\": 40, \"y\": 55, \"width\": 8, "
                                  "\"height\": 19}"
                                : "\"cursor_cell\": null"),
              std::string::npos)
        << Json;
    const auto& Calls = Local.Calls;
    const auto Start = std::find(Calls.begin(), Calls.end(), "StartImage");
    // Searched up to the start only, so SetMode equals Start when no mode was set before it. The
    // two checks on ClearScreen then still work: one clear before that point and none between it
    // and the start.
    const auto SetMode = std::find(Calls.begin(), Start, "SetMode");
    // A mode is set exactly when the boot did not begin in 400x300, which is mode 1.
    EXPECT_EQ(SetMode != Start, C.StartMode != 1);
    EXPECT_NE(std::find(Calls.begin(), SetMode, "ClearScreen"), SetMode) << "no clear before it";
    EXPECT_EQ(std::find(SetMode, Start, "ClearScreen"), Start) << "a clear after the mode is set";
  }
}

// A 5-6-5 display reads back only the top bits of what was painted: judged at that precision,
// which the line and results.json name; a kept bit that differs is still wrong.
TEST_F(Boot, AFiveSixFiveModeIsJudgedAtItsOwnPrecision) {
  // The first value changes nothing. The second flips 0x08 in red, the lowest of the five bits
  // that a 5-6-5 display keeps, so it is the smallest change that must still count.
  for (const UINT32 Flip : {0u, 0x080000u}) {
    SCOPED_TRACE(Flip);
    FreshMachine Fresh;
    fake::Firmware& Local = Fresh.F;
    fake::Machine& LocalMachine = Fresh.M;
    // The masks have five, six and five bits, from which the expected "5-6-5" follows;
    // results.json repeats them in hexadecimal without leading zeros.
    LocalMachine.SetModes({{200, 150, PixelBitMask, {0xF800, 0x07E0, 0x001F, 0}}}, 0);
    const auto Last = reference::Squares(200, 150).back();
    // The picture is painted first and the flip applied to it after, at the corner of the last
    // square, which the line then names as square 99.
    LocalMachine.Child = [&](EFI_HANDLE) {
      LocalMachine.PaintPicture();
      Local.FrameBuffer[Last.Y * 200 + Last.X] ^= Flip;
      return EFI_STATUS{0};
    };
    squareboot::Boot("x64");
    const std::string Text(Local.ConOut.Text.begin(), Local.ConOut.Text.end());
    const std::string Json =
        LocalMachine.Stick.Find("\\SquareFill\\results\\001\\results.json")->Data;
    if (Flip == 0) {
      EXPECT_NE(Text.find("SquareBoot: x64-200x150 exact status 0x0, judged at 5-6-5 bits\r\n"),
                std::string::npos)
          << Text;
      EXPECT_NE(Json.find("\"format\": \"BitMask\", \"masks\": {\"red\": \"0xF800\", \"green\": "
                          "\"0x7E0\", \"blue\": \"0x1F\", \"reserved\": \"0x0\"}, "
                          "\"precision\": \"5-6-5\", \"verdict\": \"exact\""),
                std::string::npos)
          << Json;
    } else {
      EXPECT_NE(
          Text.find("SquareBoot: x64-200x150 wrong status 0x0, 1 wrong pixel, first square 99"),
          std::string::npos)
          << Text;
      // The precision is said for a wrong picture too, at the end of the line after the details of
      // the pixel.
      EXPECT_NE(Text.find(", judged at 5-6-5 bits\r\n"), std::string::npos) << Text;
      EXPECT_NE(Json.find("\"precision\": \"5-6-5\", \"verdict\": \"wrong\""), std::string::npos)
          << Json;
    }
  }
}

TEST_F(Boot, AllModesRunInTheOutputsOrderAndTheStartModeComesBack) {
  // Written to the path SetUp used, so these settings apply in place of the fixture's.
  M.Stick.AddFile("\\SquareFill\\settings.txt", "modes=all\nwait=0\n");
  Run();
  // The first three are the runs in the order of the mode numbers; the last 1 puts the start mode
  // back. Mode 1 had its own run in between, but mode 2 was set after it.
  EXPECT_EQ(M.SetModes_, (std::vector<UINT32>{0, 1, 2, 1}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "start x64, results \\SquareFill\\results\\001",
                         "x64-640x480 exact status 0x0", "x64-400x300 exact status 0x0",
                         "x64-800x600 exact status 0x0", "done x64, 3 runs, 3 exact", kOver}));
  EXPECT_EQ(M.ChildArguments.size(), 3u);
  for (const char* Name : {"x64-640x480.bmp", "x64-400x300.bmp", "x64-800x600.bmp"})
    EXPECT_TRUE(M.Stick.Has(std::string("\\SquareFill\\results\\001\\") + Name)) << Name;
  EXPECT_NE(Results().find("\"modes\": \"all\""), std::string::npos);
  ExpectCleanEnd();
}

TEST_F(Boot, AListedModeTheOutputLacksIsAnErrorRunOfItsOwn) {
  // The order of the list counts, not that of the mode numbers: 800x600 is mode 2 and runs first.
  M.Stick.AddFile("\\SquareFill\\settings.txt", "modes=800x600,1024x768\nwait=0\n");
  Run();
  // Nothing is set for the size that does not exist; the 1 is the return to the start mode.
  EXPECT_EQ(M.SetModes_, (std::vector<UINT32>{2, 1}));
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"start x64, results \\SquareFill\\results\\001",
                                      "x64-800x600 exact status 0x0",
                                      "x64-1024x768 error the graphics output has no mode 1024x768",
                                      "done x64, 2 runs, 1 exact", kOver}));
  // An error run has the same fields as any other, with null for whatever was not found out, so a
  // reader of the file need not expect fields to be absent. The time is 0.0, as nothing ran.
  EXPECT_NE(Results().find(
                "{\"target\": \"x64\", \"mode\": \"1024x768\", \"format\": null, "
                "\"masks\": null, \"precision\": null, \"verdict\": \"error\", \"status\": null, "
                "\"screen\": null, \"screen_written\": null, \"wrong_pixels\": null, "
                "\"first_wrong\": null, \"cursor_cell\": null, \"seconds\": 0.0, "
                "\"message\": \"the graphics output has no mode 1024x768\"}"),
            std::string::npos)
      << Results();
  EXPECT_NE(Results().find("\"modes\": \"800x600,1024x768\""), std::string::npos);
  ExpectCleanEnd();
}

// A mode the output will not describe is never left out unsaid: with modes=all it is an error run
// of its own; a listed size not found says that a mode was not described.
TEST_F(Boot, AModeTheOutputWillNotDescribeIsSaid) {
  // In the first row the undescribed mode has no size to name, so its run is called x64-none, and
  // the mode after it still runs. In the second the size asked for is the one mode 1 really has,
  // but the loader can only say that mode 1 gave no answer.
  const std::pair<const char*, std::vector<std::string>> Cases[] = {
      {"modes=all\nwait=0\n",
       {"start x64, results \\SquareFill\\results\\001", "x64-200x150 exact status 0x0",
        "x64-none error the graphics output's mode 1 not described: Device Error",
        "x64-120x110 exact status 0x0", "done x64, 3 runs, 2 exact", kOver}},
      {"modes=160x120\nwait=0\n",
       {"start x64, results \\SquareFill\\results\\001",
        "x64-160x120 error the graphics output has no mode 160x120 that it describes (mode 1 not "
        "described: Device Error)",
        "done x64, 1 run, 0 exact", kOver}}};
  for (const auto& [Settings, Expected] : Cases) {
    SCOPED_TRACE(Settings);
    FreshMachine Fresh;
    // The last value of the second mode is the status QueryMode returns for it. The modes around
    // it are sound, which shows that the walk goes on past the failure.
    Fresh.M.SetModes({{200, 150},
                      {160, 120, PixelBlueGreenRedReserved8BitPerColor, {}, EFI_DEVICE_ERROR},
                      {120, 110}},
                     0);
    Fresh.M.Stick.AddFile("\\SquareFill\\settings.txt", Settings);
    squareboot::Boot("x64");
    std::vector<std::string> Said;
    std::string Line;
    // The same reading as in Lines, here from the console of the row's own machine.
    for (char16_t C : Fresh.F.ConOut.Text) {
      if (C == u'\n') {
        if (Line.rfind("SquareBoot: ", 0) == 0)
          Said.push_back(Line.substr(12));
        Line.clear();
      } else if (C != u'\r') {
        Line += static_cast<char>(C);
      }
    }
    EXPECT_EQ(Said, Expected);
    EXPECT_EQ(Fresh.F.LeakedPoolCount(), 0u);
  }
}

// A MaxMode far past the modes there are: the runs' walk ends at the same bound as the machine's
// read, and the boot says where it stopped.
TEST_F(Boot, AHugeMaxModeEndsTheWalkAtABoundAndSaysSo) {
  // Both ways of walking the modes are tried: all of them, and the search for a listed size that
  // is not there and so looks at each one up to the bound.
  for (const char* Settings : {"modes=all\nwait=0\n", "modes=160x120\nwait=0\n"}) {
    SCOPED_TRACE(Settings);
    FreshMachine Fresh;
    Fresh.M.SetModes({{200, 150}}, 0);
    // Set after SetModes, so that the output has one real mode and claims 4294967295.
    Fresh.F.GraphicsMode.MaxMode = 0xFFFFFFFF;
    Fresh.M.Stick.AddFile("\\SquareFill\\settings.txt", Settings);
    squareboot::Boot("x64");
    const std::string Text(Fresh.F.ConOut.Text.begin(), Fresh.F.ConOut.Text.end());
    EXPECT_NE(Text.find("SquareBoot: x64: MaxMode 4294967295, only modes 0 to " +
                        std::to_string(squareboot::kMaxModeQueries - 1) + " queried\r\n"),
              std::string::npos)
        << Text;
    // Room for three walks of the bound's length over the whole boot. Without a bound a single
    // walk would take more than four thousand million calls.
    EXPECT_LE(std::count(Fresh.F.Calls.begin(), Fresh.F.Calls.end(), "QueryMode"),
              3 * squareboot::kMaxModeQueries);
    EXPECT_NE(Text.find(kOver), std::string::npos);
    EXPECT_EQ(Fresh.F.LeakedPoolCount(), 0u);
  }
}

TEST_F(Boot, ABadSettingsFileIsOneErrorRunWithNothingStarted) {
  M.Stick.AddFile("\\SquareFill\\settings.txt", "modes=abc\nwait=0\n");
  Run();
  // The settings are read before anything is loaded, so a faulty file leaves the machine
  // untouched; results.json and the summary are written all the same.
  EXPECT_TRUE(M.Loads.empty());
  EXPECT_EQ(M.ClearScreens, 1) << "only the summary's";
  // The error run still carries the size of the current mode in its name, although no mode came
  // out of the settings.
  EXPECT_EQ(Lines().at(1), "x64-400x300 error settings.txt line 1: mode 'abc' is not WIDTHxHEIGHT");
  EXPECT_NE(Results().find("\"verdict\": \"error\""), std::string::npos);
  // The modes are null because their line was refused. The wait is the 0 from the line after it
  // and not the default of 60, so the summary does not hold this boot up.
  EXPECT_NE(Results().find("\"modes\": null, \"wait\": 0"), std::string::npos) << Results();
  ExpectCleanEnd();
}

TEST_F(Boot, WithoutSettingsTheCurrentModeRunsAndTheSummaryWaitsAMinuteOrAKey) {
  // The stick keeps its entries under lower-case names, so the key to erase is written in lower
  // case.
  M.Stick.Nodes.erase("\\squarefill\\settings.txt");
  M.WaitIndex = 1; // the key
  Run();
  EXPECT_NE(Results().find("\"modes\": \"current\", \"wait\": 60"), std::string::npos);
  ASSERT_FALSE(M.Timers.empty());
  // The timer counts in units of 100 nanoseconds: 600,000,000 of them are the default 60 seconds.
  EXPECT_EQ(M.Timers.back(), std::make_pair(TimerRelative, UINT64{600000000}));
  const size_t Wait = Index("WaitForEvent");
  // The reset has to come before the wait, as it throws away what was typed earlier. The key that
  // ends the wait is then read before the shutdown.
  EXPECT_LT(Index("ConIn.Reset"), Wait) << "a key pressed earlier ends the wait";
  EXPECT_LT(Wait, Index("ReadKeyStroke"));
  EXPECT_LT(Index("ReadKeyStroke"), Index("ResetSystem"));
  ExpectCleanEnd();
}

// A fresh machine on which SetModes was not called has no graphics output. The boot still makes
// its results folder and says why there was no run, under the name none, since there is no size.
TEST_F(Boot, NoGraphicsOutputIsAnErrorRun) {
  FreshMachine Fresh;
  fake::Firmware& Local = Fresh.F;
  fake::Machine& LocalMachine = Fresh.M;
  squareboot::Boot("x64");
  const std::string Json =
      LocalMachine.Stick.Find("\\SquareFill\\results\\001\\results.json")->Data;
  EXPECT_NE(Json.find("\"mode\": \"none\", \"format\": null, \"masks\": null, \"precision\": null, "
                      "\"verdict\": "
                      "\"error\", \"status\": "
                      "null, \"screen\": null"),
            std::string::npos)
      << Json;
  EXPECT_NE(Local.ConOut.Text.find(u"SquareBoot: x64-none error no graphics output\r\n"),
            std::u16string::npos);
  EXPECT_TRUE(LocalMachine.Loads.empty());
}

// A line the firmware left unended before SquareBoot started (RISC-V's EDK2 leaves its boot
// options' prompt so): the start line begins a line of its own, and no empty line otherwise.
TEST_F(Boot, TheStartLineBeginsALineOfItsOwn) {
  // Both rows have the same unended text on the console; only the cursor's column differs. The
  // loader can therefore not go by the text, which real firmware would not show it either.
  for (const INT32 Column : {0, 47}) {
    SCOPED_TRACE(Column);
    FreshMachine Fresh;
    Fresh.F.ConOut.Text = u"Press ESCAPE for boot options ";
    Fresh.F.ConOut.Mode.CursorColumn = Column;
    squareboot::Boot("x64");
    // Looks for the end of the old text together with the start line. With column 47 a line ending
    // must stand between them, with column 0 nothing; the expected position is that of the word
    // options.
    EXPECT_EQ(Fresh.F.ConOut.Text.find(Column ? u"options \r\nSquareBoot: start x64, results "
                                              : u"options SquareBoot: start x64, results "),
              0u + std::u16string(u"Press ESCAPE for boot ").size())
        << std::string(Fresh.F.ConOut.Text.begin(), Fresh.F.ConOut.Text.end());
  }
}

// The status Not Found at load counts as an error, not as a refusal, and the boot ends as cleanly
// as any other.
TEST_F(Boot, AMissingSquareFillIsAnErrorRun) {
  M.Stick.Nodes.erase("\\squarefill\\x64\\squarefill.efi");
  Run();
  EXPECT_EQ(Lines().at(1), "x64-400x300 error SquareFill.efi not started (load): Not Found");
  ExpectCleanEnd();
}

constexpr const char* kConform = "\\SquareFill\\x64\\SquareConform.efi";
constexpr const char* kDriver = "\\SquareFill\\x64\\GopUnderTest.efi";

// SquareConform after the picture runs, its results in the boot's folder by -r: each status of
// its own is the section's verdict; an image that is missing never ran.
struct ConformCase {
  EFI_STATUS Status;
  // False leaves SquareConform.efi off the stick, so that the load itself fails; Status is then
  // not used.
  bool Present;
  const char* Verdict;
};

// Each row is a whole boot with two pictures first. It compares the section in results.json, the
// line printed at once and the same line in the summary, all built from the row's status and
// verdict.
TEST_F(Boot, ConformanceRunsAfterThePictureInTheStartModeAndWritesIntoTheResultsFolder) {
  const ConformCase Cases[] = {
      {EFI_SUCCESS, true, "conforms"},
      {EFI_INCOMPATIBLE_VERSION, true, "does not conform"},
      {EFI_NOT_FOUND, true, "could not run"},
      {EFI_SUCCESS, false, "not started"},
  };
  for (const ConformCase& C : Cases) {
    SCOPED_TRACE(C.Verdict);
    const std::string Status = rules::Hex(C.Status);
    const std::string Where = ", in \\SquareFill\\results\\001\\conformance.json";
    const std::string Section =
        C.Present ? "{\"verdict\": \"" + std::string(C.Verdict) + "\", \"status\": \"" + Status +
                        "\", \"results\": \"conformance.json\", \"message\": null}"
                  : "{\"verdict\": \"not started\", \"status\": null, \"results\": null, "
                    "\"message\": \"SquareConform.efi not started (load): Not Found\"}";
    const std::string Line =
        C.Present ? "x64 conformance " + std::string(C.Verdict) + " (status " + Status + ")" + Where
                  : "x64 conformance not started: SquareConform.efi not started (load): Not Found";
    FreshMachine Fresh;
    fake::Machine& LocalMachine = Fresh.M;
    // The start mode is 0 and the last picture runs in mode 1, so the mode has to be set back
    // before SquareConform starts and not just at the end of the boot.
    LocalMachine.SetModes({{640, 480}, {400, 300}}, 0);
    LocalMachine.Stick.AddFile("\\SquareFill\\settings.txt", "modes=all\nwait=0\nconform=yes\n");
    if (C.Present)
      LocalMachine.Stick.AddFile(kConform, "MZ");
    std::vector<UINT32> ModeAtStart;
    // One function plays both images and tells them apart by the path loaded last. It paints
    // nothing, as the verdict on the picture is not looked at here.
    LocalMachine.Child = [&](EFI_HANDLE) {
      ModeAtStart.push_back(Fresh.F.GraphicsMode.Mode);
      if (LocalMachine.Loads.back().Path == kConform)
        LocalMachine.Stick.AddFile("\\SquareFill\\results\\001\\conformance.json", "{}");
      return LocalMachine.Loads.back().Path == kConform ? C.Status : EFI_SUCCESS;
    };
    squareboot::Boot("x64");

    std::vector<std::string> Paths;
    for (const auto& L : LocalMachine.Loads)
      Paths.push_back(L.Path);
    // The fake records the attempt to load too, so the list is the same in the row where the file
    // is not there.
    EXPECT_EQ(Paths, (std::vector<std::string>{kChild, kChild, kConform}));
    if (C.Present) {
      // Two pictures in modes 0 and 1, then SquareConform back in 0.
      EXPECT_EQ(ModeAtStart, (std::vector<UINT32>{0, 1, 0})) << "not in the start mode";
      EXPECT_EQ(LocalMachine.ChildArguments.back(),
                (std::vector<std::u16string>{u"SquareConform.efi", u"-r",
                                             u"\\SquareFill\\results\\001\\conformance.json"}));
    }
    const std::string Json =
        LocalMachine.Stick.Find("\\SquareFill\\results\\001\\results.json")->Data;
    EXPECT_NE(Json.find("\"conformance\": " + Section + ",\n"), std::string::npos) << Json;
    const std::string Text(Fresh.F.ConOut.Text.begin(), Fresh.F.ConOut.Text.end());
    EXPECT_NE(Text.find("SquareBoot: " + Line + "\r\n"), std::string::npos) << Text;
    // The summary indents the line by two spaces and leaves out the prefix, which tells it apart
    // from the line checked above.
    EXPECT_NE(Text.find("\n  " + Line + "\r\n"), std::string::npos)
        << "not in the summary: " << Text;
    EXPECT_EQ(LocalMachine.LiveChildHandles(), 0);
    EXPECT_TRUE(Fresh.F.Faults.empty()) << Fresh.F.Faults.front();
    EXPECT_EQ(Fresh.F.LeakedPoolCount(), 0u);
  }
}

TEST_F(Boot, WithoutConformInTheSettingsSquareConformNeverRuns) {
  // The image is on the stick, so the setting alone is what keeps it from running.
  M.Stick.AddFile(kConform, "MZ");
  Run();
  EXPECT_EQ(M.Loads.size(), 1u);
  EXPECT_NE(Results().find("\"conformance\": null"), std::string::npos) << Results();
  ExpectCleanEnd();
}

// The driver settings.txt names starts before anything else looks at the graphics output, and
// stays; one that cannot be loaded or started is the boot's one error run, and nothing runs after
// it.
TEST_F(Boot, TheDriverUnderTestStartsFirstAndStays) {
  M.Stick.AddFile("\\SquareFill\\settings.txt",
                  "modes=current\nwait=0\nconform=yes\ndriver=GopUnderTest.efi\n");
  M.Stick.AddFile(kDriver, "MZ");
  M.Stick.AddFile(kConform, "MZ");
  // Tells the fake that this image is a driver, which stays loaded when its entry returns success.
  M.Drivers = {kDriver};
  // How often the loader had looked for a protocol when the driver's entry ran. The driver may
  // change the graphics output, so an interface fetched earlier could already have been used
  // unchanged.
  size_t Located = 0;
  M.Child = [&](EFI_HANDLE) {
    if (M.Loads.back().Path == kDriver)
      Located = std::count(F.Calls.begin(), F.Calls.end(), "LocateProtocol");
    return EFI_SUCCESS;
  };
  Run();
  std::vector<std::string> Paths;
  for (const auto& L : M.Loads)
    Paths.push_back(L.Path);
  EXPECT_EQ(Paths, (std::vector<std::string>{kDriver, kChild, kConform}));
  EXPECT_EQ(Located, 0u) << "the graphics output was looked for before the driver started";
  EXPECT_TRUE(M.Unloaded.empty()) << "the driver was unloaded";
  // Here the driver's handle must still exist, while ExpectCleanEnd wants LiveChildHandles to be
  // 0: that count leaves out a driver that is meant to stay.
  EXPECT_EQ(M.ChildHandlesThere(), 1) << "the driver does not stay";
  EXPECT_EQ(Lines().at(1), "x64 driver GopUnderTest.efi started");
  EXPECT_NE(Results().find("\"driver\": {\"file\": \"GopUnderTest.efi\", \"started\": true, "
                           "\"status\": \"0x0\", \"message\": null},\n \"conformance\": "
                           "{\"verdict\": \"conforms\""),
            std::string::npos)
      << Results();
  ExpectCleanEnd();
}

struct DriverFaultCase {
  bool Present;
  // The three places where a driver can fail: the firmware refuses to load it, refuses to start
  // it, or the driver's own entry returns an error. EFI_SUCCESS means that this step goes well.
  EFI_STATUS Load, Start, Entry;
  const char* Message;
};

// A picture or a conformance result without the driver would say nothing about it, so the boot
// stops there. The driver's fault is told in the place of the picture's run, and the conformance
// section says not run.
TEST_F(Boot, ADriverThatDoesNotStartIsOneLineAndNothingRunsAfterIt) {
  const DriverFaultCase Cases[] = {
      {false, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS,
       "driver GopUnderTest.efi not loaded and started (load): Not Found"},
      {true, EFI_SUCCESS, EFI_SUCCESS, EFI_UNSUPPORTED,
       "driver GopUnderTest.efi not loaded and started (start): Unsupported"},
      {true, EFI_SUCCESS, EFI_LOAD_ERROR, EFI_SUCCESS,
       "driver GopUnderTest.efi not loaded and started (start): Load Error"},
      {true, EFI_SECURITY_VIOLATION, EFI_SUCCESS, EFI_SUCCESS,
       "driver GopUnderTest.efi refused (load): Security Violation"},
  };
  for (const DriverFaultCase& C : Cases) {
    SCOPED_TRACE(C.Message);
    FreshMachine Fresh;
    fake::Machine& LocalMachine = Fresh.M;
    LocalMachine.SetModes({{400, 300}}, 0);
    LocalMachine.Stick.AddFile("\\SquareFill\\settings.txt",
                               "wait=0\nconform=yes\ndriver=GopUnderTest.efi\n");
    LocalMachine.Stick.AddFile(kConform, "MZ");
    if (C.Present)
      LocalMachine.Stick.AddFile(kDriver, "MZ");
    LocalMachine.Drivers = {kDriver};
    LocalMachine.Refusal = C.Load;
    // A handle comes with the refused load, so this row also shows that the loader unloads it.
    LocalMachine.RefusalHandle = C.Load != EFI_SUCCESS;
    LocalMachine.StartRefusal = C.Start;
    LocalMachine.Child = [&](EFI_HANDLE) { return C.Entry; };
    squareboot::Boot("x64");

    // The one load is the driver's own; SquareFill and SquareConform are both on the stick and
    // must not be tried.
    EXPECT_EQ(LocalMachine.Loads.size(), 1u) << "something ran after the driver";
    EXPECT_EQ(LocalMachine.LiveChildHandles(), 0);
    EXPECT_EQ(LocalMachine.ChildHandlesThere(), 0) << "the driver was left loaded";
    EXPECT_TRUE(Fresh.F.Faults.empty()) << Fresh.F.Faults.front();
    const std::string Text(Fresh.F.ConOut.Text.begin(), Fresh.F.ConOut.Text.end());
    const std::string Line =
        std::string("SquareBoot: x64-400x300 error ") + C.Message + "; nothing run after it\r\n";
    EXPECT_NE(Text.find(Line), std::string::npos) << Text;
    // The line that says the driver started must not appear beside the error.
    EXPECT_EQ(Text.find("SquareBoot: x64 driver"), std::string::npos) << Text;
    const std::string Json =
        LocalMachine.Stick.Find("\\SquareFill\\results\\001\\results.json")->Data;
    // The status is that of the first step that failed, in the order load, presence of the file,
    // start, entry.
    EXPECT_NE(Json.find(std::string("\"started\": false, \"status\": \"") +
                        rules::Hex(C.Load != EFI_SUCCESS    ? C.Load
                                   : !C.Present             ? EFI_NOT_FOUND
                                   : C.Start != EFI_SUCCESS ? C.Start
                                                            : C.Entry) +
                        "\", \"message\": \"" + C.Message + "\"}"),
              std::string::npos)
        << Json;
    EXPECT_NE(Json.find("\"conformance\": {\"verdict\": \"not run\", \"status\": null, "
                        "\"results\": null, \"message\": \"the driver did not start\"}"),
              std::string::npos)
        << Json;
  }
}

struct WriteFaultCase {
  const char* Name;
  // The end of a name picks the file whose writes fail. A row that renames aims at the .tmp name,
  // one that writes in place at the final name; empty means that no write fails.
  std::string FailWritesTo; // a file name's end
  // Writes to these files report success but the bytes are not kept.
  std::string LoseWritesTo;
  EFI_STATUS Rename;
  // The file system refuses every new name, which sends the writer to writing in place. Rename, in
  // contrast, is the error a rename fails with on a file system that otherwise knows how.
  bool CannotRename;
  std::vector<std::string> Left; // in the results folder
  std::vector<std::string> Lines;
};

TEST_F(Boot, AFailedWriteLeavesNoFileUnderTheFinalNameAndSaysSo) {
  const WriteFaultCase Cases[] = {
      {"json write",
       "results.tmp",
       "",
       EFI_SUCCESS,
       false,
       {"x64-400x300.bmp"},
       {"results.json not written (write): Volume Full"}},
      {"screen write",
       "x64-400x300.tmp",
       "",
       EFI_SUCCESS,
       false,
       {"results.json"},
       {"x64-400x300 exact status 0x0", "x64-400x300 error screen not saved (write): Volume Full"}},
      {"renames",
       "",
       "",
       EFI_DEVICE_ERROR,
       false,
       {},
       {"x64-400x300 exact status 0x0", "x64-400x300 error screen not saved (rename): Device Error",
        "results.json not written (rename): Device Error"}},
      {"screen write in place",
       "x64-400x300.bmp",
       "",
       EFI_SUCCESS,
       true,
       {"results.json"},
       {"x64-400x300 exact status 0x0", "x64-400x300 error screen not saved (write): Volume Full"}},
      // Bytes the file system said it wrote but did not keep: only the size tells.
      {"json short in place",
       "",
       "results.json",
       EFI_SUCCESS,
       true,
       {"x64-400x300.bmp"},
       {"results.json not written (size check): Volume Full"}},
      {"screen short in place",
       "",
       "x64-400x300.bmp",
       EFI_SUCCESS,
       true,
       {"results.json"},
       {"x64-400x300 error screen not saved (size check): Volume Full"}},
  };
  for (const WriteFaultCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    FreshMachine Fresh;
    fake::Firmware& Local = Fresh.F;
    fake::Machine& LocalMachine = Fresh.M;
    LocalMachine.SetModes({{400, 300}}, 0);
    LocalMachine.Stick.FailWritesTo = C.FailWritesTo;
    LocalMachine.Stick.LoseWritesTo = C.LoseWritesTo;
    LocalMachine.Stick.RenameFailure = C.Rename;
    LocalMachine.Stick.CannotRename = C.CannotRename;
    squareboot::Boot("x64");

    std::vector<std::string> Left;
    // List returns lower-case paths; Names gives back the name the file was created with.
    for (const std::string& Path : LocalMachine.Stick.List("\\SquareFill\\results\\001"))
      Left.push_back(LocalMachine.Stick.Names.at(Path));
    EXPECT_EQ(Left, C.Left);
    std::string Text(Local.ConOut.Text.begin(), Local.ConOut.Text.end());
    for (const std::string& Line : C.Lines)
      EXPECT_NE(Text.find("SquareBoot: " + Line + "\r\n"), std::string::npos) << Line << Text;
    // In the rows where results.json survives it is the screen that was lost. No file may be named
    // then, but the judgement, made from the display itself, stands with 0 wrong pixels.
    if (LocalMachine.Stick.Has("\\SquareFill\\results\\001\\results.json"))
      EXPECT_NE(LocalMachine.Stick.Find("\\SquareFill\\results\\001\\results.json")
                    ->Data.find("\"screen\": null, \"screen_written\": null, \"wrong_pixels\": 0"),
                std::string::npos);
    EXPECT_EQ(LocalMachine.OpenFiles(), 0);
    EXPECT_EQ(Local.LeakedPoolCount(), 0u);
  }
}

// As on U-Boot, whose file system refuses every new name: the first rename is tried, on the first
// file's empty temporary one, and after its refusal every file is written under its own name,
// whole, each one recording how; each screen is read once.
TEST_F(Boot, WhereNoFileCanBeRenamedEachIsWrittenInPlaceAndSaysSo) {
  M.Stick.CannotRename = true;
  M.Stick.AddFile("\\SquareFill\\settings.txt", "modes=all\nwait=0\n");
  Run();
  EXPECT_EQ(M.Stick.List("\\SquareFill\\results\\001"),
            (std::vector<std::string>{"\\squarefill\\results\\001\\results.json",
                                      "\\squarefill\\results\\001\\x64-400x300.bmp",
                                      "\\squarefill\\results\\001\\x64-640x480.bmp",
                                      "\\squarefill\\results\\001\\x64-800x600.bmp"}));
  const std::pair<UINT32, UINT32> Sizes[] = {{640, 480}, {400, 300}, {800, 600}};
  for (auto [W, H] : Sizes) {
    const std::string Name = "x64-" + std::to_string(W) + "x" + std::to_string(H) + ".bmp";
    uint32_t Width = 0, Height = 0;
    EXPECT_TRUE(BmpPixels(M.Stick.Find("\\SquareFill\\results\\001\\" + Name)->Data, Width,
                          Height) == reference::Picture(W, H))
        << Name;
    EXPECT_NE(Results().find("\"screen\": \"" + Name + "\", \"screen_written\": \"direct\""),
              std::string::npos)
        << Name << Results();
  }
  EXPECT_NE(Results().find("\n \"results_written\": \"direct\"}\n"), std::string::npos);
  // A file is renamed through SetInfo, so a count of 1 means that the refusal was met once and not
  // tried again for each file.
  EXPECT_EQ(std::count(F.Calls.begin(), F.Calls.end(), "File.SetInfo"), 1);
  // Adds up the heights of all reads from the screen. One read of each gives 480 + 300 + 600 =
  // 1380 rows; a second read for the repeated write would make the sum larger.
  UINTN RowsRead = 0;
  for (const fake::BltCall& B : F.Blts)
    RowsRead += B.Operation == EfiBltVideoToBltBuffer ? B.Height : 0;
  EXPECT_EQ(RowsRead, 480u + 300 + 600);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "start x64, results \\SquareFill\\results\\001",
                         "x64-640x480 exact status 0x0", "x64-400x300 exact status 0x0",
                         "x64-800x600 exact status 0x0", "done x64, 3 runs, 3 exact", kOver}));
  ExpectCleanEnd();
}

// results.json as the first file to meet the refusal: written again in place, it says so.
TEST_F(Boot, WithoutAScreenResultsJsonSaysItWasWrittenInPlace) {
  // Without SetModes there is no output and so no screen to save. The refusal then meets
  // results.json itself, whose content has already been made to say how it is written and must be
  // changed.
  FreshMachine Fresh;
  Fresh.M.Stick.CannotRename = true;
  squareboot::Boot("x64");
  EXPECT_EQ(Fresh.M.Stick.List("\\SquareFill\\results\\001"),
            std::vector<std::string>{"\\squarefill\\results\\001\\results.json"});
  const std::string Json = Fresh.M.Stick.Find("\\SquareFill\\results\\001\\results.json")->Data;
  EXPECT_NE(Json.find("\n \"results_written\": \"direct\"}\n"), std::string::npos) << Json;
  EXPECT_EQ(Fresh.M.OpenFiles(), 0);
}

// The writer's stale-file rules through SquareBoot's folder files, both ways: a stale temporary
// file and a stale final one longer than the new bytes leave none of theirs behind.
TEST_F(Boot, TheWriterReplacesStaleFilesEitherWay) {
  M.Stick.AddDirectory("\\out");
  EFI_FILE_PROTOCOL* Root = nullptr;
  ASSERT_EQ(M.Stick.FileSystem.OpenVolume(&M.Stick.FileSystem, &Root), EFI_SUCCESS);
  EFI_FILE_PROTOCOL* Folder = nullptr;
  ASSERT_EQ(Root->Open(Root, &Folder, const_cast<CHAR16*>(u"\\out"), EFI_FILE_MODE_READ, 0),
            EFI_SUCCESS);
  // One writer serves all three rounds, because it remembers that renaming was refused: the second
  // round finds that out, and the third starts in place.
  wholefile::Writer Writer(squareboot::FolderFiles(Folder));
  // The new content is 3 bytes against 100 in the stale files. If a file were only written over
  // from its start, 97 old bytes would follow the new ones.
  auto Produce = [](VOID*, const picture::ByteSink& Sink) {
    return Sink.Write(Sink.Context, "new", 3);
  };
  // Renamed; refused and so in place; in place from the start.
  for (bool CannotRename : {false, true, true}) {
    SCOPED_TRACE(CannotRename);
    M.Stick.CannotRename = CannotRename;
    M.Stick.AddFile("\\out\\a.tmp", std::string(100, 't'));
    M.Stick.AddFile("\\out\\a.bin", std::string(100, 'f'));
    EXPECT_EQ(Writer.Write(u"a.tmp", u"a.bin", Produce, nullptr), EFI_SUCCESS) << Writer.Step();
    EXPECT_EQ(Writer.Current(), CannotRename ? wholefile::Way::Direct : wholefile::Way::Renamed);
    ASSERT_TRUE(M.Stick.Has("\\out\\a.bin"));
    EXPECT_EQ(M.Stick.Find("\\out\\a.bin")->Data, "new");
    // The backup made while the final file is replaced must be gone after a write that worked.
    EXPECT_FALSE(M.Stick.Has("\\out\\a.bin.old"));
    M.Stick.Nodes.erase("\\out\\a.tmp");
  }
  // The writer leaves the folder open, so the test closes what it opened; the count of open files
  // below then shows up any that the writer forgot.
  Folder->Close(Folder);
  Root->Close(Root);
  EXPECT_EQ(M.OpenFiles(), 0);
  EXPECT_EQ(F.LeakedPoolCount(), 0u);
}

// A rename that fails keeps the file that was there: put back under its name, or, when even that
// fails, kept under its backup name and named.
TEST_F(Boot, AFailedRenameKeepsTheOldFile) {
  struct Case {
    const char* Name;
    // The end of the new name for which a rename fails; empty matches every name.
    std::string FailRenamesTo;
    // How many renames fail before they work again; -1 sets no limit.
    int Failures;
    std::vector<std::string> Files; // in the folder afterwards
    const char* Step;
    std::u16string Left;
  };
  // The old a.bin is first moved to a.bin.old. In the first row the new file cannot take its name,
  // and the second attempt at that name, which puts the old file back, works. In the second row
  // that fails as well, so the backup remains and Left names it. In the third the old file cannot
  // even be moved and stays where it is.
  const Case Cases[] = {
      {"to the final name, once", "a.bin", 1, {"a.bin"}, "rename", u""},
      {"to the final name, and back", "a.bin", -1, {"a.bin.old"}, "rename", u"a.bin.old"},
      {"every rename", "", -1, {"a.bin"}, "rename", u""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    FreshMachine Fresh;
    fake::Volume& Stick = Fresh.M.Stick;
    Stick.AddDirectory("\\out");
    Stick.AddFile("\\out\\a.bin", "old");
    // A backup from an earlier time. It must not be taken for the kept file: the content is
    // checked to be "old" below, and no row has both files at the end.
    Stick.AddFile("\\out\\a.bin.old", "stale");
    EFI_FILE_PROTOCOL* Root = nullptr;
    ASSERT_EQ(Stick.FileSystem.OpenVolume(&Stick.FileSystem, &Root), EFI_SUCCESS);
    EFI_FILE_PROTOCOL* Folder = nullptr;
    ASSERT_EQ(Root->Open(Root, &Folder, const_cast<CHAR16*>(u"\\out"), EFI_FILE_MODE_READ, 0),
              EFI_SUCCESS);
    Stick.RenameFailure = EFI_DEVICE_ERROR;
    Stick.FailRenamesTo = C.FailRenamesTo;
    Stick.RenameFailures = C.Failures;
    wholefile::Writer Writer(squareboot::FolderFiles(Folder));
    auto Produce = [](VOID*, const picture::ByteSink& Sink) {
      return Sink.Write(Sink.Context, "new", 3);
    };
    EXPECT_EQ(Writer.Write(u"a.tmp", u"a.bin", Produce, nullptr), EFI_DEVICE_ERROR);
    EXPECT_STREQ(Writer.Step(), C.Step);
    // Left is null when the old file is back under its own name; it is turned into an empty text
    // to be compared.
    EXPECT_EQ(std::u16string(Writer.Left() != nullptr ? Writer.Left() : u""), C.Left);
    std::vector<std::string> Files;
    for (const std::string& Path : Stick.List("\\out"))
      Files.push_back(Stick.Names.at(Path));
    EXPECT_EQ(Files, C.Files);
    // Each row leaves one file, under one of the two names, and it has to hold the old bytes.
    const fake::Node* Kept = Stick.Find("\\out\\" + C.Files.front());
    ASSERT_NE(Kept, nullptr);
    EXPECT_EQ(Kept->Data, "old");
    Folder->Close(Folder);
    Root->Close(Root);
    EXPECT_EQ(Fresh.M.OpenFiles(), 0);
    EXPECT_EQ(Fresh.F.LeakedPoolCount(), 0u);
  }
}

// The shell parameters come off the child's handle after its run; a handle the firmware deleted at
// the child's exit (U-Boot) has none left to remove (the removal it refuses is no error), while a
// removal the firmware refuses on a handle still there is reported.
TEST_F(Boot, AChildHandleTheFirmwareDeletedIsNoErrorButARefusedRemovalIs) {
  struct Case {
    const char* Name;
    bool Deletes;
    bool OtherCarrier; // another handle with shell parameters, as a shell's
    EFI_STATUS Refusal;
    // One attempt in every row: a refused removal is not tried again.
    long Uninstalls;
    std::string Error; // the run's line beside its verdict; empty for none
  };
  const Case Cases[] = {
      {"handle kept", false, false, EFI_SUCCESS, 1, ""},
      {"handle deleted", true, false, EFI_SUCCESS, 1, ""},
      {"handle deleted, another carries them", true, true, EFI_SUCCESS, 1, ""},
      {"removal refused", false, false, EFI_ACCESS_DENIED, 1,
       "x64-400x300 error shell parameters not removed: Access Denied"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    FreshMachine Fresh;
    Fresh.M.SetModes({{400, 300}}, 0);
    Fresh.M.DeletesChildHandle = C.Deletes;
    Fresh.M.UninstallRefusal = C.Refusal;
    EFI_SHELL_PARAMETERS_PROTOCOL Shells{};
    // Another handle that carries shell parameters, as when a shell is running. Such a handle
    // being there must not make the loader think that the child's own handle still exists.
    EFI_HANDLE Shell = nullptr;
    if (C.OtherCarrier)
      ASSERT_EQ(gBS->InstallProtocolInterface(&Shell, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID,
                                              EFI_NATIVE_INTERFACE, &Shells),
                EFI_SUCCESS);
    squareboot::Boot("x64");
    const auto& Calls = Fresh.F.Calls;
    EXPECT_EQ(std::count(Calls.begin(), Calls.end(), "UninstallProtocolInterface"), C.Uninstalls);
    const std::string Text(Fresh.F.ConOut.Text.begin(), Fresh.F.ConOut.Text.end());
    EXPECT_NE(Text.find("SquareBoot: x64-400x300 exact status 0x0\r\n"), std::string::npos);
    if (C.Error.empty())
      EXPECT_EQ(Text.find(" error "), std::string::npos) << Text;
    else
      EXPECT_NE(Text.find("SquareBoot: " + C.Error + "\r\n"), std::string::npos) << Text;
    const std::string Json = Fresh.M.Stick.Find("\\SquareFill\\results\\001\\results.json")->Data;
    const std::string Message =
        C.Error.empty() ? "null" : "\"shell parameters not removed: Access Denied\"";
    EXPECT_NE(Json.find("\"message\": " + Message + "}"), std::string::npos) << Json;
    // What remains is the child's handle, if its parameters could not be removed, and the other
    // carrier, if the row has one; the bool adds 1 for it.
    EXPECT_EQ(Fresh.M.ChildHandlesThere(), (C.Refusal == EFI_SUCCESS ? 0 : 1) + C.OtherCarrier);
    EXPECT_EQ(Fresh.F.LeakedPoolCount(), 0u);
  }
}

// U-Boot hands its bootargs to the loader as load options: they are never read, whatever they
// claim (a size far past the bytes there would trip the address sanitizer).
TEST_F(Boot, TheFirmwaresLoadOptionsAreIgnored) {
  char Bootargs[] = "root=/dev/sdb3 init=/sbin/init rootwait ro";
  // The first is the real text without its terminator. The second starts at the terminator, so one
  // byte is there and 65,536 are claimed.
  const std::pair<VOID*, UINT32> Options[] = {{Bootargs, sizeof Bootargs - 1},
                                              {Bootargs + sizeof Bootargs - 1, 0x10000}};
  for (auto [Data, Size] : Options) {
    SCOPED_TRACE(Size);
    FreshMachine Fresh;
    Fresh.M.SetModes({{400, 300}}, 0);
    Fresh.M.LoaderImage().LoadOptions = Data;
    Fresh.M.LoaderImage().LoadOptionsSize = Size;
    squareboot::Boot("x64");
    // The child gets its own name and nothing else, so the firmware's text was not passed on to it
    // either.
    EXPECT_EQ(Fresh.M.ChildArguments,
              (std::vector<std::vector<std::u16string>>{{u"SquareFill.efi"}}));
    EXPECT_NE(Fresh.M.Stick.Find("\\SquareFill\\results\\001\\results.json")
                  ->Data.find("\"verdict\": \"exact\""),
              std::string::npos);
  }
}

// Without memory for its own state it says so, if it can, and that the run is over, which needs no
// memory; then it shuts down.
TEST_F(Boot, WithoutMemoryTheLastLineStillEndsTheRun) {
  // The largest request that still succeeds. With 4096 the loader's state does not fit but
  // printing an error does; with 0 every request for memory fails, and the last line has to come
  // without any.
  const std::pair<UINTN, std::vector<std::string>> Cases[] = {
      {4096, {"x64-none error no memory", kOver}}, {0, {kOver}}};
  for (const auto& [Largest, Expected] : Cases) {
    SCOPED_TRACE(Largest);
    FreshMachine Fresh;
    Fresh.F.PoolFails = [Largest = Largest](UINTN Size) { return Size > Largest; };
    // Starts from an empty console so that the list below holds the loader's lines alone.
    Fresh.F.ConOut.Text.clear();
    squareboot::Boot("x64");
    std::vector<std::string> Lines;
    std::string Line;
    for (char16_t C : Fresh.F.ConOut.Text)
      if (C == u'\n') {
        // Unlike Lines this keeps a line without the prefix too, so anything else printed would
        // show up in the comparison.
        Lines.push_back(Line.substr(Line.rfind("SquareBoot: ", 0) == 0 ? 12 : 0));
        Line.clear();
      } else if (C != u'\r') {
        Line += static_cast<char>(C);
      }
    EXPECT_EQ(Lines, Expected);
    EXPECT_EQ(Fresh.M.Resets, std::vector<EFI_RESET_TYPE>{EfiResetShutdown});
    EXPECT_TRUE(Fresh.M.Loads.empty());
  }
}

// The fault sweep: a whole boot once for every firmware call it makes failing, once or from there
// on, with each status of a table. Every boot must end without a sanitizer report (one aborts the
// test program), with every pool freed, every file and event closed and every child handle gone
// (those the firmware refused to free, close or remove excepted), the start mode set again unless
// a SetMode was refused, and the shutdown its last call.
struct SweepScenario {
  const char* Name;
  // Called again on a new machine for every boot of the sweep. It has to set up the same state
  // each time, since the number of a call is carried over from the first boot to all the others.
  std::function<void(fake::Firmware&, fake::Machine&)> Arrange;
  // The first call swept: before it, the boot makes the calls of the first scenario, which sweeps
  // them (a fault there from then on also fails the load the refusal would have answered).
  const char* From = nullptr;
};
// Prints a scenario by its name in GoogleTest's messages.
void PrintTo(const SweepScenario& S, std::ostream* Out) {
  *Out << S.Name;
}

// Two modes too small for a square, where SquareFill paints nothing, so that the pixels cost
// nothing beside the calls; a console of 2x1 cells fits both. The boot starts in the larger.
void SmallMachine(fake::Firmware& F, fake::Machine& M, const std::string& Settings) {
  // The console's 2x1 cells of 8x19 pixels take 16x19, which is the whole of the smaller mode.
  M.SetModes({{16, 19}, {24, 20}}, 1);
  M.Child = [](EFI_HANDLE) { return EFI_STATUS{0}; };
  F.ConOut.Columns = 2;
  F.ConOut.Rows = 1;
  M.Stick.AddFile("\\SquareFill\\settings.txt", Settings);
  // An empty folder 004 makes this boot write into 005, the folder that ResultsProblems looks at;
  // it also gives the numbering something to read.
  M.Stick.AddDirectory("\\SquareFill\\results\\004");
  M.SignalsPerStart = 2;
}

// What the stick holds after a boot: results.json whole or absent, every screen it names there
// and whole, and no temporary file left unless the firmware refused to delete it.
std::vector<std::string> ResultsProblems(const fake::Firmware& F, const fake::Machine& M) {
  std::vector<std::string> Found;
  const std::string Folder = "\\squarefill\\results\\005";
  // One refused deletion anywhere in the boot excuses a leftover temporary file, as the log of
  // calls does not say which file it was for.
  bool DeleteRefused = false;
  for (size_t I = 0; I < F.Calls.size(); ++I)
    DeleteRefused = DeleteRefused || (F.Calls[I] == "File.Delete" && EFI_ERROR(F.Returns[I]));
  for (const std::string& Path : M.Stick.List(Folder)) {
    const std::string& Name = M.Stick.Names.at(Path);
    if (Name.size() > 4 && Name.compare(Name.size() - 4, 4, ".tmp") == 0 && !DeleteRefused)
      Found.push_back(Name + " left behind");
  }
  // No results.json is no problem by itself, as the injected fault may have hit its writing; what
  // must not happen is half a file under the final name.
  const fake::Node* Json = M.Stick.Find(Folder + "\\results.json");
  if (Json == nullptr)
    return Found;
  const std::string& Text = Json->Data;
  // The closing brace shows that the end was written; the section looked for stands late in the
  // file.
  if (Text.size() < 2 || Text.compare(Text.size() - 2, 2, "}\n") != 0 ||
      Text.find("\"squareboot\": ") == std::string::npos)
    Found.push_back("results.json is not whole");
  // The pattern ends with the opening quote, so a run with "screen": null is not found and not
  // checked.
  for (size_t At = Text.find("\"screen\": \""); At != std::string::npos;
       At = Text.find("\"screen\": \"", At + 1)) {
    // 11 is the length of the pattern, which brings From to the first letter of the file's name.
    const size_t From = At + 11;
    const std::string Screen = Text.substr(From, Text.find('"', From) - From);
    const fake::Node* Bmp = M.Stick.Find(Folder + "\\" + Screen);
    uint32_t Width = 0, Height = 0;
    if (Bmp == nullptr || BmpPixels(Bmp->Data, Width, Height).empty())
      Found.push_back("results.json names " + Screen + ", which is not a whole BMP there");
  }
  return Found;
}

// Everything that must hold after a boot, whichever call failed. It returns texts instead of
// failing at once, so the sweep can say which fault led to which problems.
std::vector<std::string> BootProblems(const fake::Firmware& F, const fake::Machine& M,
                                      EFI_STATUS Status) {
  std::vector<std::string> Found;
  // The first pool request is the one for the loader's own state. If that fails, Boot returns
  // EFI_OUT_OF_RESOURCES; any other fault is told in the results and the console, and Boot returns
  // success.
  const bool FirstPoolFailed =
      std::find(F.Calls.begin(), F.Calls.end(), "AllocatePool") != F.Calls.end() &&
      EFI_ERROR(
          F.Returns[std::find(F.Calls.begin(), F.Calls.end(), "AllocatePool") - F.Calls.begin()]);
  if (Status != (FirstPoolFailed ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS))
    Found.push_back("status " + rules::Hex(Status));
  for (const std::string& Fault : F.Faults)
    Found.push_back("fake noticed: " + Fault);
  if (F.LeakedPoolCount() != 0)
    Found.push_back(std::to_string(F.LeakedPoolCount()) + " pool buffer(s) never freed");
  if (M.OpenFiles() != 0)
    Found.push_back(std::to_string(M.OpenFiles()) + " file(s) never closed");
  if (M.LiveEvents() != 0)
    Found.push_back(std::to_string(M.LiveEvents()) + " event(s) never closed");
  if (M.LiveChildHandles() != 0)
    Found.push_back(std::to_string(M.LiveChildHandles()) + " child handle(s) left");
  if (M.Disk.Opens != 0)
    Found.push_back("the machine's own disk was opened");
  for (const std::string& Problem : ResultsProblems(F, M))
    Found.push_back(Problem);
  // A refused SetMode may be the very one that would have brought the start mode back, so the
  // final mode is then not judged.
  bool Refused = false;
  for (size_t I = 0; I < F.Calls.size(); ++I)
    Refused = Refused || (F.Calls[I] == "SetMode" && EFI_ERROR(F.Returns[I]));
  // SmallMachine starts every scenario in mode 1.
  if (!Refused && F.GraphicsMode.Mode != 1)
    Found.push_back("left in mode " + std::to_string(F.GraphicsMode.Mode));
  // Even with every call failing the loader has to reach the shutdown, once, and do nothing after
  // it.
  if (F.Calls.empty() || F.Calls.back() != "ResetSystem" ||
      M.Resets != std::vector<EFI_RESET_TYPE>{EfiResetShutdown})
    Found.push_back("the last call is " + (F.Calls.empty() ? "none" : F.Calls.back()) +
                    ", not the one shutdown");
  return Found;
}

// With modes=all, once the modes are asked for, every one of them is a run (a verdict or the reason
// there is none): a mode is never left out unsaid. The summary's count, when it was printed.
std::vector<std::string> ModeProblems(const fake::Firmware& F, const fake::Machine& M) {
  const std::string Text(F.ConOut.Text.begin(), F.ConOut.Text.end());
  const size_t Done = Text.find("SquareBoot: done x64, ");
  // The machine's description asks for every mode once at the start; the runs ask again.
  const bool Asked = std::count(F.Calls.begin(), F.Calls.end(), "QueryMode") >
                     static_cast<std::ptrdiff_t>(F.GraphicsMode.MaxMode);
  if (!M.Stick.Find("\\SquareFill\\settings.txt")->Data.starts_with("modes=all") || !Asked ||
      Done == std::string::npos)
    return {};
  // 22 is the length of "SquareBoot: done x64, ", so the count is the text from there to the next
  // space: "2" out of "2 runs".
  const std::string Count = Text.substr(Done + 22, Text.find(' ', Done + 22) - Done - 22);
  if (Count == "2")
    return {};
  return {"the summary counts " + Count + " runs of the 2 modes"};
}

class BootSweep : public ::testing::TestWithParam<SweepScenario> {};

// First a boot without a fault, which must be clean and gives the number of calls; then a fresh
// boot for each fault. The numbers of the calls come from that first boot, so calls that happen
// only on the way out of a failure are reached by the faults that last from a call on.
TEST_P(BootSweep, EveryCallFailingOnceOrFromThereOn) {
  const SweepScenario& S = GetParam();
  // Calls are numbered from 1, as the injection counts them, while the log's index starts at 0.
  size_t CallCount, First = 1;
  {
    FreshMachine Fresh;
    S.Arrange(Fresh.F, Fresh.M);
    const EFI_STATUS Status = squareboot::Boot("x64");
    // An ASSERT, since a sweep over a scenario that is already broken would report the same
    // problem for every fault.
    ASSERT_EQ(BootProblems(Fresh.F, Fresh.M, Status), std::vector<std::string>{});
    ASSERT_TRUE(Fresh.M.Stick.Has("\\SquareFill\\results\\005\\results.json"));
    CallCount = Fresh.F.Calls.size();
    if (S.From != nullptr)
      First =
          std::find(Fresh.F.Calls.begin(), Fresh.F.Calls.end(), S.From) - Fresh.F.Calls.begin() + 1;
    // If From is not among the calls, First is one past the last and the test stops here instead
    // of sweeping nothing and passing.
    ASSERT_LE(First, CallCount);
  }
  // Once: each status with a meaning of its own to the loader (no settings file, a refused image,
  // an entry larger than its buffer), an error and a warning in place of success. From there on:
  // an error, and from the first call a warning for every call.
  struct Fault {
    size_t Call;
    bool FromThereOn;
    EFI_STATUS Status;
  };
  // Starts with the one boot in which every call returns a warning. The loop adds six for each
  // call, so 100 calls make 601 boots.
  std::vector<Fault> Faults{{1, true, EFI_WARN_STALE_DATA}};
  for (size_t N = First; N <= CallCount; ++N) {
    for (EFI_STATUS Once : {EFI_DEVICE_ERROR, EFI_NOT_FOUND, EFI_ACCESS_DENIED,
                            EFI_BUFFER_TOO_SMALL, EFI_WARN_STALE_DATA})
      Faults.push_back({N, false, Once});
    Faults.push_back({N, true, EFI_DEVICE_ERROR});
  }
  int Runs = 0, Failed = 0;
  for (const Fault& Each : Faults) {
    FreshMachine Fresh;
    S.Arrange(Fresh.F, Fresh.M);
    Fresh.F.Inject = {Each.Call, Each.FromThereOn, Each.Status};
    const EFI_STATUS Status = squareboot::Boot("x64");
    ++Runs;
    auto Problems = BootProblems(Fresh.F, Fresh.M, Status);
    for (const std::string& Problem : ModeProblems(Fresh.F, Fresh.M))
      Problems.push_back(Problem);
    // Failed goes up only for a boot with problems, because || skips its right side when the list
    // is empty. All of them are counted, and the first ten are reported.
    if (Problems.empty() || ++Failed > 10) // the first few in full; the count says the rest
      continue;
    const size_t N = Each.Call;
    // A boot may end before it reaches the call that was to fail, and the log then has no name for
    // it.
    std::string Text = "call " + std::to_string(N) + (Each.FromThereOn ? " on" : " once") +
                       " fails with " + rules::Hex(Each.Status) + " (" +
                       (N <= Fresh.F.Calls.size() ? Fresh.F.Calls[N - 1] : "?") + "):";
    for (const std::string& P : Problems)
      Text += "\n  " + P;
    ADD_FAILURE() << Text;
  }
  ::testing::Test::RecordProperty("runs", Runs);
  ::testing::Test::RecordProperty("failed", Failed);
  // Prints the range of calls and the number of boots even when all is well, so a sweep that has
  // shrunk can be noticed in the log.
  std::printf("boot fault sweep %s: calls %zu to %zu, %d runs, %d failed\n", S.Name, First,
              CallCount, Runs, Failed);
  EXPECT_EQ(Failed, 0) << "of " << Runs << " runs";
}

// Four paths through the loader: all modes with a key ending the wait, a driver with a picture and
// SquareConform, a refusal at start, and a refusal at load with a handle to unload. The first two
// are swept from their first call, the others from LoadImage on.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, BootSweep,
    ::testing::Values(SweepScenario{"AllModesAndAKey",
                                    [](fake::Firmware& F, fake::Machine& M) {
                                      SmallMachine(F, M, "modes=all\nwait=1\n");
                                      // Index 1 is the key, so the wait's end, the reading of the
                                      // key and the closing of the timer are swept too.
                                      M.WaitIndex = 1;
                                    }},
                      SweepScenario{"DriverPictureAndConformance",
                                    [](fake::Firmware& F, fake::Machine& M) {
                                      SmallMachine(F, M, "wait=0\nconform=yes\ndriver=Gop.efi\n");
                                      M.Stick.AddFile("\\SquareFill\\x64\\Gop.efi", "MZ");
                                      M.Stick.AddFile(kConform, "MZ");
                                      M.Drivers = {"\\SquareFill\\x64\\Gop.efi"};
                                    }},
                      SweepScenario{"RefusedAtStart",
                                    [](fake::Firmware& F, fake::Machine& M) {
                                      SmallMachine(F, M, "modes=current\nwait=0\n");
                                      M.StartRefusal = EFI_SECURITY_VIOLATION;
                                    },
                                    "LoadImage"},
                      SweepScenario{"RefusedAtLoadWithAHandle",
                                    [](fake::Firmware& F, fake::Machine& M) {
                                      SmallMachine(F, M, "modes=16x19\nwait=0\n");
                                      // The settings above ask for 16x19, mode 0, while the boot
                                      // starts in mode 1, so this scenario also goes through
                                      // setting a mode and returning from it after a refusal.
                                      M.Refusal = EFI_SECURITY_VIOLATION;
                                      M.RefusalHandle = true;
                                    },
                                    "LoadImage"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace

// SquareCheck.efi as the shell starts it, against the fake firmware and the fake shell's files:
// its line, its status at the target's width, and the file it saves or leaves alone.
#include "fake_firmware.h"
#include "fake_shell.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Each rejected argument list must end its line with exactly this text, line break included, so a
// change to the program's usage wording has to be made here too.
const std::u16string kUsage = u"; usage: SquareCheck.efi [-s FILE]\r\n";
// The clause for a cursor left at column 0, row 0, where it stands unless a test moves it. It has
// no line break, because a save result may still follow it on the same line.
const std::u16string kCell = u"; cursor cell at column 0, row 0 allowed";

// For failure messages: GoogleTest prints no UTF-16 strings.
std::string Narrow(const std::u16string& Text) {
  // Each UTF-16 unit is cut to one char, which keeps ASCII text readable and garbles anything
  // else. That is enough for failure messages, and no check depends on the result.
  return {Text.begin(), Text.end()};
}

// Each test starts from an 800x600 screen that already shows the reference picture, spoils the
// screen, the firmware or the files as it needs, and then calls Run. The console text, the
// recorded Blts and the files live in F and Files and carry over from one Run to the next, so a
// test that runs the image twice clears what it compares.
class SquareCheck : public ::testing::Test {
protected:
  void SetUp() override {
    F.SetGraphicsMode(800, 600);
    // The picture goes in after the mode is set, because setting a mode leaves the screen black.
    // The other order would start every test from a wrong screen.
    F.FrameBuffer = reference::Picture(800, 600);
  }
  // Starts the image once with the given arguments and returns its status. The checks for leaked
  // pool, open protocols, open file handles and misuse of the firmware sit here, so they cover
  // error paths as well as successful runs. They are EXPECTs because an ASSERT cannot be used in a
  // function that returns a value.
  EFI_STATUS Run(std::vector<std::u16string> Arguments) {
    // The program's own name is argument 0, as a shell passes it. Tests therefore list only what
    // follows the name, and Run({}) means a command line without arguments.
    Arguments.insert(Arguments.begin(), u"SquareCheck.efi");
    F.InstallShellParameters(Arguments);
    const EFI_STATUS Status = F.StartImage();
    EXPECT_EQ(F.LeakedPoolCount(), 0u);
    EXPECT_EQ(F.OpenProtocolCount(), 0);
    EXPECT_EQ(Files.OpenHandles(), 0u);
    EXPECT_EQ(F.Faults, std::vector<std::string>{});
    return Status;
  }
  // Turns one pixel white. The row length of 800 is fixed, so this fits only the mode set in
  // SetUp, and X and Y must be on the screen: (250, 250) is element 250 * 800 + 250 = 200250.
  void Scribble(UINT32 X, UINT32 Y) { F.FrameBuffer[Y * 800 + X] = 0xFFFFFF; }
  // Counts the Blts that read from the screen. Compared with F.Blts.size() it shows that nothing
  // was drawn, and with little pool it gives the number of bands.
  size_t ReadBlts() const {
    size_t N = 0;
    for (const fake::BltCall& B : F.Blts)
      N += B.Operation == EfiBltVideoToBltBuffer;
    return N;
  }
  // The BMP of the fake's screen, by its own encoding: bottom row first.
  std::vector<uint8_t> Bmp() const {
    // A row takes 800 * 3 = 2400 bytes, already a multiple of four, so no padding is needed. The
    // file comes to 54 + 2400 * 600 = 1,440,054 bytes, the size to hold against the space limits
    // in the write tests. All these numbers are fixed for 800x600.
    std::vector<uint8_t> B(54 + 2400 * 600, 0);
    const uint8_t Header[] = {'B',  'M', 0x36, 0xF9, 0x15, 0, 0,    0,    0, 0, 54,   0,
                              0,    0,   40,   0,    0,    0, 0x20, 3,    0, 0, 0x58, 2,
                              0,    0,   1,    0,    24,   0, 0,    0,    0, 0, 0,    0xF9,
                              0x15, 0,   0x13, 0x0B, 0,    0, 0x13, 0x0B, 0, 0};
    std::copy(std::begin(Header), std::end(Header), B.begin());
    // Screen row 0 lands in the last file row, at 54 + 599 * 2400 = 1,437,654, and row 599
    // directly after the header. The three low bytes of a pixel are stored lowest first, and the
    // fourth is dropped.
    for (UINT32 Y = 0; Y < 600; ++Y)
      for (UINT32 X = 0; X < 800; ++X)
        for (int C = 0; C < 3; ++C)
          B[54 + (599 - Y) * 2400 + X * 3 + C] = static_cast<uint8_t>(F.Pixel(X, Y) >> (8 * C));
    return B;
  }

  // F must stay declared before Files: members are built in this order, and Files is built on F.
  fake::Firmware F;
  fake::Shell Files{F};
};

TEST_F(SquareCheck, ExactScreenSaysSoAndReturnsSuccess) {
  EXPECT_EQ(Run({}), EFI_SUCCESS);
  EXPECT_EQ(F.ConOut.Text, u"SquareCheck: 800x600 exact, 100 squares" + kCell + u"\r\n");
  // Every Blt was a read, so the check did not change the screen it judges.
  EXPECT_EQ(ReadBlts(), F.Blts.size());
  // Without -s the shell's file functions are not called at all, not even to look for a file.
  EXPECT_TRUE(Files.Calls.empty());
}

// A 5-6-5 display: the bits it shows are judged, and the line says at what precision.
TEST_F(SquareCheck, AFiveSixFiveScreenIsExactAtItsPrecisionAndSaysSo) {
  F.GraphicsInfo.PixelFormat = PixelBitMask;
  // The masks have five, six and five bits set, which is where the 5-6-5 in the expected line
  // comes from.
  F.GraphicsInfo.PixelInformation = {0xF800, 0x07E0, 0x001F, 0};
  EXPECT_EQ(Run({}), EFI_SUCCESS);
  EXPECT_EQ(F.ConOut.Text,
            u"SquareCheck: 800x600 exact, 100 squares, judged at 5-6-5 bits" + kCell + u"\r\n");
}

// The status of a wrong picture is EFI_CRC_ERROR at the target's width (0x800000000000001B on
// the 64-bit ones), so that %lasterror% is not 0x0.
TEST_F(SquareCheck, WrongScreenSaysWhereAndReturnsTheWrongPictureStatus) {
  // Both pixels count as wrong, but the line must name (250, 250) in square 0, although (0, 0)
  // comes earlier in row order. A report that simply gave the first wrong pixel from the top would
  // fail here.
  Scribble(250, 250);
  Scribble(0, 0);
  EXPECT_EQ(Run({}), EFI_CRC_ERROR);
  // Pins the code behind the name: 27 is 0x1B, with the error bit set at the target's width.
  EXPECT_EQ(EFI_CRC_ERROR, EFIERR(27));
  EXPECT_EQ(F.ConOut.Text, u"SquareCheck: 800x600 wrong, 2 wrong pixels, first square 0 at (250, "
                           u"250) shows 255 255 255, expected 241 217 167" +
                               kCell + u"\r\n");
}

TEST_F(SquareCheck, ABlackScreenAsAfterClsIsWrong) {
  // Setting the mode again replaces the picture from SetUp with a black screen.
  F.SetGraphicsMode(800, 600);
  EXPECT_EQ(Run({}), EFI_CRC_ERROR);
  EXPECT_NE(F.ConOut.Text.find(u"wrong, "), std::u16string::npos);
}

// The cell where the console's cursor stands (the fake's 80x25 console centred on 800x600) may
// differ; where the cell cannot be found, nothing may, and the line says why.
TEST_F(SquareCheck, AllowsOnlyTheCursorCellAndSaysWhichOrWhyNone) {
  F.ConOut.Mode.CursorColumn = 2;
  F.ConOut.Mode.CursorRow = 1;
  // A cell is 8 by 19 pixels, so the console covers 640x475 and starts at ((800 - 640) / 2, (600 -
  // 475) / 2) = (80, 62), rounded down. Column 2, row 1 is then x 96 to 103 and y 81 to 99. The
  // loops whiten exactly that cell, 8 * 19 = 152 pixels, so an allowance one pixel too small or
  // misplaced would report wrong pixels.
  for (UINT32 Y = 62 + 19; Y < 62 + 38; ++Y)
    for (UINT32 X = 80 + 16; X < 80 + 24; ++X)
      Scribble(X, Y);
  EXPECT_EQ(Run({}), EFI_SUCCESS);
  EXPECT_EQ(F.ConOut.Text, u"SquareCheck: 800x600 exact, 100 squares; cursor cell at column 2, "
                           u"row 1 allowed\r\n");

  F.ConOut.Text.clear();
  // 200 columns of 8 pixels need 1600, more than the 800 there are, so no cell can be worked out.
  // The white pixels from the first run are still there, and all 152 now count as wrong.
  F.ConOut.Columns = 200;
  EXPECT_EQ(Run({}), EFI_CRC_ERROR);
  EXPECT_NE(F.ConOut.Text.find(u" 152 wrong pixels,"), std::u16string::npos)
      << Narrow(F.ConOut.Text);
  EXPECT_NE(
      F.ConOut.Text.find(u"; no cursor cell allowed: the console is larger than the screen\r\n"),
      std::u16string::npos)
      << Narrow(F.ConOut.Text);
}

// Bad input: one line, EFI_INVALID_PARAMETER, nothing read and nothing written.
struct BadCase {
  // Becomes part of the test's name, so it may hold only letters and digits and must be unique
  // within its list.
  const char* Name;
  std::vector<std::u16string> Arguments;
  // Only the middle of the line: the test adds the program's prefix before it and kUsage after it.
  std::u16string Line;
};
// GoogleTest finds this by the argument's type and prints the case's name instead of its raw
// bytes. It has to stay in the same namespace as the type.
void PrintTo(const BadCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class SquareCheckBadInput : public SquareCheck, public ::testing::WithParamInterface<BadCase> {};

TEST_P(SquareCheckBadInput, OneLineAndNothingDone) {
  const BadCase& C = GetParam();
  EXPECT_EQ(Run(C.Arguments), EFI_INVALID_PARAMETER);
  EXPECT_EQ(F.ConOut.Text, u"SquareCheck: error, " + C.Line + kUsage);
  // Not even a read of the screen: the arguments are judged before the graphics output is used.
  EXPECT_TRUE(F.Blts.empty());
  EXPECT_TRUE(Files.Calls.empty());
}

// UnknownOptionAfterS and STwice begin with a valid -s a.bmp, so they show that the whole line is
// parsed before a file is touched. SAFolder is recognised by its closing backslash alone, since
// the test allows no call to the shell.
INSTANTIATE_TEST_SUITE_P(
    Cases, SquareCheckBadInput,
    ::testing::Values(
        BadCase{"UnknownOption", {u"-x"}, u"unknown option -x"},
        BadCase{"UnknownOptionAfterS", {u"-s", u"a.bmp", u"--help"}, u"unknown option --help"},
        BadCase{"SWithoutFile", {u"-s"}, u"-s needs a file name"},
        BadCase{"SWithEmptyFile", {u"-s", u""}, u"-s needs a file name"},
        BadCase{"STwice", {u"-s", u"a.bmp", u"-s", u"b.bmp"}, u"-s given twice"},
        BadCase{"SAFolder", {u"-s", u"fs0:\\"}, u"-s fs0:\\ names a folder, not a file"},
        BadCase{"Argument", {u"screen.bmp"}, u"unexpected argument \"screen.bmp\""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Faults: one line and an error status; with -s nothing is written.
struct FaultCase {
  const char* Name;
  std::function<void(fake::Firmware&)> Arrange;
  // What the program returns, which is not always what the firmware gave: see LaterReadFails.
  EFI_STATUS Status;
  std::u16string Line;
};
void PrintTo(const FaultCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class SquareCheckFault : public SquareCheck, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SquareCheckFault, OneLineAnErrorStatusAndNoFile) {
  const FaultCase& C = GetParam();
  // Arranged once for both passes, so the fault is the same with and without -s, and only the
  // ending of the line may differ.
  C.Arrange(F);
  for (bool Save : {false, true}) {
    SCOPED_TRACE(Save ? "with -s" : "without -s");
    F.ConOut.Text.clear();
    EXPECT_EQ(Run(Save ? std::vector<std::u16string>{u"-s", u"fs0:\\shot.bmp"}
                       : std::vector<std::u16string>{}),
              C.Status);
    EXPECT_EQ(F.ConOut.Text,
              u"SquareCheck: " + C.Line + (Save ? u"; nothing saved" : u"") + u"\r\n");
    // Covers the temporary file as well as the one asked for: neither may remain.
    EXPECT_TRUE(Files.Files.empty());
  }
}

// The screen is read in bands from the bottom up, the order in which a BMP stores its rows. With
// every read failing, the row named is therefore 273, where the first band starts, and not 0.
// NoRowFitsInPool refuses requests of 1024 bytes or more: one row of 800 pixels at four bytes
// needs 3200, while smaller requests still succeed.
INSTANTIATE_TEST_SUITE_P(
    Cases, SquareCheckFault,
    ::testing::Values(
        FaultCase{"ReadFails", [](fake::Firmware& F) { F.BltStatus = EFI_DEVICE_ERROR; },
                  EFI_DEVICE_ERROR,
                  u"800x600 error, reading the screen back failed at row 273: Device Error"},
        FaultCase{"LaterReadFails",
                  [](fake::Firmware& F) {
                    F.BltStatusOf = [](const fake::BltCall& B) {
                      // Only the band that starts at row 0 fails, after the lower one was read.
                      // The line keeps the firmware's own reason, No Media, while the program
                      // returns EFI_DEVICE_ERROR.
                      return B.SourceY == 0 ? EFI_NO_MEDIA : EFI_SUCCESS;
                    };
                  },
                  EFI_DEVICE_ERROR,
                  u"800x600 error, reading the screen back failed at row 0: No Media"},
        FaultCase{"NoRowFitsInPool",
                  [](fake::Firmware& F) { F.PoolFails = [](UINTN Size) { return Size >= 1024; }; },
                  EFI_OUT_OF_RESOURCES,
                  u"800x600 error, not enough memory for one row of the screen: Out of "
                  u"Resources"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A plain TEST, because the fixture's SetUp would give every case a working graphics output.
// NoDevice needs a firmware on which no mode was ever set.
TEST(SquareCheckWithoutGraphics, OneLineNotFoundAndNothingElse) {
  struct Case {
    const char* Name;
    std::function<void(fake::Firmware&)> Arrange;
    std::u16string Why;
  };
  const Case Cases[] = {
      {"NoDevice", [](fake::Firmware&) {}, u"Not Found"},
      {"NullInterface",
       [](fake::Firmware& F) {
         F.SetGraphicsMode(800, 600);
         F.LocateReturnsNullInterface = true;
       },
       u"Not Found"},
      {"NoMode",
       [](fake::Firmware& F) {
         F.SetGraphicsMode(800, 600);
         F.Graphics.Mode = nullptr;
       },
       u"Not Found"},
      {"NoModeInformation",
       [](fake::Firmware& F) {
         F.SetGraphicsMode(800, 600);
         F.GraphicsMode.Info = nullptr;
       },
       u"Not Found"},
      {"LookupFails",
       [](fake::Firmware& F) {
         F.SetGraphicsMode(800, 600);
         // Whatever the lookup returned, the program's status is EFI_NOT_FOUND. The firmware's own
         // reason appears only in the text.
         F.LocateProtocolStatus = EFI_DEVICE_ERROR;
       },
       u"Device Error"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // A new firmware for each case, since a fault arranged for one would otherwise still be there
    // in the next.
    fake::Firmware F;
    fake::Shell Files(F);
    C.Arrange(F);
    // With -s given, the empty Files.Calls below shows that the graphics output is looked up
    // before any file is touched.
    F.InstallShellParameters({u"SquareCheck.efi", u"-s", u"shot.bmp"});
    EXPECT_EQ(F.StartImage(), EFI_NOT_FOUND);
    EXPECT_EQ(F.ConOut.Text, u"SquareCheck: error, no graphics output (" + C.Why + u")\r\n");
    EXPECT_TRUE(F.Blts.empty());
    EXPECT_TRUE(Files.Calls.empty());
    EXPECT_EQ(F.LeakedPoolCount(), 0u);
  }
}

TEST_F(SquareCheck, SavesTheScreenAsReadAsABmp) {
  // A wrong screen is still saved, with the wrong pixel in it. A save that works does not hide the
  // verdict: the status remains EFI_CRC_ERROR.
  Scribble(250, 250);
  EXPECT_EQ(Run({u"-s", u"fs1:\\shot.bmp"}), EFI_CRC_ERROR);
  EXPECT_NE(F.ConOut.Text.find(u"wrong, 1 wrong pixel, "), std::u16string::npos);
  EXPECT_NE(F.ConOut.Text.find(kCell + u"; saved fs1:\\shot.bmp\r\n"), std::u16string::npos)
      << Narrow(F.ConOut.Text);
  ASSERT_EQ(Files.Files.size(), 1u);
  EXPECT_TRUE(Files.Files[u"fs1:\\shot.bmp"] == Bmp());
}

// A relative path is the shell's to resolve: it is handed on as given. An existing file is
// replaced, and a temporary file an earlier run left is not appended to.
TEST_F(SquareCheck, ReplacesAnExistingFileAndAStaleTemporaryOne) {
  // Both old files are larger than the 1,440,054 bytes of the new one. Writing over either without
  // emptying it first would leave a tail of old bytes, and the comparison with Bmp() would fail.
  Files.Files[u"shot.bmp"] = std::vector<uint8_t>(10'000'000, 7);
  Files.Files[u"shot.bmp.part"] = std::vector<uint8_t>(9'000'000, 9);
  EXPECT_EQ(Run({u"-s", u"shot.bmp"}), EFI_SUCCESS);
  EXPECT_EQ(F.ConOut.Text,
            u"SquareCheck: 800x600 exact, 100 squares" + kCell + u"; saved shot.bmp\r\n");
  ASSERT_EQ(Files.Files.size(), 1u);
  EXPECT_TRUE(Files.Files[u"shot.bmp"] == Bmp());
}

// A write that fails: the status says so, the line names the file and the step, no partial file
// is left, and a file that was there stays as it was (unless the file system cannot rename: the
// old file then goes before the new one is written in its place).
struct WriteCase {
  const char* Name;
  std::function<void(fake::Shell&)> Arrange;
  EFI_STATUS Status;
  std::u16string Why;
};
void PrintTo(const WriteCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class SquareCheckWrite : public SquareCheck, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SquareCheckWrite, FailsWithoutLeavingAPartialFile) {
  const WriteCase& C = GetParam();
  const std::vector<uint8_t> Old(1000, 7);
  Files.Folders.insert(u"fs0:\\shots\\");
  Files.Files[u"fs0:\\shots\\shot.bmp"] = Old;
  C.Arrange(Files);
  EXPECT_EQ(Run({u"-s", u"fs0:\\shots\\shot.bmp"}), C.Status);
  EXPECT_EQ(F.ConOut.Text, u"SquareCheck: 800x600 exact, 100 squares" + kCell +
                               u"; cannot save fs0:\\shots\\shot.bmp " + C.Why +
                               u"; nothing written\r\n");
  EXPECT_EQ(Files.Files.count(u"fs0:\\shots\\shot.bmp.part"), 0u);
  const bool InPlace =
      Files.SetInfoStatus == EFI_ACCESS_DENIED || Files.SetInfoStatus == EFI_UNSUPPORTED;
  if (!Files.Folders.empty() && !InPlace)
    EXPECT_TRUE(Files.Files.count(u"fs0:\\shots\\shot.bmp") &&
                Files.Files[u"fs0:\\shots\\shot.bmp"] == Old);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SquareCheckWrite,
    ::testing::Values(
        WriteCase{"VolumeFullPartWay", [](fake::Shell& S) { S.SpaceLeft = 500'000; },
                  EFI_VOLUME_FULL, u"(write): Volume Full"},
        // A short write that claims success is continued; one that writes nothing is a full disk.
        WriteCase{"ShortWritesPartWay",
                  [](fake::Shell& S) {
                    S.SpaceLeft = 500'000;
                    S.FullStatus = EFI_SUCCESS;
                  },
                  EFI_VOLUME_FULL, u"(write): Volume Full"},
        WriteCase{"WriteProtected", [](fake::Shell& S) { S.CreateStatus = EFI_WRITE_PROTECTED; },
                  EFI_WRITE_PROTECTED, u"(create): Write Protected"},
        WriteCase{"NoSuchFolder",
                  [](fake::Shell& S) {
                    S.Folders.clear();
                    S.Files.clear();
                  },
                  EFI_NOT_FOUND, u"(create): Not Found"},
        WriteCase{"FlushFails", [](fake::Shell& S) { S.FlushStatus = EFI_DEVICE_ERROR; },
                  EFI_DEVICE_ERROR, u"(flush): Device Error"},
        WriteCase{"OldFileReadOnly",
                  [](fake::Shell& S) { S.ReadOnly.insert(u"fs0:\\shots\\shot.bmp"); },
                  EFI_ACCESS_DENIED, u"(old file): Access Denied"},
        WriteCase{"RenameFails", [](fake::Shell& S) { S.SetInfoStatus = EFI_DEVICE_ERROR; },
                  EFI_DEVICE_ERROR, u"(rename): Device Error"},
        WriteCase{"StaleTemporaryIsAFolder",
                  [](fake::Shell& S) { S.Folders.insert(u"fs0:\\shots\\shot.bmp.part"); },
                  EFI_ACCESS_DENIED, u"(old temporary file): Access Denied"},
        // Where the file cannot be renamed it is written in place: only its size can tell that
        // bytes were lost.
        WriteCase{"LostBytesInPlace",
                  [](fake::Shell& S) {
                    S.SetInfoStatus = EFI_ACCESS_DENIED;
                    S.LosesHalf = true;
                  },
                  EFI_VOLUME_FULL, u"(size check): Volume Full"},
        WriteCase{"FullInPlace",
                  [](fake::Shell& S) {
                    S.SetInfoStatus = EFI_UNSUPPORTED;
                    S.SpaceLeft = 1'000'000;
                  },
                  EFI_VOLUME_FULL, u"(write): Volume Full"},
        // A status that would read as a wrong picture is reported as a device error.
        WriteCase{"WriteSaysCrcError",
                  [](fake::Shell& S) {
                    S.SpaceLeft = 0;
                    S.FullStatus = EFI_CRC_ERROR;
                  },
                  EFI_DEVICE_ERROR, u"(write): CRC Error"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// As on U-Boot, whose file system refuses a new name: the file is written again under its own
// name, replacing the one there, and the line says how.
TEST_F(SquareCheck, WhereTheFileCannotBeRenamedItIsWrittenInPlace) {
  for (EFI_STATUS Refusal : {EFI_ACCESS_DENIED, EFI_UNSUPPORTED}) {
    SCOPED_TRACE(Refusal);
    Files.Files.clear();
    Files.Files[u"fs0:\\shot.bmp"] = std::vector<uint8_t>(10'000'000, 7);
    Files.SetInfoStatus = Refusal;
    F.ConOut.Text.clear();
    EXPECT_EQ(Run({u"-s", u"fs0:\\shot.bmp"}), EFI_SUCCESS);
    EXPECT_EQ(F.ConOut.Text, u"SquareCheck: 800x600 exact, 100 squares" + kCell +
                                 u"; written in place (the file system cannot rename), its size "
                                 u"checked; saved fs0:\\shot.bmp\r\n");
    // The refusal is met on the empty temporary file: the screen is read once, for one file.
    UINTN RowsRead = 0;
    for (const fake::BltCall& B : F.Blts)
      RowsRead += B.Operation == EfiBltVideoToBltBuffer ? B.Height : 0;
    EXPECT_EQ(RowsRead, 600u);
    F.Blts.clear();
    ASSERT_EQ(Files.Files.size(), 1u);
    EXPECT_TRUE(Files.Files[u"fs0:\\shot.bmp"] == Bmp());
  }
}

TEST_F(SquareCheck, AFolderOfThatNameIsNeitherReplacedNorDeleted) {
  Files.Folders.insert(u"fs0:\\shot.bmp");
  EXPECT_EQ(Run({u"-s", u"fs0:\\shot.bmp"}), EFI_ACCESS_DENIED);
  EXPECT_NE(F.ConOut.Text.find(u"; cannot save fs0:\\shot.bmp (old file): Access Denied; nothing "
                               u"written\r\n"),
            std::u16string::npos)
      << Narrow(F.ConOut.Text);
  EXPECT_EQ(Files.Folders.count(u"fs0:\\shot.bmp"), 1u);
  EXPECT_TRUE(Files.Files.empty());
}

TEST_F(SquareCheck, ATemporaryFileThatCannotBeRemovedIsNamed) {
  // Less than one row of the picture fits, so the write fails with a temporary file already
  // created. Its removal then fails too, and the line must name the file instead of claiming that
  // nothing was written.
  Files.SpaceLeft = 1000;
  Files.DeleteFails = true;
  EXPECT_EQ(Run({u"-s", u"fs0:\\shot.bmp"}), EFI_VOLUME_FULL);
  EXPECT_NE(F.ConOut.Text.find(u"; cannot save fs0:\\shot.bmp (write): Volume Full; "
                               u"fs0:\\shot.bmp.part is left behind\r\n"),
            std::u16string::npos)
      << Narrow(F.ConOut.Text);
}

TEST_F(SquareCheck, AReadThatFailsAfterTheFirstBandLeavesNoFileOrNamesIt) {
  F.BltStatusOf = [](const fake::BltCall& B) {
    return B.SourceY == 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  };
  EXPECT_EQ(Run({u"-s", u"shot.bmp"}), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Files.Files.empty());
  // The same failed read again, but now the clean-up fails as well, so the ending of the line
  // changes while the status stays that of the read.
  Files.DeleteFails = true;
  F.ConOut.Text.clear();
  EXPECT_EQ(Run({u"-s", u"shot.bmp"}), EFI_DEVICE_ERROR);
  EXPECT_EQ(F.ConOut.Text, u"SquareCheck: 800x600 error, reading the screen back failed at row 0: "
                           u"Device Error; shot.bmp.part is left behind\r\n");
}

TEST_F(SquareCheck, SaveWithoutTheShellsFileFunctions) {
  // Takes away the shell's file functions. Run installs the shell parameters afterwards, so the
  // program still receives its arguments and gets as far as needing them.
  F.Protocols.clear();
  EXPECT_EQ(Run({u"-s", u"shot.bmp"}), EFI_UNSUPPORTED);
  EXPECT_EQ(F.ConOut.Text, u"SquareCheck: error, -s needs the shell's file functions, and there "
                           u"are none (Not Found)\r\n");
  EXPECT_TRUE(F.Blts.empty());
}

// With little pool the screen is read and saved in bands, the same file.
TEST_F(SquareCheck, SavesTheSameFileInSmallBands) {
  // Two rows, their BMP rows, a row's owners and the BMP's aligned block buffer.
  F.PoolFails = [](UINTN Size) { return Size > 2 * (800 * 4 + 2400) + 800 + 2 * 4096; };
  EXPECT_EQ(Run({u"-s", u"shot.bmp"}), EFI_SUCCESS);
  EXPECT_EQ(ReadBlts(), 300u);
  EXPECT_TRUE(Files.Files[u"shot.bmp"] == Bmp());
}

} // namespace

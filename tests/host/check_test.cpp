// The picture library against the fake firmware: the screen check (read back in bands, every
// pixel, the cursor cell), its verdict and text, and the BMP encoder.
#include "fake_firmware.h"
#include "reference.h"

#include <picture/bmp.h>
#include <picture/check.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// The screen SquareFill leaves: the model's picture where the squares fit, else black (the
// firmware fills no square that is not wholly on the screen).
void Paint(fake::Firmware& F, UINT32 Width, UINT32 Height) {
  F.SetGraphicsMode(Width, Height);
  if (Width >= 100 && Height >= 100)
    F.FrameBuffer = reference::Picture(Width, Height);
}

void SetPixel(fake::Firmware& F, UINT32 X, UINT32 Y, UINT32 Value) {
  F.FrameBuffer.at(static_cast<size_t>(Y) * F.GraphicsInfo.HorizontalResolution + X) = Value;
}

// The index of the topmost square on a pixel, by the model, or -1.
int Owner(UINT32 Width, UINT32 Height, UINT32 X, UINT32 Y) {
  int Found = -1;
  const auto Squares = reference::Squares(Width, Height);
  for (size_t I = 0; I < Squares.size(); ++I)
    if (X >= Squares[I].X && X < Squares[I].X + 100 && Y >= Squares[I].Y && Y < Squares[I].Y + 100)
      Found = static_cast<int>(I);
  return Found;
}

std::u16string Wide(const std::string& Text) {
  return {Text.begin(), Text.end()};
}

std::u16string Text(const picture::Verdict& V, UINTN (*Format)(const picture::Verdict&, CHAR16*,
                                                               UINTN) = picture::VerdictText) {
  CHAR16 Buffer[321];
  Format(V, Buffer, 321);
  return Buffer;
}

class Check : public ::testing::Test {
protected:
  void SetUp() override { F.PrepareForMain(); }
  picture::Verdict Run(const picture::CursorCell* Cell = nullptr,
                       const picture::ByteSink* Sink = nullptr) {
    const picture::Verdict V = picture::CheckScreen(&F.Graphics, Cell, Sink);
    EXPECT_EQ(F.LivePoolCount(), 0u);
    return V;
  }

  fake::Firmware F;
};

struct ModeCase {
  UINT32 Width, Height;
  UINT32 Squares; // wholly on the screen
};
void PrintTo(const ModeCase& C, std::ostream* Out) {
  *Out << C.Width << "x" << C.Height;
}

class CheckModes : public Check, public ::testing::WithParamInterface<ModeCase> {};

// Every row is read once, with EfiBltVideoToBltBuffer, bottom band first; a Reserved byte the
// read gives (the fake gives 0x5A) does not count.
TEST_P(CheckModes, TheScreenSquareFillLeavesIsExact) {
  const ModeCase& M = GetParam();
  Paint(F, M.Width, M.Height);
  const picture::Verdict V = Run();
  EXPECT_EQ(V.Result, picture::Outcome::Exact);
  EXPECT_EQ(V.WrongPixels, 0u);
  EXPECT_EQ(V.Squares, M.Squares);
  EXPECT_EQ(Text(V), u"exact, " + Wide(std::to_string(M.Squares)) + u" squares");

  UINTN Next = M.Height;
  for (const fake::BltCall& B : F.Blts) {
    EXPECT_EQ(B.Operation, EfiBltVideoToBltBuffer);
    EXPECT_EQ(B.SourceX, 0u);
    EXPECT_EQ(B.Width, M.Width);
    EXPECT_EQ(B.Delta, M.Width * 4u);
    EXPECT_EQ(B.DestinationX, 0u);
    EXPECT_EQ(B.DestinationY, 0u);
    EXPECT_EQ(B.SourceY + B.Height, Next);
    Next = B.SourceY;
  }
  EXPECT_EQ(Next, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CheckModes,
                         ::testing::Values(ModeCase{800, 600, 100}, ModeCase{640, 480, 100},
                                           ModeCase{1920, 1080, 100}, ModeCase{101, 101, 100},
                                           ModeCase{100, 100, 100}, ModeCase{800, 50, 0},
                                           ModeCase{1, 1, 0}),
                         [](const auto& Info) {
                           return std::to_string(Info.param.Width) + "x" +
                                  std::to_string(Info.param.Height);
                         });

// A device with no framebuffer (Blt only): the check reads through Blt alone.
TEST_F(Check, BltOnlyDeviceWithoutFramebuffer) {
  Paint(F, 800, 600);
  F.GraphicsInfo.PixelFormat = PixelBltOnly;
  F.GraphicsMode.FrameBufferBase = 0;
  F.GraphicsMode.FrameBufferSize = 0;
  EXPECT_EQ(Run().Result, picture::Outcome::Exact);
}

// A PixelBitMask display of fewer than 8 bits a colour reads back only each colour's top bits, so
// those are judged, at the precision its masks give, and the verdict names it; 8-bit masks and the
// other formats (whatever their PixelInformation holds) are judged whole.
struct PrecisionCase {
  const char* Name;
  EFI_GRAPHICS_PIXEL_FORMAT Format;
  EFI_PIXEL_BITMASK Masks;
  bool RepeatsBits;
  UINT32 Flip; // XORed into a pixel of square 99 as painted, 0x00RRGGBB
  UINT64 WrongPixels;
  const char16_t* Precision; // the verdict's last words; null: it names no precision
};
void PrintTo(const PrecisionCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class CheckPrecision : public Check, public ::testing::WithParamInterface<PrecisionCase> {};

TEST_P(CheckPrecision, JudgesTheBitsTheModeShows) {
  const PrecisionCase& C = GetParam();
  Paint(F, 400, 300);
  F.GraphicsInfo.PixelFormat = C.Format;
  F.GraphicsInfo.PixelInformation = C.Masks;
  F.ReadBackRepeatsBits = C.RepeatsBits;
  const auto Last = reference::Squares(400, 300).back();
  SetPixel(F, Last.X + 1, Last.Y + 2, F.Pixel(Last.X + 1, Last.Y + 2) ^ C.Flip);
  const picture::Verdict V = Run();
  EXPECT_EQ(V.Result, C.WrongPixels == 0 ? picture::Outcome::Exact : picture::Outcome::Wrong);
  EXPECT_EQ(V.WrongPixels, C.WrongPixels);
  const std::u16string Words = Text(V);
  const std::string Shown(Words.begin(), Words.end());
  if (C.Precision == nullptr) {
    EXPECT_EQ(Words.find(u"judged at"), std::u16string::npos) << Shown;
  } else {
    const std::u16string End = C.Precision;
    ASSERT_GE(Words.size(), End.size()) << Shown;
    EXPECT_EQ(Words.substr(Words.size() - End.size()), End) << Shown;
  }
  if (C.WrongPixels != 0) {
    EXPECT_EQ(V.First.X, Last.X + 1);
    EXPECT_EQ(V.First.Expected.Red, Last.Red) << "the colour painted, not its top bits";
  }
}

constexpr EFI_PIXEL_BITMASK k565 = {0xF800, 0x07E0, 0x001F, 0};
constexpr EFI_PIXEL_BITMASK k888 = {0xFF0000, 0x00FF00, 0x0000FF, 0};
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckPrecision,
    ::testing::Values(
        PrecisionCase{"Exact565LowBitsZero", PixelBitMask, k565, false, 0, 0,
                      u"100 squares, judged at 5-6-5 bits"},
        PrecisionCase{"Exact565LowBitsRepeated", PixelBitMask, k565, true, 0, 0,
                      u"100 squares, judged at 5-6-5 bits"},
        PrecisionCase{"Wrong565LowestRedBitKept", PixelBitMask, k565, true, 0x080000, 1,
                      u", judged at 5-6-5 bits"},
        PrecisionCase{"Wrong565LowestGreenBitKept", PixelBitMask, k565, false, 0x000400, 1,
                      u", judged at 5-6-5 bits"},
        PrecisionCase{"Exact565GreenBitBelowSix", PixelBitMask, k565, false, 0x000200, 0,
                      u"100 squares, judged at 5-6-5 bits"},
        PrecisionCase{"Exact888", PixelBitMask, k888, false, 0, 0, u"exact, 100 squares"},
        PrecisionCase{"Wrong888LowestBlueBit", PixelBitMask, k888, false, 0x000001, 1, nullptr},
        PrecisionCase{"WrongBgrxWhateverItsMasks", PixelBlueGreenRedReserved8BitPerColor, k565,
                      false, 0x000001, 1, nullptr}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Wrong pixels, and which one comes first in painting order: the squares in their order (each
// by rows, top first), then the background.
struct WrongCase {
  const char* Name;
  std::vector<std::pair<UINT32, UINT32>> Pixels; // made white, in this order
  size_t First;                                  // which of them is reported
};
void PrintTo(const WrongCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class CheckWrong : public Check, public ::testing::WithParamInterface<WrongCase> {};

TEST_P(CheckWrong, CountsEveryWrongPixelAndReportsTheFirstInPaintingOrder) {
  const WrongCase& C = GetParam();
  Paint(F, 800, 600);
  const auto Expected = reference::Picture(800, 600);
  for (auto [X, Y] : C.Pixels)
    SetPixel(F, X, Y, 0xFFFFFF);
  const picture::Verdict V = Run();
  ASSERT_EQ(V.Result, picture::Outcome::Wrong);
  EXPECT_EQ(V.WrongPixels, C.Pixels.size());
  const auto [X, Y] = C.Pixels[C.First];
  EXPECT_EQ(V.First.X, X);
  EXPECT_EQ(V.First.Y, Y);
  EXPECT_EQ(V.First.Square, Owner(800, 600, X, Y));
  const UINT32 Want = Expected[Y * 800 + X];
  EXPECT_EQ(V.First.Expected.Red, Want >> 16 & 0xFF);
  EXPECT_EQ(V.First.Expected.Green, Want >> 8 & 0xFF);
  EXPECT_EQ(V.First.Expected.Blue, Want & 0xFF);
  EXPECT_EQ(V.First.Shown.Red, 255);
  EXPECT_EQ(V.First.Shown.Reserved, 0);
}

// On 800x600: what shows of square 0 (at (230, 158)) is x 244 to 259 of rows 243 to 257; square
// 99 (drawn last, so all of it shows) is at (401, 198); (0, 0), (0, 1) and the right-most column
// are background.
const auto kLast = reference::Squares(800, 600).back();
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckWrong,
    ::testing::Values(WrongCase{"OneSquarePixel", {{250, 250}}, 0},
                      WrongCase{"OneBackgroundPixel", {{799, 599}}, 0},
                      WrongCase{
                          "SquareBeforeBackgroundAboveIt", {{0, 0}, {kLast.X + 5, kLast.Y + 5}}, 1},
                      WrongCase{"EarlierSquareLowerDownFirst", {{kLast.X, kLast.Y}, {250, 257}}, 1},
                      WrongCase{"HigherRowOfTheSameSquareFirst", {{245, 250}, {259, 249}}, 1},
                      WrongCase{"LeftPixelOfTheSameRowFirst", {{259, 249}, {244, 249}}, 1},
                      WrongCase{"BackgroundTopRowFirst", {{799, 599}, {799, 0}, {0, 1}}, 1}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(Check, ABlackScreenIsWrongFromWhatShowsOfSquareZero) {
  F.SetGraphicsMode(800, 600); // as after cls, without SquareFill
  const picture::Verdict V = Run();
  ASSERT_EQ(V.Result, picture::Outcome::Wrong);
  size_t Painted = 0;
  for (UINT32 Value : reference::Picture(800, 600))
    Painted += Value != 0;
  EXPECT_EQ(V.WrongPixels, Painted);
  EXPECT_EQ(Text(V), u"wrong, " + Wide(std::to_string(Painted)) +
                         u" wrong pixels, first square 0 at (244, 243) shows 0 0 0, expected "
                         u"241 217 167");
}

// Only the pixels of the cell given are allowed; a cell where the cursor was drawn and taken away
// again differs in any of its pixels.
TEST_F(Check, OnlyTheCursorCellMayDiffer) {
  Paint(F, 800, 600);
  const picture::CursorCell Cell{0, 0, 80, 62};
  for (UINT32 Y = 62; Y < 62 + 19; ++Y)
    for (UINT32 X = 80; X < 88; ++X)
      SetPixel(F, X, Y, 0xABCDEF);
  EXPECT_EQ(Run(&Cell).Result, picture::Outcome::Exact);
  const picture::Verdict None = Run();
  EXPECT_EQ(None.Result, picture::Outcome::Wrong);
  EXPECT_EQ(None.WrongPixels, 8u * 19);

  for (auto [X, Y] : {std::pair<UINT32, UINT32>{79, 70}, {88, 70}, {84, 61}, {84, 81}}) {
    SCOPED_TRACE(std::to_string(X) + "," + std::to_string(Y));
    Paint(F, 800, 600);
    SetPixel(F, X, Y, 0xABCDEF);
    const picture::Verdict V = Run(&Cell);
    EXPECT_EQ(V.Result, picture::Outcome::Wrong);
    EXPECT_EQ(V.WrongPixels, 1u);
  }
}

// Little memory: smaller bands, down to one row, the same verdict; not even a row: an error, and
// nothing read.
TEST_F(Check, ReadsInSmallerBandsWhenPoolIsShortAndFailsWithoutARow) {
  Paint(F, 800, 600);
  SetPixel(F, 250, 250, 0);
  const picture::Verdict Whole = Run();
  const size_t WholeBlts = F.Blts.size();
  for (UINTN Most : {UINTN{800 * 4 * 8 + 800}, UINTN{800 * 4 + 800}}) {
    SCOPED_TRACE(Most);
    F.Blts.clear();
    F.PoolFails = [Most](UINTN Size) { return Size > Most; };
    const picture::Verdict V = Run();
    EXPECT_EQ(V.Result, picture::Outcome::Wrong);
    EXPECT_EQ(V.WrongPixels, Whole.WrongPixels);
    EXPECT_EQ(V.First.X, Whole.First.X);
    EXPECT_GT(F.Blts.size(), WholeBlts);
    for (const fake::BltCall& B : F.Blts)
      EXPECT_LE(B.Height * B.Width * 4 + B.Width, Most);
  }
  F.Blts.clear();
  F.PoolFails = [](UINTN Size) { return Size >= 800 * 4; };
  const picture::Verdict V = Run();
  EXPECT_EQ(V.Result, picture::Outcome::OutOfMemory);
  EXPECT_EQ(V.Status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(F.Blts.empty());
  EXPECT_EQ(Text(V), u"error, not enough memory for one row of the screen: Out of Resources");
}

TEST_F(Check, AFailingReadEndsTheCheckWithItsStatusAndRow) {
  Paint(F, 800, 600);
  F.PoolFails = [](UINTN Size) { return Size > 800 * 4 * 100 + 800; }; // bands of 81 rows
  F.BltStatusOf = [](const fake::BltCall& B) {
    return B.SourceY < 400 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  };
  const picture::Verdict V = Run();
  EXPECT_EQ(V.Result, picture::Outcome::ReadFailed);
  EXPECT_EQ(V.Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(V.FailedRow, 357u);
  EXPECT_EQ(F.Blts.size(), 3u); // from rows 519 and 438, then 357 failed
  EXPECT_EQ(Text(V), u"error, reading the screen back failed at row 357: Device Error");
}

TEST_F(Check, NoModeToCheck) {
  const std::function<void(fake::Firmware&)> Cases[] = {
      [](fake::Firmware& F) { F.Graphics.Mode = nullptr; },
      [](fake::Firmware& F) { F.GraphicsMode.Info = nullptr; },
      [](fake::Firmware& F) { F.SetGraphicsMode(0, 600); },
      [](fake::Firmware& F) { F.SetGraphicsMode(800, 0); },
  };
  for (const auto& Arrange : Cases) {
    fake::Firmware Local;
    Local.PrepareForMain();
    Local.SetGraphicsMode(800, 600);
    Arrange(Local);
    const picture::Verdict V = picture::CheckScreen(&Local.Graphics, nullptr, nullptr);
    EXPECT_EQ(V.Result, picture::Outcome::NoMode);
    EXPECT_TRUE(Local.Blts.empty());
    EXPECT_EQ(Text(V), u"error, the graphics output has no mode with pixels to check");
  }
  EXPECT_EQ(picture::CheckScreen(nullptr, nullptr, nullptr).Result, picture::Outcome::NoMode);
}

// The cursor cell of an 80x25 console (the fake's) centred on an 800x600 screen: 640x475 pixels
// from (80, 62).
struct CellCase {
  const char* Name;
  std::function<void(fake::Firmware&)> Arrange;
  picture::CellProblem Problem;
  UINT32 Left = 0, Top = 0;
};
void PrintTo(const CellCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class CursorCell : public Check, public ::testing::WithParamInterface<CellCase> {};

TEST_P(CursorCell, FromTheConsolesModeCentredOnTheScreen) {
  const CellCase& C = GetParam();
  F.SetGraphicsMode(800, 600, false);
  C.Arrange(F);
  picture::CursorCell Cell{};
  EXPECT_EQ(picture::FindCursorCell(&F.ConOut.Protocol, 800, 600, Cell), C.Problem);
  if (C.Problem == picture::CellProblem::None) {
    EXPECT_EQ(Cell.Left, C.Left);
    EXPECT_EQ(Cell.Top, C.Top);
    EXPECT_EQ(picture::CellProblemText(C.Problem), nullptr);
  } else {
    EXPECT_NE(picture::CellProblemText(C.Problem), nullptr);
  }
}

void Cursor(fake::Firmware& F, INT32 Column, INT32 Row, bool Visible = true) {
  F.ConOut.Mode.CursorColumn = Column;
  F.ConOut.Mode.CursorRow = Row;
  F.ConOut.Mode.CursorVisible = Visible;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CursorCell,
    ::testing::Values(
        CellCase{"Home", [](fake::Firmware& F) { Cursor(F, 0, 0); }, picture::CellProblem::None, 80,
                 62},
        CellCase{"LastCellHidden", [](fake::Firmware& F) { Cursor(F, 79, 24, false); },
                 picture::CellProblem::None, 80 + 79 * 8, 62 + 24 * 19},
        CellCase{"WholeScreenConsole",
                 [](fake::Firmware& F) {
                   F.ConOut.Columns = 100;
                   F.ConOut.Rows = 31;
                   Cursor(F, 1, 2);
                 },
                 picture::CellProblem::None, 8, 5 + 38},
        CellCase{"ConsoleWiderThanScreen", [](fake::Firmware& F) { F.ConOut.Columns = 101; },
                 picture::CellProblem::ConsoleTooLarge},
        CellCase{"ConsoleTallerThanScreen", [](fake::Firmware& F) { F.ConOut.Rows = 32; },
                 picture::CellProblem::ConsoleTooLarge},
        CellCase{"HugeConsole", [](fake::Firmware& F) { F.ConOut.Columns = ~UINTN{0}; },
                 picture::CellProblem::ConsoleTooLarge},
        CellCase{"CursorPastTheLastColumn", [](fake::Firmware& F) { Cursor(F, 80, 0); },
                 picture::CellProblem::CursorOutside},
        CellCase{"NegativeRow", [](fake::Firmware& F) { Cursor(F, 0, -1); },
                 picture::CellProblem::CursorOutside},
        CellCase{"NoTextMode", [](fake::Firmware& F) { F.ConOut.Protocol.Mode = nullptr; },
                 picture::CellProblem::NoTextMode},
        CellCase{"NegativeModeNumber", [](fake::Firmware& F) { F.ConOut.Mode.Mode = -1; },
                 picture::CellProblem::NoTextMode},
        CellCase{"QueryModeFails",
                 [](fake::Firmware& F) { F.ConOut.QueryModeStatus = EFI_DEVICE_ERROR; },
                 picture::CellProblem::QueryFailed}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(CursorCellOf, NoConsole) {
  picture::CursorCell Cell{};
  EXPECT_EQ(picture::FindCursorCell(nullptr, 800, 600, Cell), picture::CellProblem::NoConsole);
}

TEST(VerdictText, WrongPixelsInTheBackgroundOneAndMany) {
  picture::Verdict V{};
  V.Result = picture::Outcome::Wrong;
  V.WrongPixels = 1;
  V.First = {picture::kBackground, 799, 0, {3, 2, 1, 0}, {0, 0, 0, 0}};
  EXPECT_EQ(Text(V, picture::WrongText),
            u"1 wrong pixel, first in the background at (799, 0) shows 1 2 3, expected 0 0 0");
  V.WrongPixels = 12345678901234567890ull;
  V.First = {12, 230, 158, {0, 0, 255, 0}, {167, 217, 241, 0}};
  EXPECT_EQ(Text(V), u"wrong, 12345678901234567890 wrong pixels, first square 12 at (230, 158) "
                     u"shows 255 0 0, expected 241 217 167");
  V.Result = picture::Outcome::TooLarge;
  V.Width = 0x80000000;
  V.Height = 1;
  EXPECT_EQ(Text(V), u"error, a 2147483648x1 screen is too large for a BMP");
  EXPECT_EQ(Text(V, picture::ProblemText), u"a 2147483648x1 screen is too large for a BMP");
}

// The BMP: an independent reading of the bytes the sink got.
struct Collected {
  std::vector<uint8_t> Bytes;
  std::vector<size_t> Writes;
  std::vector<uintptr_t> From; // each write's buffer
  size_t FailAt = SIZE_MAX;    // the write (from 0) that fails
  static EFI_STATUS Write(VOID* Context, const VOID* Data, UINTN Size) {
    auto* Self = static_cast<Collected*>(Context);
    Self->From.push_back(reinterpret_cast<uintptr_t>(Data));
    if (Self->Writes.size() == Self->FailAt) {
      Self->Writes.push_back(Size);
      return EFI_VOLUME_FULL;
    }
    Self->Writes.push_back(Size);
    const auto* From = static_cast<const uint8_t*>(Data);
    Self->Bytes.insert(Self->Bytes.end(), From, From + Size);
    return EFI_SUCCESS;
  }
  picture::ByteSink Sink() { return {Write, this}; }
};

uint32_t Le(const std::vector<uint8_t>& B, size_t At, int Size) {
  uint32_t Value = 0;
  for (int I = Size - 1; I >= 0; --I)
    Value = Value << 8 | B.at(At + I);
  return Value;
}

// A width whose rows need padding (103 * 3 = 309 bytes, 3 of padding), a wrong pixel in it, and
// bands of a few rows: the file holds the screen as read, bottom row first.
TEST_F(Check, WritesTheScreenAsReadAsABottomUp24BitBmp) {
  Paint(F, 103, 150);
  SetPixel(F, 102, 0, 0x123456);
  F.PoolFails = [](UINTN Size) { return Size > 40 * (103 * 4 + 312) + 103; };
  Collected Out;
  const picture::ByteSink Sink = Out.Sink();
  const picture::Verdict V = Run(nullptr, &Sink);
  EXPECT_EQ(V.Result, picture::Outcome::Wrong);
  EXPECT_EQ(V.SinkStatus, EFI_SUCCESS);

  const auto& B = Out.Bytes;
  ASSERT_EQ(B.size(), 54u + 312 * 150);
  EXPECT_EQ(B[0], 'B');
  EXPECT_EQ(B[1], 'M');
  EXPECT_EQ(Le(B, 2, 4), B.size());
  EXPECT_EQ(Le(B, 6, 4), 0u);
  EXPECT_EQ(Le(B, 10, 4), 54u);
  EXPECT_EQ(Le(B, 14, 4), 40u);
  EXPECT_EQ(Le(B, 18, 4), 103u);
  EXPECT_EQ(Le(B, 22, 4), 150u); // positive: bottom-up
  EXPECT_EQ(Le(B, 26, 2), 1u);
  EXPECT_EQ(Le(B, 28, 2), 24u);
  EXPECT_EQ(Le(B, 30, 4), 0u); // no compression
  EXPECT_EQ(Le(B, 34, 4), 312u * 150);
  EXPECT_EQ(Le(B, 46, 4), 0u);
  EXPECT_EQ(Le(B, 50, 4), 0u);
  for (UINT32 Y = 0; Y < 150; ++Y) {
    const size_t Row = 54 + static_cast<size_t>(149 - Y) * 312;
    for (UINT32 X = 0; X < 103; ++X)
      ASSERT_EQ(Le(B, Row + X * 3, 3), F.Pixel(X, Y)) << X << "," << Y;
    ASSERT_EQ(Le(B, Row + 309, 3), 0u) << "padding of row " << Y;
  }
  EXPECT_GT(Out.Writes.size(), 4u); // the header and one write a band
}

// Every write but the last is of whole 4 KiB blocks from a buffer aligned to them, so each starts
// in the file at a multiple of the block; the last holds the rest. Bands of one row, of a few, and
// as large as the pool allows.
TEST_F(Check, TheBmpGoesOutInAlignedBlocksAndTheRestLast) {
  for (UINTN Rows : {UINTN{1}, UINTN{7}, UINTN{1000}}) {
    SCOPED_TRACE(Rows);
    Paint(F, 103, 150);
    F.PoolFails = [Rows](UINTN Size) { return Size > Rows * (103 * 4 + 312) + 103 + 2 * 4096; };
    Collected Out;
    const picture::ByteSink Sink = Out.Sink();
    EXPECT_EQ(Run(nullptr, &Sink).Result, picture::Outcome::Exact);
    ASSERT_EQ(Out.Bytes.size(), 54u + 312 * 150);
    ASSERT_GT(Out.Writes.size(), 1u);
    for (size_t I = 0; I + 1 < Out.Writes.size(); ++I) {
      EXPECT_EQ(Out.Writes[I] % 4096, 0u) << I;
      EXPECT_GT(Out.Writes[I], 0u) << I;
      EXPECT_EQ(Out.From[I] % 4096, 0u) << I;
    }
    EXPECT_EQ(Out.Writes.back(), (54u + 312 * 150) % 4096);
    EXPECT_EQ(Out.From.back() % 4096, 0u);
  }
}

TEST_F(Check, ASinkThatFailsIsNotCalledAgainAndTheVerdictStands) {
  Paint(F, 800, 600);
  F.PoolFails = [](UINTN Size) { return Size > 100 * (800 * 4 + 2400) + 800; };
  Collected Out;
  Out.FailAt = 2;
  const picture::ByteSink Sink = Out.Sink();
  const picture::Verdict V = Run(nullptr, &Sink);
  EXPECT_EQ(V.Result, picture::Outcome::Exact);
  EXPECT_EQ(V.SinkStatus, EFI_VOLUME_FULL);
  EXPECT_EQ(Out.Writes.size(), 3u);
  EXPECT_EQ(F.Blts.size(), 8u); // every band still read and checked
}

TEST(Bmp, SizesAndWhatFitsItsHeaders) {
  EXPECT_EQ(picture::bmp::RowSize(1), 4u);
  EXPECT_EQ(picture::bmp::RowSize(4), 12u);
  EXPECT_EQ(picture::bmp::RowSize(5), 16u);
  EXPECT_EQ(picture::bmp::FileSize(1920, 1080), 54u + 5760 * 1080);
  EXPECT_TRUE(picture::bmp::Fits(1, 1));
  EXPECT_TRUE(picture::bmp::Fits(32768, 32768)); // 3 GiB of rows
  EXPECT_FALSE(picture::bmp::Fits(0, 1));
  EXPECT_FALSE(picture::bmp::Fits(0x80000000, 1));
  EXPECT_FALSE(picture::bmp::Fits(1, 0x80000000));
  EXPECT_FALSE(picture::bmp::Fits(40000, 40000)); // 4.8 GB
}

TEST_F(Check, AScreenTooLargeForABmpIsRefusedBeforeAnyRead) {
  F.SetGraphicsMode(0x80000000, 1, false);
  Collected Out;
  const picture::ByteSink Sink = Out.Sink();
  const picture::Verdict V = Run(nullptr, &Sink);
  EXPECT_EQ(V.Result, picture::Outcome::TooLarge);
  EXPECT_TRUE(Out.Writes.empty());
  EXPECT_TRUE(F.Blts.empty());
}

// A mode whose one row does not fit any pool is out of memory, not a wrapped size.
TEST_F(Check, ARowLargerThanAnyPoolIsOutOfMemory) {
  F.SetGraphicsMode(0xFFFFFFFF, 2, false);
  F.PoolFails = [](UINTN Size) { return Size > (UINTN{1} << 30); };
  const picture::Verdict V = Run();
  EXPECT_EQ(V.Result, picture::Outcome::OutOfMemory);
  EXPECT_TRUE(F.Blts.empty());
  for (UINTN Size : F.PoolSizes)
    EXPECT_GE(Size, UINTN{0xFFFFFFFF}) << "a wrapped size was asked for";
}

} // namespace

// Print and its formatting engine.
#include "fake_firmware.h"
#include "print_steps.h"

#include <startup/print.h>

#include <gtest/gtest.h>

#include <climits>

namespace {

class PrintTest : public ::testing::Test {
protected:
  void SetUp() override { F.PrepareForMain(); }
  fake::Firmware F;
};

TEST_F(PrintTest, WritesOnConOutWithCarriageReturnsAndFreesItsBuffer) {
  EXPECT_EQ(Print(u"one\ntwo %d\n", 2), 12u);
  EXPECT_EQ(F.ConOut.Text, u"one\r\ntwo 2\r\n");
  EXPECT_TRUE(F.StdErr.Text.empty());
  EXPECT_EQ(F.PoolSizes, std::vector<UINTN>{642});
  EXPECT_EQ(F.LivePoolCount(), 0u);
  EXPECT_EQ(F.Calls, (std::vector<std::string>{"AllocatePool", "OutputString", "FreePool"}));
}

TEST_F(PrintTest, WritesNothingWithoutConOutOrBuffer) {
  F.RemoveConOut();
  EXPECT_EQ(Print(u"lost\n"), 0u);
  EXPECT_TRUE(F.Calls.empty());

  fake::Firmware NoPool;
  NoPool.PrepareForMain();
  NoPool.PoolFails = [](UINTN) { return true; };
  EXPECT_EQ(Print(u"lost\n"), 0u);
  EXPECT_TRUE(NoPool.ConOut.Text.empty());
  EXPECT_EQ(NoPool.Calls, std::vector<std::string>{"AllocatePool"});
}

TEST_F(PrintTest, CutsALongResultAt320Characters) {
  const std::u16string Long(500, u'x');
  EXPECT_EQ(Print(u"%s!", Long.c_str()), 320u);
  EXPECT_EQ(F.ConOut.Text, Long.substr(0, 320));

  // The inserted carriage returns count against the same limit.
  F.ConOut.Text.clear();
  const std::u16string Lines(400, u'\n');
  EXPECT_EQ(Print(Lines.c_str()), 320u);
  std::u16string Expected;
  for (int I = 0; I < 160; ++I)
    Expected += u"\r\n";
  EXPECT_EQ(F.ConOut.Text, Expected);
  EXPECT_EQ(F.LivePoolCount(), 0u);
}

std::u16string Format(const CHAR16* Format, ...) {
  CHAR16 Buffer[64];
  va_list Args;
  va_start(Args, Format);
  UINTN Length = VSPrint(Buffer, 64, Format, Args);
  va_end(Args);
  EXPECT_EQ(Length, std::u16string(Buffer).size());
  return Buffer;
}

TEST(PrintFormat, Directives) {
  EXPECT_EQ(Format(u"%a|%s", "ascii", u"wide"), u"ascii|wide");
  EXPECT_EQ(Format(u"%a %s", nullptr, nullptr), u"(null) (null)");
  EXPECT_EQ(Format(u"%d %d %d", 0, -42, INT_MIN), u"0 -42 -2147483648");
  EXPECT_EQ(Format(u"%u %x", 4294967295u, 0xBEEFu), u"4294967295 BEEF");
  EXPECT_EQ(Format(u"[%5d][%05d][%08x][%2u]", 42, -42, 0x1Fu, 1234u),
            u"[   42][-0042][0000001F][1234]");
  EXPECT_EQ(Format(u"%c%c", u'o', u'k'), u"ok");
  EXPECT_EQ(Format(u"100%%"), u"100%");
  EXPECT_EQ(Format(u"%q %05q %"), u"%q %05q %");
}

TEST(PrintFormat, StatusTexts) {
  EXPECT_EQ(Format(u"%r", EFI_SUCCESS), u"Success");
  EXPECT_EQ(Format(u"%r", EFI_NOT_FOUND), u"Not Found");
  EXPECT_EQ(Format(u"%r", EFI_OUT_OF_RESOURCES), u"Out of Resources");
  EXPECT_EQ(Format(u"%r", EFI_DEVICE_ERROR), u"Device Error");
  EXPECT_EQ(Format(u"%r", EFI_HTTP_ERROR), u"HTTP Error");
  EXPECT_EQ(Format(u"%r", EFI_WARN_STALE_DATA), u"Warning Stale Data");
  EXPECT_EQ(Format(u"%r", EFIERR(29)),
            u"0x" + std::u16string(sizeof(UINTN) == 8 ? u"800000000000001D" : u"8000001D"));
  EXPECT_EQ(Format(u"%r", EFIERR(1000)),
            u"0x" + std::u16string(sizeof(UINTN) == 8 ? u"80000000000003E8" : u"800003E8"));
  EXPECT_EQ(Format(u"%r", EFI_STATUS{99}), u"0x63");
}

TEST(PrintFormat, NeverWritesPastTheBuffer) {
  CHAR16 Buffer[8];
  std::fill(std::begin(Buffer), std::end(Buffer), u'#');
  EXPECT_EQ(SPrint(Buffer, 5, u"%s and more", u"abcdef"), 4u);
  EXPECT_EQ(std::u16string(Buffer), u"abcd");
  EXPECT_EQ(Buffer[5], u'#');
  EXPECT_EQ(SPrint(Buffer, 1, u"x"), 0u);
  EXPECT_EQ(Buffer[0], u'\0');
  EXPECT_EQ(SPrint(Buffer + 6, 0, u"x"), 0u);
  EXPECT_EQ(Buffer[6], u'#');
}

// A width too large for UINTN saturates: it does not wrap round to a small one. 2^64 + 1 (2^32 + 1
// on IA32) wrapped is 1, which would print "42"; saturated, the padding fills the buffer.
TEST(PrintWidth, SaturatesInsteadOfWrapping) {
  const std::u16string Wrapping = sizeof(UINTN) == 8 ? u"18446744073709551617" : u"4294967297";
  for (const char16_t* Flag : {u"", u"0"}) {
    SCOPED_TRACE(std::u16string(Flag) == u"0" ? "zero padded" : "space padded");
    const std::u16string Directive = u"%" + std::u16string(Flag) + Wrapping + u"d";
    CHAR16 Buffer[16];
    EXPECT_EQ(SPrint(Buffer, 16, Directive.c_str(), 42), 15u);
    EXPECT_EQ(std::u16string(Buffer), std::u16string(15, Flag[0] == u'0' ? u'0' : u' '));
  }
}

// The work of a call is bounded by its buffer: once a field is wider than the buffer, more width
// costs nothing (the padding once ran on past the end, a step per character of the field, and a
// billion characters took 0.66 s). Work is counted, not timed: see print_steps.h.
TEST(PrintWidth, AFieldWiderThanTheBufferCostsNothingMore) {
  CHAR16 Buffer[16];
  UINTN Length = 0;
  const auto Steps = [&](const CHAR16* Format, unsigned Value) {
    const uint64_t Before = fake::PrintSteps();
    Length = SPrint(Buffer, 16, Format, Value);
    return fake::PrintSteps() - Before;
  };
  // Padding that fits is work the count sees.
  EXPECT_LT(Steps(u"%5d", 7), Steps(u"%10d", 7));

  EXPECT_EQ(Steps(u"%1000000d", 7), Steps(u"%9000000d", 7));
  EXPECT_EQ(Length, 15u);
  EXPECT_EQ(Steps(u"ab%01000000x|", 7), Steps(u"ab%09000000x|", 7));
  EXPECT_EQ(Length, 15u);
  EXPECT_EQ(std::u16string(Buffer), u"ab" + std::u16string(13, u'0'));
}

// A line feed becomes a carriage return and a line feed together or not at all; and once
// something did not fit, nothing after it is written either.
TEST(PrintCut, NeverSplitsACarriageReturnFromItsLineFeed) {
  CHAR16 Buffer[8];
  EXPECT_EQ(SPrint(Buffer, 3, u"a\n"), 1u);
  EXPECT_EQ(std::u16string(Buffer), u"a");
  EXPECT_EQ(SPrint(Buffer, 3, u"a\nb"), 1u);
  EXPECT_EQ(std::u16string(Buffer), u"a");
  EXPECT_EQ(SPrint(Buffer, 2, u"\n"), 0u);
  EXPECT_EQ(std::u16string(Buffer), u"");
  EXPECT_EQ(SPrint(Buffer, 4, u"a\n"), 3u);
  EXPECT_EQ(std::u16string(Buffer), u"a\r\n");
  EXPECT_EQ(SPrint(Buffer, 4, u"a%c", u'\n'), 3u);
  EXPECT_EQ(SPrint(Buffer, 3, u"a%c", u'\n'), 1u);
  EXPECT_EQ(std::u16string(Buffer), u"a");
}

UINTN FormatWithNull(CHAR16* Buffer, UINTN Capacity, ...) {
  va_list Args;
  va_start(Args, Capacity);
  UINTN Length = VSPrint(Buffer, Capacity, nullptr, Args);
  va_end(Args);
  return Length;
}

TEST_F(PrintTest, ANullFormatWritesNothing) {
  EXPECT_EQ(Print(nullptr), 0u);
  EXPECT_TRUE(F.Calls.empty());
  EXPECT_TRUE(F.ConOut.Text.empty());

  CHAR16 Buffer[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(FormatWithNull(Buffer, 4, 1), 0u);
  EXPECT_EQ(Buffer[0], u'\0'); // the empty text, as for an empty format
  EXPECT_EQ(Buffer[1], u'#');
  EXPECT_EQ(SPrint(Buffer, 4, nullptr), 0u);
}

// Print returns the number of characters the console was given: the text stops at a NUL that a
// %c wrote, and a console that fails took none, as far as anyone can tell; a warning took them.
TEST_F(PrintTest, ReturnsTheCharactersTheConsoleTook) {
  EXPECT_EQ(Print(u"ab%cde\n", 0), 2u);
  EXPECT_EQ(F.ConOut.Text, u"ab");

  struct Case {
    EFI_STATUS Status;
    UINTN Written;
  };
  for (Case C :
       {Case{EFI_DEVICE_ERROR, 0}, Case{EFI_UNSUPPORTED, 0}, Case{EFI_WARN_UNKNOWN_GLYPH, 5}}) {
    SCOPED_TRACE(C.Status);
    fake::Firmware Local;
    Local.PrepareForMain();
    Local.Inject = {2, false, C.Status}; // AllocatePool, then OutputString
    EXPECT_EQ(Print(u"abc\n"), C.Written);
    EXPECT_EQ(Local.Calls, (std::vector<std::string>{"AllocatePool", "OutputString", "FreePool"}));
    EXPECT_EQ(Local.LivePoolCount(), 0u);
  }
}

} // namespace

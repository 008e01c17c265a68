// The run-time library's generator.
#include "reference.h"

#include <startup/rtl.h>

#include <gtest/gtest.h>

namespace {

TEST(Rand, FirstValuesFromLoad) {
  // Seeding with 1 makes the first draw the multiplier itself, 16807, and the second its square,
  // 282475249, still below the modulus 2147483647; the third is the first to be reduced.
  rtl::srand(1);
  const int Expected[] = {16807,     282475249, 1622650073, 984943658,  1144108930,
                          470211272, 101027544, 1457850878, 1458777923, 2007237709};
  for (int Value : Expected)
    EXPECT_EQ(rtl::rand(), Value);
}

TEST(Rand, MatchesTheMultiplicativeGeneratorOverALongRun) {
  rtl::srand(1);
  reference::Generator Model;
  for (int I = 0; I < 200000; ++I)
    ASSERT_EQ(static_cast<uint32_t>(rtl::rand()), Model.Next()) << "draw " << I;
}

TEST(Rand, StateOfZeroIsReplacedAndValuesStayInRange) {
  for (unsigned Seed : {0u, 2147483646u, 2147483647u, 4294967295u}) {
    SCOPED_TRACE(Seed);
    rtl::srand(Seed);
    // The mask maps 4294967295 to 2147483647, the modulus itself, so both seeds draw 0 first and
    // the zero state is replaced on the second draw.
    reference::Generator Model(Seed & 0x7FFFFFFF);
    for (int I = 0; I < 1000; ++I) {
      int Value = rtl::rand();
      ASSERT_GE(Value, 0);
      ASSERT_LE(Value, rtl::kRandMax);
      ASSERT_EQ(static_cast<uint32_t>(Value), Model.Next()) << "draw " << I;
    }
  }
  rtl::srand(0);
  // The product needs 64 bits; the remainder is 520932930.
  EXPECT_EQ(rtl::rand(), static_cast<int>(123459876ull * 16807 % 2147483647));
}

} // namespace

// The division 32-bit ARM's helpers do (startup/src/builtins_arm.cpp), against the host's own.
#include <startup/division.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

template <typename T> std::vector<T> EdgeValues() {
  using L = std::numeric_limits<T>;
  std::vector<T> Values = {0,
                           1,
                           2,
                           3,
                           7,
                           10,
                           L::max(),
                           static_cast<T>(L::max() - 1),
                           static_cast<T>(L::max() / 2),
                           static_cast<T>(L::max() / 2 + 1),
                           static_cast<T>(L::max() / 2 + 2)};
  if constexpr (L::is_signed) {
    for (T V : {T{-1}, T{-2}, T{-3}, T{-7}, T{-10}, L::min(), static_cast<T>(L::min() + 1),
                static_cast<T>(L::min() / 2)})
      Values.push_back(V);
  }
  return Values;
}

// A fixed sequence of operands of every bit length, so that quotients of every size come up.
template <typename T> std::vector<T> SpreadValues() {
  std::vector<T> Values;
  uint64_t State = 0x9E3779B97F4A7C15u;
  for (int I = 0; I < 400; ++I) {
    State = State * 6364136223846793005u + 1442695040888963407u;
    const int Bits = 1 + I % (sizeof(T) * 8);
    uint64_t V = State >> (64 - Bits);
    Values.push_back(static_cast<T>(I % 3 == 0 ? ~V : V));
  }
  return Values;
}

template <typename T> void ExpectUnsignedMatches(T Dividend, T Divisor) {
  const auto Result = rtl::DivideUnsigned(Dividend, Divisor);
  EXPECT_EQ(Result.Quotient, Dividend / Divisor) << Dividend << " / " << Divisor;
  EXPECT_EQ(Result.Remainder, Dividend % Divisor) << Dividend << " % " << Divisor;
}

template <typename S, typename U> void ExpectSignedMatches(S Dividend, S Divisor) {
  const auto Result = rtl::DivideSigned<S, U>(Dividend, Divisor);
  if (Dividend == std::numeric_limits<S>::min() && Divisor == -1) {
    // The one quotient C++ leaves undefined: it wraps, as the processor's divide does.
    EXPECT_EQ(Result.Quotient, Dividend);
    EXPECT_EQ(Result.Remainder, 0);
    return;
  }
  EXPECT_EQ(Result.Quotient, Dividend / Divisor) << Dividend << " / " << Divisor;
  EXPECT_EQ(Result.Remainder, Dividend % Divisor) << Dividend << " % " << Divisor;
}

template <typename T> std::vector<T> AllOperands() {
  std::vector<T> Values = EdgeValues<T>();
  for (T V : SpreadValues<T>())
    Values.push_back(V);
  return Values;
}

TEST(Division, Unsigned32MatchesTheHost) {
  const auto Values = AllOperands<uint32_t>();
  for (uint32_t Dividend : Values)
    for (uint32_t Divisor : Values)
      if (Divisor != 0)
        ExpectUnsignedMatches(Dividend, Divisor);
}

TEST(Division, Unsigned64MatchesTheHost) {
  const auto Values = AllOperands<uint64_t>();
  for (uint64_t Dividend : Values)
    for (uint64_t Divisor : Values)
      if (Divisor != 0)
        ExpectUnsignedMatches(Dividend, Divisor);
}

TEST(Division, Signed32MatchesTheHost) {
  const auto Values = AllOperands<int32_t>();
  for (int32_t Dividend : Values)
    for (int32_t Divisor : Values)
      if (Divisor != 0)
        ExpectSignedMatches<int32_t, uint32_t>(Dividend, Divisor);
}

TEST(Division, Signed64MatchesTheHost) {
  const auto Values = AllOperands<int64_t>();
  for (int64_t Dividend : Values)
    for (int64_t Divisor : Values)
      if (Divisor != 0)
        ExpectSignedMatches<int64_t, uint64_t>(Dividend, Divisor);
}

// The divisors over half the range, where the remainder's shifted-out bit decides the quotient.
TEST(Division, DivisorsOverHalfTheRange) {
  struct Case {
    uint32_t Dividend, Divisor, Quotient, Remainder;
  };
  for (const Case& C :
       {Case{0xFFFFFFFF, 0x80000001, 1, 0x7FFFFFFE}, Case{0xFFFFFFFF, 0xFFFFFFFE, 1, 1},
        Case{0xFFFFFFFE, 0xFFFFFFFF, 0, 0xFFFFFFFE}, Case{0x80000000, 0x80000001, 0, 0x80000000}}) {
    const auto Result = rtl::DivideUnsigned(C.Dividend, C.Divisor);
    EXPECT_EQ(Result.Quotient, C.Quotient) << C.Dividend << " / " << C.Divisor;
    EXPECT_EQ(Result.Remainder, C.Remainder) << C.Dividend << " % " << C.Divisor;
  }
}

} // namespace

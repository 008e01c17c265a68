// The division 32-bit ARM's helpers do (startup/src/builtins_arm.cpp), against the host's own.
#include <startup/division.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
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

template <typename T> std::vector<T> AllOperands() {
  std::vector<T> Values = EdgeValues<T>();
  for (T V : SpreadValues<T>())
    Values.push_back(V);
  return Values;
}

// Every pair of operands of a width and signedness, against the host's / and %.
template <typename T> class Division : public ::testing::Test {};
using Integers = ::testing::Types<uint32_t, uint64_t, int32_t, int64_t>;
struct IntegerName {
  template <typename T> static std::string GetName(int) {
    return (std::is_signed_v<T> ? "Signed" : "Unsigned") + std::to_string(sizeof(T) * 8);
  }
};
TYPED_TEST_SUITE(Division, Integers, IntegerName);

TYPED_TEST(Division, MatchesTheHost) {
  using T = TypeParam;
  using L = std::numeric_limits<T>;
  const auto Values = AllOperands<T>();
  for (T Dividend : Values)
    for (T Divisor : Values) {
      if (Divisor == 0)
        continue;
      rtl::DivMod<T> Result;
      if constexpr (L::is_signed)
        Result = rtl::DivideSigned<T, std::make_unsigned_t<T>>(Dividend, Divisor);
      else
        Result = rtl::DivideUnsigned(Dividend, Divisor);
      // The one quotient C++ leaves undefined wraps, as the processor's divide does.
      const bool Wraps = L::is_signed && Dividend == L::min() && Divisor == T(-1);
      EXPECT_EQ(Result.Quotient, Wraps ? Dividend : Dividend / Divisor)
          << Dividend << " / " << Divisor;
      EXPECT_EQ(Result.Remainder, Wraps ? 0 : Dividend % Divisor) << Dividend << " % " << Divisor;
    }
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

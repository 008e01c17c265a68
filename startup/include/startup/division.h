// Integer division by shifts and subtractions, for the targets whose compiler calls a helper to
// divide (32-bit ARM). Quotients are truncated toward zero and remainders take the dividend's sign,
// as C++'s / and % do; the most negative value divided by -1 wraps to itself, remainder 0, as the
// processor's own divide instruction does.
#pragma once

#include <stdint.h>

namespace rtl {

template <typename Integer> struct DivMod {
  Integer Quotient;
  Integer Remainder;
};

// A zero divisor gives an all-ones quotient and the dividend as remainder; the compiler's code
// traps before it calls a helper with one.
template <typename Unsigned>
constexpr DivMod<Unsigned> DivideUnsigned(Unsigned Dividend, Unsigned Divisor) {
  constexpr int kBits = sizeof(Unsigned) * 8;
  DivMod<Unsigned> Result{0, 0};
  for (int Bit = kBits - 1; Bit >= 0; --Bit) {
    // The bit shifted out of the remainder counts: with a divisor over half the range, the
    // shifted remainder can exceed what Unsigned holds.
    const bool Carry = (Result.Remainder >> (kBits - 1)) != 0;
    Result.Remainder = static_cast<Unsigned>((Result.Remainder << 1) | ((Dividend >> Bit) & 1));
    Result.Quotient = static_cast<Unsigned>(Result.Quotient << 1);
    if (Carry || Result.Remainder >= Divisor) {
      Result.Remainder = static_cast<Unsigned>(Result.Remainder - Divisor);
      Result.Quotient |= 1;
    }
  }
  return Result;
}

template <typename Signed, typename Unsigned>
constexpr DivMod<Signed> DivideSigned(Signed Dividend, Signed Divisor) {
  // Magnitudes in unsigned arithmetic, so that the most negative value survives.
  const auto Magnitude = [](Signed Value) {
    return Value < 0 ? static_cast<Unsigned>(Unsigned{0} - static_cast<Unsigned>(Value))
                     : static_cast<Unsigned>(Value);
  };
  const DivMod<Unsigned> Result = DivideUnsigned(Magnitude(Dividend), Magnitude(Divisor));
  const bool NegativeQuotient = (Dividend < 0) != (Divisor < 0);
  const auto Negate = [](Unsigned Value) { return static_cast<Unsigned>(Unsigned{0} - Value); };
  return {static_cast<Signed>(NegativeQuotient ? Negate(Result.Quotient) : Result.Quotient),
          static_cast<Signed>(Dividend < 0 ? Negate(Result.Remainder) : Result.Remainder)};
}

} // namespace rtl

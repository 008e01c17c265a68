// The division helpers clang calls on 32-bit ARM (after its own check for a zero divisor). They
// take the divisor first (r0, or r0:r1) and the dividend second (r1, or r2:r3), and return the
// quotient in r0 (r0:r1) and the remainder in r1 (r2:r3).
#include <startup/division.h>

namespace {

// A 64-bit result comes back in r0 (low half) and r1 (high half).
constexpr uint64_t InR0AndR1(uint32_t R0, uint32_t R1) {
  return (static_cast<uint64_t>(R1) << 32) | R0;
}

} // namespace

extern "C" {

uint64_t __rt_udiv(uint32_t Divisor, uint32_t Dividend) {
  const auto Result = rtl::DivideUnsigned(Dividend, Divisor);
  return InR0AndR1(Result.Quotient, Result.Remainder);
}

uint64_t __rt_sdiv(int32_t Divisor, int32_t Dividend) {
  const auto Result = rtl::DivideSigned<int32_t, uint32_t>(Dividend, Divisor);
  return InR0AndR1(static_cast<uint32_t>(Result.Quotient), static_cast<uint32_t>(Result.Remainder));
}

// The 64-bit helpers return four registers, which no C++ return type does: these do the work,
// the remainder through memory, and the entry points below move it into r2:r3.
uint64_t SquareFillDivideUnsigned64(uint64_t Divisor, uint64_t Dividend, uint64_t* Remainder) {
  const auto Result = rtl::DivideUnsigned(Dividend, Divisor);
  *Remainder = Result.Remainder;
  return Result.Quotient;
}

int64_t SquareFillDivideSigned64(int64_t Divisor, int64_t Dividend, int64_t* Remainder) {
  const auto Result = rtl::DivideSigned<int64_t, uint64_t>(Dividend, Divisor);
  *Remainder = Result.Remainder;
  return Result.Quotient;
}

// Divisor and dividend stay in r0:r1 and r2:r3 for the call; the pointer to the remainder's slot
// is the fifth argument word, at [sp]. The stack stays 8-byte aligned.
#define SQUAREFILL_DIVIDE64(Name, Worker)                                                          \
  __attribute__((naked)) void Name() {                                                             \
    asm("push {r4, lr}\n"                                                                          \
        "sub sp, sp, #16\n"                                                                        \
        "add r4, sp, #8\n"                                                                         \
        "str r4, [sp]\n"                                                                           \
        "bl " #Worker "\n"                                                                         \
        "ldrd r2, r3, [sp, #8]\n"                                                                  \
        "add sp, sp, #16\n"                                                                        \
        "pop {r4, pc}\n");                                                                         \
  }
SQUAREFILL_DIVIDE64(__rt_udiv64, SquareFillDivideUnsigned64)
SQUAREFILL_DIVIDE64(__rt_sdiv64, SquareFillDivideSigned64)

} // extern "C"

// The ARM division helpers at their real calling convention: built for 32-bit ARM like the image,
// run on a bare Cortex-A15 under QEMU (no firmware). Every / and % below is a call the compiler
// makes to a helper; each result is checked against what defines truncated division (the
// quotient times the divisor plus the remainder gives the dividend, the remainder is smaller than
// the divisor and has the dividend's sign). The verdict leaves through semihosting.
#include <stdint.h>

namespace {

int Semihost(int Operation, const void* Argument) {
  register int R0 asm("r0") = Operation;
  register const void* R1 asm("r1") = Argument;
  asm volatile("svc 0xab" : "+r"(R0) : "r"(R1) : "memory");
  return R0;
}

[[noreturn]] void Exit(bool Passed) {
  Semihost(0x04, Passed ? "division helpers: pass\n" : "division helpers: FAIL\n"); // SYS_WRITE0
  // SYS_EXIT: "application exit" ends QEMU with status 0, "run-time error" with 1.
  Semihost(0x18, reinterpret_cast<const void*>(Passed ? 0x20026 : 0x20023));
  for (;;) {
  }
}

// Volatile, so that the compiler cannot divide at compile time.
volatile uint32_t gOperands32[] = {0,          1,          2,          3,          7,
                                   10,         123456789,  0x7FFFFFFF, 0x80000000, 0x80000001,
                                   0xFFFFFFF9, 0xFFFFFFFE, 0xFFFFFFFF};
volatile uint64_t gOperands64[] = {0,
                                   1,
                                   2,
                                   7,
                                   0xFFFFFFFF,
                                   0x100000000,
                                   1234567890123456789,
                                   0x7FFFFFFFFFFFFFFF,
                                   0x8000000000000000,
                                   0x8000000000000001,
                                   0xFFFFFFFFFFFFFFF9,
                                   0xFFFFFFFFFFFFFFFE,
                                   0xFFFFFFFFFFFFFFFF};

template <typename Signed> bool RemainderHasTheDividendsSign(Signed Remainder, Signed Dividend) {
  return Remainder == 0 || (Remainder < 0) == (Dividend < 0);
}

template <typename Unsigned, typename Signed> bool Divides(Unsigned N, Unsigned D) {
  const Unsigned Q = N / D, R = N % D;
  if (static_cast<Unsigned>(Q * D + R) != N || R >= D)
    return false;
  const auto SN = static_cast<Signed>(N), SD = static_cast<Signed>(D);
  if (SD == -1 && SN == static_cast<Signed>(Unsigned{1} << (sizeof(Unsigned) * 8 - 1)))
    return true; // the one quotient that does not fit
  const Signed SQ = SN / SD, SR = SN % SD;
  const Unsigned Back = static_cast<Unsigned>(
      static_cast<Unsigned>(SQ) * static_cast<Unsigned>(SD) + static_cast<Unsigned>(SR));
  const Unsigned MagnitudeR = SR < 0 ? Unsigned{0} - static_cast<Unsigned>(SR) : SR;
  const Unsigned MagnitudeD = SD < 0 ? Unsigned{0} - static_cast<Unsigned>(SD) : SD;
  return Back == N && MagnitudeR < MagnitudeD && RemainderHasTheDividendsSign(SR, SN);
}

} // namespace

extern "C" void Check() {
  bool Passed = true;
  for (uint32_t N : gOperands32)
    for (uint32_t D : gOperands32)
      if (D != 0)
        Passed &= Divides<uint32_t, int32_t>(N, D);
  for (uint64_t N : gOperands64)
    for (uint64_t D : gOperands64)
      if (D != 0)
        Passed &= Divides<uint64_t, int64_t>(N, D);
  Exit(Passed);
}

// QEMU's loader starts the processor here, in Thumb state, with no stack.
extern "C" __attribute__((naked)) void Start() {
  asm("ldr sp, =0x40200000\n"
      "bl Check\n");
}

#include <startup/rtl.h>

namespace rtl {
namespace {

// Park and Miller's minimal standard generator: State' = 16807 * State mod (2^31 - 1), computed
// by Schrage's method so that no product leaves 32 bits.
constexpr INT32 kMultiplier = 16807;
constexpr INT32 kModulus = 0x7FFFFFFF;
constexpr INT32 kQuotient = kModulus / kMultiplier;  // 127773
constexpr INT32 kRemainder = kModulus % kMultiplier; // 2836
constexpr INT32 kZeroReplacement = 123459876;
static_assert(kQuotient == 127773 && kRemainder == 2836);

INT32 gRandState = 1;

} // namespace

int rand() {
  INT32 State = gRandState == 0 ? kZeroReplacement : gRandState;
  INT32 Next = kMultiplier * (State % kQuotient) - kRemainder * (State / kQuotient);
  if (Next < 0)
    Next += kModulus;
  gRandState = Next;
  return Next & kRandMax;
}

void srand(unsigned Seed) {
  gRandState = static_cast<INT32>(Seed & kRandMax);
}

} // namespace rtl

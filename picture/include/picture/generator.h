// Park and Miller's minimal standard generator as a value with its own state, so that a checker
// can replay a run's draws from the state an image starts with.
#pragma once

#include <efi/base.h>

namespace picture {

class Generator {
public:
  static constexpr UINT32 kMax = 0x7FFFFFFF;
  // The state at image load.
  static constexpr UINT32 kLoadState = 1;

  // A state of 0 is replaced at the next draw; states above kMax keep their low 31 bits.
  constexpr explicit Generator(UINT32 State = kLoadState)
      : State_(static_cast<INT32>(State & kMax)) {}

  // The next value, 0 to kMax: State' = 16807 * State mod (2^31 - 1), by Schrage's method so
  // that no product leaves 32 bits (and no 64-bit division is needed on the 32-bit targets).
  constexpr UINT32 Next() {
    const INT32 State = State_ == 0 ? kZeroReplacement : State_;
    INT32 Value = kMultiplier * (State % kQuotient) - kRemainder * (State / kQuotient);
    if (Value < 0)
      Value += kModulus;
    State_ = Value;
    return static_cast<UINT32>(Value) & kMax;
  }

private:
  static constexpr INT32 kMultiplier = 16807;
  static constexpr INT32 kModulus = 0x7FFFFFFF;
  static constexpr INT32 kQuotient = kModulus / kMultiplier;  // 127773
  static constexpr INT32 kRemainder = kModulus % kMultiplier; // 2836
  static constexpr INT32 kZeroReplacement = 123459876;
  static_assert(kQuotient == 127773 && kRemainder == 2836);

  INT32 State_;
};

static_assert(Generator().Next() == 16807);

} // namespace picture

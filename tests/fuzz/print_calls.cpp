#include "print_calls.h"

#include <startup/print.h>

#include <array>
#include <cstdint>
#include <utility>

namespace calls {
namespace {

// The argument in its C type, as a caller of SPrint or Print passes it.
template <Kind K> [[gnu::always_inline]] inline auto Typed(UINTN W) {
  if constexpr (K == Kind::Ascii)
    return reinterpret_cast<const char*>(W);
  else if constexpr (K == Kind::Wide)
    return reinterpret_cast<const CHAR16*>(W);
  else if constexpr (K == Kind::Unsigned)
    return static_cast<unsigned>(W);
  else if constexpr (K == Kind::Int)
    return static_cast<int>(static_cast<uint32_t>(W));
  else if constexpr (K == Kind::Status)
    return static_cast<EFI_STATUS>(W);
  else
    return reinterpret_cast<VOID*>(W);
}

constexpr size_t kKinds = 6;

// A sequence of argument kinds as one number: the first argument's kind is the lowest digit.
constexpr Kind KindAt(size_t Code, size_t Position) {
  for (; Position > 0; --Position)
    Code /= kKinds;
  return static_cast<Kind>(Code % kKinds);
}

constexpr size_t Sequences(size_t Count) {
  size_t N = 1;
  for (; Count > 0; --Count)
    N *= kKinds;
  return N;
}

// The word of argument I, picked without a memory access that each of the many callers below
// would have the sanitizers check.
template <size_t I>
[[gnu::always_inline]] inline UINTN Pick(UINTN W0, UINTN W1, UINTN W2, UINTN W3) {
  static_assert(kMaxArgs == 4 && I < kMaxArgs);
  if constexpr (I == 0)
    return W0;
  else if constexpr (I == 1)
    return W1;
  else if constexpr (I == 2)
    return W2;
  else
    return W3;
}

// One small function per sequence of kinds, rather than a recursion through every prefix of
// every sequence for each caller: the same calls, with a fraction of the code to compile.
template <size_t Code, size_t... I>
UINTN CallWith(bool ToConsole, CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, UINTN W0,
               UINTN W1, UINTN W2, UINTN W3) {
  if (ToConsole)
    return Print(Format, Typed<KindAt(Code, I)>(Pick<I>(W0, W1, W2, W3))...);
  return SPrint(Buffer, Capacity, Format, Typed<KindAt(Code, I)>(Pick<I>(W0, W1, W2, W3))...);
}

using Caller = UINTN (*)(bool, CHAR16*, UINTN, const CHAR16*, UINTN, UINTN, UINTN, UINTN);

template <size_t... I, size_t... Codes>
constexpr std::array<Caller, sizeof...(Codes)> Callers(std::index_sequence<I...>,
                                                       std::index_sequence<Codes...>) {
  return {&CallWith<Codes, I...>...};
}

template <size_t Count = 0>
UINTN CallCount(bool ToConsole, CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, size_t Given,
                const Kind* Kinds, const UINTN* Words) {
  if constexpr (Count < kMaxArgs) {
    if (Given != Count)
      return CallCount<Count + 1>(ToConsole, Buffer, Capacity, Format, Given, Kinds, Words);
  }
  static constexpr auto Table =
      Callers(std::make_index_sequence<Count>(), std::make_index_sequence<Sequences(Count)>());
  size_t Code = 0;
  UINTN W[kMaxArgs] = {};
  for (size_t I = Count; I-- > 0;) {
    Code = Code * kKinds + static_cast<size_t>(Kinds[I]);
    W[I] = Words[I];
  }
  return Table[Code](ToConsole, Buffer, Capacity, Format, W[0], W[1], W[2], W[3]);
}

} // namespace

UINTN Call(bool ToConsole, CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, size_t Count,
           const Kind* Kinds, const UINTN* Words) {
  return CallCount(ToConsole, Buffer, Capacity, Format, Count, Kinds, Words);
}

} // namespace calls

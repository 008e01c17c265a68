// SPrint and Print called with each argument in the C type its directive reads, the arguments
// given as kinds and words. Compiled apart from the fuzzer and without the instrumentation: the
// callers only hand their arguments on, to a formatter that is instrumented.
#pragma once

#include <efi/efi.h>

#include <cstddef>

namespace calls {

constexpr size_t kMaxArgs = 4; // directives with an argument per format

enum class Kind { Ascii, Wide, Unsigned, Int, Status, Pointer };

// With ToConsole Print(Format, ...), else SPrint(Buffer, Capacity, Format, ...), with the first
// Count (at most kMaxArgs) of Kinds and Words.
UINTN Call(bool ToConsole, CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, size_t Count,
           const Kind* Kinds, const UINTN* Words);

} // namespace calls

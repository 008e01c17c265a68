// Formatted console output.
#pragma once

#include <efi/efi.h>
#include <stdarg.h>

// Longest text one Print call writes, in characters.
inline constexpr UINTN kPrintMaxLength = 320;

// Formats into Buffer (Capacity characters, terminator included), turning each line feed into
// carriage return and line feed. A directive is '%', an optional '0' flag, an optional decimal
// width, and one of: a (ASCII string), s (UTF-16 string), r (status text), c (character), d u x
// (32-bit signed, unsigned, upper-case hexadecimal), p (pointer: "0x" and every hexadecimal digit
// of its width), % (a '%'). The flag (pad with zeros, after any '-', instead of spaces before) and
// the width (a minimum, saturating at the largest UINTN) apply to d, u and x and are ignored by
// the others. A null string prints "(null)". Anything else after a '%' is no directive: the '%'
// stands as text and the text goes on just after it. The text is cut at the first character that
// does not fit, and nothing after it is written; a line feed's pair goes in whole or not at all.
// The work is bounded by the buffer: none is done once it is full. Returns the length of the text,
// without the terminator (which it always writes when Capacity is not 0). A null Format, or a
// null Buffer, is an empty text.
UINTN VSPrint(CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, va_list Args);
UINTN SPrint(CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, ...);

// Formats as VSPrint into a pool buffer of kPrintMaxLength characters and writes the result on
// the system table's ConOut. Returns the number of characters the console was given: the text up
// to its first NUL (a %c of 0 ends it early), or 0 when the console reports an error (it may have
// shown part of it). With no ConOut, no buffer or a null Format it writes nothing and returns 0.
UINTN Print(const CHAR16* Format, ...);

// "Success", "Not Found", ...: the text %r prints; null for a status it has no name for.
const char* StatusText(EFI_STATUS Status);

// Formatted console output.
#pragma once

#include <efi/efi.h>
#include <stdarg.h>

// Longest text one Print call writes, in characters.
inline constexpr UINTN kPrintMaxLength = 320;

// Formats into Buffer (Capacity characters, terminator included), turning each line feed into
// carriage return and line feed, and cuts the text where it would not fit. Directives: %a ASCII
// string, %s UTF-16 string, %r status text, %c character, %d %u %x (32-bit, optional '0' flag
// and width), %p pointer, %%. Returns the length, without the terminator.
UINTN VSPrint(CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, va_list Args);
UINTN SPrint(CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, ...);

// Formats as VSPrint into a pool buffer of kPrintMaxLength characters and writes the result on
// the system table's ConOut. Returns the number of characters written; 0 when there is no ConOut
// or no buffer.
UINTN Print(const CHAR16* Format, ...);

// "Success", "Not Found", ...: the text %r prints; null for a status it has no name for.
const char* StatusText(EFI_STATUS Status);

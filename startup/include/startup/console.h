// What a shell application writes and reads on its own, beside Print.
#pragma once

#include <efi/efi.h>

// Longest line Say writes, in characters.
inline constexpr UINTN kSayMaxLength = 640;

// Formats as VSPrint into a buffer on the stack and writes it on the system table's ConOut (with
// none, nothing): a line that must get out when pool does not, such as a checker's verdict.
void Say(const CHAR16* Format, ...);

// Whether two UTF-16 strings are the same, character for character.
bool Same(const CHAR16* A, const CHAR16* B);

/*
 * Builds terminated ASCII text in a buffer the caller owns, and copies such text to UTF-16. The
 * appending methods all come down to Add(char), which alone checks the room left and sets the cut
 * mark; they return the object so that calls can be chained. Once cut, a text stays cut until
 * Clear, so a caller can append freely and test Cut once at the end.
 */
#include "text.h"

#include <startup/division.h>

namespace squareboot {

void Text::Clear() {
  Length_ = 0;
  Cut_ = Capacity_ == 0;
  if (Capacity_ > 0)
    Buffer_[0] = '\0';
}

Text& Text::Add(char C) {
  // Room is needed for the character and its terminator: a capacity of 4 holds three characters.
  if (Cut_ || Capacity_ - Length_ < 2) {
    Cut_ = true;
    return *this;
  }
  Buffer_[Length_++] = C;
  Buffer_[Length_] = '\0';
  return *this;
}

Text& Text::Add(const char* Piece) {
  for (; Piece != nullptr && *Piece != '\0' && !Cut_; ++Piece)
    Add(*Piece);
  return *this;
}

Text& Text::AddPrintable(const char* Piece, UINTN Length) {
  for (UINTN I = 0; I < Length && !Cut_; ++I) {
    const char C = Piece[I];
    Add(C >= 0x20 && C < 0x7F ? C : '?');
  }
  return *this;
}

Text& Text::Wide(const CHAR16* Piece) {
  for (; Piece != nullptr && *Piece != u'\0' && !Cut_; ++Piece)
    Add(*Piece >= 0x20 && *Piece < 0x7F ? static_cast<char>(*Piece) : '?');
  return *this;
}

// By shifts and subtractions: IA32 has no 64-bit division without a helper.
Text& Text::Decimal(UINT64 Value, UINTN MinimumDigits) {
  // Twenty digits hold the largest UINT64, 18446744073709551615. They come out lowest first and
  // are added in reverse.
  char Digits[20];
  UINTN Count = 0;
  do {
    const auto Step = rtl::DivideUnsigned<uint64_t>(Value, 10);
    Digits[Count++] = static_cast<char>('0' + Step.Remainder);
    Value = Step.Quotient;
  } while (Value != 0);
  for (UINTN I = Count; I < MinimumDigits; ++I)
    Add('0');
  while (Count > 0)
    Add(Digits[--Count]);
  return *this;
}

Text& Text::Hex(UINT64 Value) {
  Add("0x");
  int Shift = 60;
  // Stops at the last digit even when it is zero, so 0 gives "0x0".
  while (Shift > 0 && ((Value >> Shift) & 0xF) == 0)
    Shift -= 4;
  for (; Shift >= 0; Shift -= 4)
    Add("0123456789ABCDEF"[(Value >> Shift) & 0xF]);
  return *this;
}

Text& Text::Tenths(UINT64 Value) {
  const auto Split = rtl::DivideUnsigned<uint64_t>(Value, 10);
  return Decimal(Split.Quotient).Add('.').Decimal(Split.Remainder);
}

Text& Text::Json(const char* Piece) {
  Add('"');
  for (; Piece != nullptr && *Piece != '\0' && !Cut_; ++Piece) {
    const auto C = static_cast<unsigned char>(*Piece);
    if (C == '"' || C == '\\')
      Add('\\').Add(static_cast<char>(C));
    else if (C < 0x20 || C >= 0x7F)
      Add("\\u00").Add("0123456789abcdef"[C >> 4]).Add("0123456789abcdef"[C & 0xF]);
    else
      Add(static_cast<char>(C));
  }
  return Add('"');
}

Text& Text::JsonOrNull(bool Has, const char* Piece) {
  return Has ? Json(Piece) : Add("null");
}

bool Widen(const char* From, CHAR16* To, UINTN Capacity) {
  UINTN I = 0;
  for (; From[I] != '\0'; ++I) {
    // Keeps one place for the terminator: "abc" needs a capacity of 4. On false, To may hold an
    // unterminated part of the text and must not be used.
    if (I + 1 >= Capacity)
      return false;
    To[I] = static_cast<CHAR16>(static_cast<unsigned char>(From[I]));
  }
  if (Capacity == 0)
    return false;
  To[I] = u'\0';
  return true;
}

} // namespace squareboot

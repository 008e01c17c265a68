// ASCII text into a fixed buffer: the console lines, the messages and results.json are built
// with it. Once a piece does not fit the text is marked cut and nothing more is added, so a
// cut text is never taken for a whole one.
#pragma once

#include <efi/efi.h>

namespace squareboot {

class Text {
public:
  Text(char* Buffer, UINTN Capacity) : Buffer_(Buffer), Capacity_(Capacity) { Clear(); }

  void Clear();
  Text& Add(const char* Piece);
  Text& Add(char C);
  // Characters outside printable ASCII become '?': the text reaches consoles and JSON.
  Text& AddPrintable(const char* Piece, UINTN Length);
  Text& Wide(const CHAR16* Piece);
  Text& Decimal(UINT64 Value, UINTN MinimumDigits = 1);
  // "0x" and the upper-case hexadecimal digits, no leading zeros ("0x0", "0x8000000E").
  Text& Hex(UINT64 Value);
  // Tenths as "5.1".
  Text& Tenths(UINT64 Value);
  // A JSON string with its quotes.
  Text& Json(const char* Piece);
  // Piece as a JSON string where Has, else null.
  Text& JsonOrNull(bool Has, const char* Piece);

  const char* Get() const { return Buffer_; }
  UINTN Length() const { return Length_; }
  bool Cut() const { return Cut_; }

private:
  char* Buffer_;
  UINTN Capacity_; // terminator included
  UINTN Length_ = 0;
  bool Cut_ = false;
};

// A Text with its own storage.
template <UINTN Capacity> class TextBuffer : public Text {
public:
  TextBuffer() : Text(Storage_, Capacity) {}
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

private:
  char Storage_[Capacity];
};

// Copies an ASCII text into a UTF-16 buffer of Capacity characters (terminator included); false
// when it does not fit.
bool Widen(const char* From, CHAR16* To, UINTN Capacity);

} // namespace squareboot

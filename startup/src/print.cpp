#include <startup/globals.h>
#include <startup/print.h>

namespace {

// Appends to a fixed buffer, always leaving room for the terminator. The text is cut at the first
// character that does not fit, and nothing after it is written either: the writer is then full,
// and every routine stops working on the text. A line feed goes in as a carriage return and a
// line feed together, or not at all.
class Writer {
public:
  Writer(CHAR16* Buffer, UINTN Capacity)
      : Buffer_(Buffer), Capacity_(Buffer != nullptr ? Capacity : 0) {}

  bool Full() const { return Full_; }
  void Put(CHAR16 C) {
    if (!Fits(C == u'\n' ? 2 : 1))
      return;
    if (C == u'\n')
      Buffer_[Length_++] = u'\r';
    Buffer_[Length_++] = C;
  }
  void Ascii(const char* Text) {
    for (; *Text != '\0' && !Full_; ++Text)
      Put(static_cast<CHAR16>(static_cast<unsigned char>(*Text)));
  }
  void Wide(const CHAR16* Text) {
    for (; *Text != u'\0' && !Full_; ++Text)
      Put(*Text);
  }
  void Repeat(CHAR16 C, UINTN Count) {
    for (; Count > 0 && !Full_; --Count)
      Put(C);
  }
  UINTN Finish() {
    if (Capacity_ > 0)
      Buffer_[Length_] = u'\0';
    return Length_;
  }

private:
  // Whether Count more characters fit before the terminator; once not, the writer is full.
  bool Fits(UINTN Count) {
    if (!Full_ && Capacity_ - Length_ > Count)
      return true;
    Full_ = true;
    return false;
  }

  CHAR16* Buffer_;
  UINTN Capacity_;
  UINTN Length_ = 0; // below Capacity_ whenever Capacity_ is not 0
  bool Full_ = false;
};

struct Field {
  bool ZeroPad = false;
  UINTN Width = 0;
};

void Number(Writer& Out, UINTN Value, unsigned Base, bool Negative, Field S) {
  CHAR16 Digits[sizeof(UINTN) * 8];
  UINTN Count = 0;
  do {
    Digits[Count++] = u"0123456789ABCDEF"[Value % Base];
    Value /= Base;
  } while (Value != 0);

  UINTN Length = Count + (Negative ? 1 : 0);
  UINTN Padding = S.Width > Length ? S.Width - Length : 0;
  if (!S.ZeroPad)
    Out.Repeat(u' ', Padding);
  if (Negative)
    Out.Put(u'-');
  if (S.ZeroPad)
    Out.Repeat(u'0', Padding);
  while (Count > 0)
    Out.Put(Digits[--Count]);
}

void Signed(Writer& Out, int Value, Field S) {
  bool Negative = Value < 0;
  // Negate in unsigned arithmetic so that the most negative value survives.
  unsigned Magnitude = Negative ? 0u - static_cast<unsigned>(Value) : static_cast<unsigned>(Value);
  Number(Out, Magnitude, 10, Negative, S);
}

void Status(Writer& Out, EFI_STATUS Value) {
  if (const char* Text = StatusText(Value)) {
    Out.Ascii(Text);
    return;
  }
  Out.Ascii("0x");
  Number(Out, Value, 16, false, {});
}

// Handles the directive at Format (just past the '%'); returns where the text goes on.
const CHAR16* Directive(Writer& Out, const CHAR16* Format, va_list& Args) {
  const CHAR16* Start = Format;
  Field S;
  if (*Format == u'0') {
    S.ZeroPad = true;
    ++Format;
  }
  // A width too large for UINTN saturates there: no buffer is that long, so it fills any.
  constexpr UINTN kWidest = ~UINTN{0};
  for (; *Format >= u'0' && *Format <= u'9'; ++Format) {
    const auto Digit = static_cast<UINTN>(*Format - u'0');
    S.Width = S.Width > (kWidest - Digit) / 10 ? kWidest : S.Width * 10 + Digit;
  }

  switch (*Format) {
  case u'a': {
    const char* Text = va_arg(Args, const char*);
    Out.Ascii(Text != nullptr ? Text : "(null)");
    break;
  }
  case u's': {
    const CHAR16* Text = va_arg(Args, const CHAR16*);
    if (Text != nullptr)
      Out.Wide(Text);
    else
      Out.Ascii("(null)");
    break;
  }
  case u'c':
    Out.Put(static_cast<CHAR16>(va_arg(Args, unsigned)));
    break;
  case u'r':
    Status(Out, va_arg(Args, EFI_STATUS));
    break;
  case u'd':
    Signed(Out, va_arg(Args, int), S);
    break;
  case u'u':
    Number(Out, va_arg(Args, unsigned), 10, false, S);
    break;
  case u'x':
    Number(Out, va_arg(Args, unsigned), 16, false, S);
    break;
  case u'p':
    Out.Ascii("0x");
    Number(Out, reinterpret_cast<UINTN>(va_arg(Args, VOID*)), 16, false, {true, sizeof(VOID*) * 2});
    break;
  case u'%':
    Out.Put(u'%');
    break;
  default:
    // Not a directive: the text stands as it is, the '%' included.
    Out.Put(u'%');
    return Start;
  }
  return Format + 1;
}

} // namespace

UINTN VSPrint(CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, va_list Args) {
  Writer Out(Buffer, Capacity);
  if (Format == nullptr)
    return Out.Finish();
  va_list Local;
  va_copy(Local, Args);
  while (*Format != u'\0' && !Out.Full()) {
    if (*Format == u'%')
      Format = Directive(Out, Format + 1, Local);
    else
      Out.Put(*Format++);
  }
  va_end(Local);
  return Out.Finish();
}

UINTN SPrint(CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Length = VSPrint(Buffer, Capacity, Format, Args);
  va_end(Args);
  return Length;
}

UINTN Print(const CHAR16* Format, ...) {
  if (Format == nullptr || gST == nullptr || gST->ConOut == nullptr)
    return 0;
  VOID* Memory = nullptr;
  constexpr UINTN Capacity = kPrintMaxLength + 1;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Capacity * sizeof(CHAR16), &Memory)) ||
      Memory == nullptr)
    return 0;
  auto* Buffer = static_cast<CHAR16*>(Memory);

  va_list Args;
  va_start(Args, Format);
  VSPrint(Buffer, Capacity, Format, Args);
  va_end(Args);

  // The console takes the text up to its first NUL, which a %c may have put before the end.
  UINTN Written = 0;
  while (Buffer[Written] != u'\0')
    ++Written;
  if (EFI_ERROR(gST->ConOut->OutputString(gST->ConOut, Buffer)))
    Written = 0;
  gBS->FreePool(Buffer);
  return Written;
}

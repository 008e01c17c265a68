// Fuzzes the formatter: VSPrint (through SPrint) into a buffer of any capacity, and Print onto
// the fake firmware's console, each checked against a model of the directive grammar that print.h
// documents. The input gives the capacity, the format and every argument.
#include "../host/fake_firmware.h"
#include "model.h"
#include "print_calls.h"

#include <startup/print.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using calls::Kind;
using calls::kMaxArgs;

struct Arg {
  Kind K;
  std::string AsciiText;
  std::u16string WideText;
  bool Null = false;
  uint32_t Bits = 0;
  UINTN Word = 0;

  const char* Ascii() const { return Null ? nullptr : AsciiText.c_str(); }
  const CHAR16* Wide() const { return Null ? nullptr : WideText.c_str(); }
};

// The text a format gives, as units: one character, or the carriage return and line feed a line
// feed becomes, which the cut keeps together. It stops once Limit characters are made: the cut
// has happened by then.
struct Text {
  size_t Limit;
  std::vector<std::u16string> Units;
  size_t Length = 0;
  bool Done() const { return Length >= Limit; }
  void Put(char16_t C) {
    if (Done())
      return;
    Units.push_back(C == u'\n' ? std::u16string(u"\r\n") : std::u16string(1, C));
    Length += Units.back().size();
  }
  void Put(const std::u16string& S) {
    for (char16_t C : S)
      Put(C);
  }
  void Repeat(char16_t C, uint64_t Count) {
    for (; Count > 0 && !Done(); --Count)
      Put(C);
  }
  // What a buffer of Capacity characters holds: units while they fit before the terminator.
  std::u16string Cut(size_t Capacity) const {
    std::u16string Out;
    for (const std::u16string& U : Units) {
      if (Capacity == 0 || Out.size() + U.size() > Capacity - 1)
        break;
      Out += U;
    }
    return Out;
  }
};

bool IsDigit(char16_t C) {
  return C >= u'0' && C <= u'9';
}

// One directive as print.h has it: '%' ['0'] [digits] conversion.
struct Directive {
  size_t End; // just past the conversion
  bool Zero;
  uint64_t Width; // saturated far above any capacity
  char16_t Conversion;
};

bool Parse(const std::u16string& F, size_t Percent, Directive& D) {
  size_t I = Percent + 1;
  D.Zero = I < F.size() && F[I] == u'0';
  if (D.Zero)
    ++I;
  D.Width = 0;
  for (; I < F.size() && IsDigit(F[I]); ++I)
    D.Width = D.Width > 100000000 ? D.Width : D.Width * 10 + (F[I] - u'0');
  if (I >= F.size())
    return false;
  D.Conversion = F[I];
  D.End = I + 1;
  return std::u16string_view(u"asrcduxp%").find(D.Conversion) != std::u16string_view::npos;
}

bool TakesArgument(char16_t Conversion) {
  return Conversion != u'%';
}

void Field(Text& T, const std::u16string& Digits, bool Negative, const Directive& D) {
  const uint64_t Length = Digits.size() + (Negative ? 1 : 0);
  const uint64_t Padding = D.Width > Length ? D.Width - Length : 0;
  if (!D.Zero)
    T.Repeat(u' ', Padding);
  if (Negative)
    T.Put(u'-');
  if (D.Zero)
    T.Repeat(u'0', Padding);
  T.Put(Digits);
}

std::u16string Decimal(uint64_t Value) {
  std::u16string Digits;
  do {
    Digits.insert(Digits.begin(), static_cast<char16_t>(u'0' + Value % 10));
    Value /= 10;
  } while (Value != 0);
  return Digits;
}

Text Model(const std::u16string& F, const std::vector<Arg>& Args, size_t Limit) {
  Text T{Limit, {}};
  size_t Next = 0;
  for (size_t I = 0; I < F.size() && !T.Done();) {
    Directive D;
    if (F[I] != u'%') {
      T.Put(F[I++]);
      continue;
    }
    if (!Parse(F, I, D)) {
      T.Put(u'%');
      ++I;
      continue;
    }
    I = D.End;
    if (D.Conversion == u'%') {
      T.Put(u'%');
      continue;
    }
    const Arg& A = Args.at(Next++);
    switch (D.Conversion) {
    case u'a':
      T.Put(A.Null ? u"(null)" : model::Widen(A.AsciiText.c_str()));
      break;
    case u's':
      T.Put(A.Null ? u"(null)" : A.WideText);
      break;
    case u'c':
      T.Put(static_cast<char16_t>(A.Bits));
      break;
    case u'r':
      T.Put(model::StatusDirective(A.Word));
      break;
    case u'd': {
      const auto Value = static_cast<int32_t>(A.Bits);
      const bool Negative = Value < 0;
      Field(T, Decimal(Negative ? -int64_t{Value} : Value), Negative, D);
      break;
    }
    case u'u':
      Field(T, Decimal(A.Bits), false, D);
      break;
    case u'x':
      Field(T, model::Hex(A.Bits), false, D);
      break;
    case u'p':
      T.Put(u"0x" + model::Hex(A.Word, 2 * sizeof(void*)));
      break;
    }
  }
  return T;
}

// An argument as one word, which the callers below turn back into its C type.
UINTN Word(const Arg& A) {
  switch (A.K) {
  case Kind::Ascii:
    return reinterpret_cast<UINTN>(A.Ascii());
  case Kind::Wide:
    return reinterpret_cast<UINTN>(A.Wide());
  case Kind::Unsigned:
  case Kind::Int:
    return A.Bits;
  case Kind::Status:
  case Kind::Pointer:
    return A.Word;
  }
  return 0;
}

// Each argument as its kind and one word, for the callers that pass it in its C type.
UINTN Call(bool ToConsole, CHAR16* Buffer, UINTN Capacity, const CHAR16* Format,
           const std::vector<Arg>& Args) {
  Kind Kinds[kMaxArgs] = {};
  UINTN Words[kMaxArgs] = {};
  for (size_t I = 0; I < Args.size(); ++I) {
    Kinds[I] = Args[I].K;
    Words[I] = Word(Args[I]);
  }
  return calls::Call(ToConsole, Buffer, Capacity, Format, Args.size(), Kinds, Words);
}

Kind KindOf(char16_t Conversion) {
  switch (Conversion) {
  case u'a':
    return Kind::Ascii;
  case u's':
    return Kind::Wide;
  case u'd':
    return Kind::Int;
  case u'r':
    return Kind::Status;
  case u'p':
    return Kind::Pointer;
  default: // c u x
    return Kind::Unsigned;
  }
}

// Format pieces the input picks from; anything else is a raw character.
constexpr const char16_t* kPieces[] = {u"%",
                                       u"0",
                                       u"1",
                                       u"5",
                                       u"9",
                                       u"a",
                                       u"s",
                                       u"r",
                                       u"c",
                                       u"d",
                                       u"u",
                                       u"x",
                                       u"p",
                                       u"%%",
                                       u"\n",
                                       u"\r",
                                       u"q",
                                       u" ",
                                       u"A",
                                       u"%0",
                                       u"%d",
                                       u"%s",
                                       u"%x",
                                       u"%c",
                                       u"%r",
                                       u"%a",
                                       u"%p",
                                       u"99999999999999999999",
                                       u"18446744073709551617",
                                       u"4294967297",
                                       u"1000000000",
                                       u"\xFFFF"};

void Fail(const char* What, const std::u16string& Format, const std::u16string& Got,
          const std::u16string& Want) {
  auto Show = [](const std::u16string& S) {
    std::string Out;
    for (char16_t C : S) {
      char Text[12];
      std::snprintf(Text, sizeof Text, C >= 32 && C < 127 ? "%c" : "\\u%04X", C);
      Out += Text;
    }
    return Out;
  };
  std::fprintf(stderr, "%s\n  format: %s\n  got:    %s\n  model:  %s\n", What, Show(Format).c_str(),
               Show(Got).c_str(), Show(Want).c_str());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzedDataProvider In(Data, Size);
  const size_t Capacity = In.ConsumeIntegralInRange<size_t>(0, 400);
  const uint8_t PrintFailure = In.ConsumeIntegral<uint8_t>() % 8;

  // The format, cut before a directive beyond kMaxArgs arguments.
  std::u16string Format;
  const size_t Pieces = In.ConsumeIntegralInRange<size_t>(0, 48);
  for (size_t I = 0; I < Pieces && In.remaining_bytes() > 0; ++I) {
    const uint8_t Pick = In.ConsumeIntegral<uint8_t>();
    if (Pick < std::size(kPieces))
      Format += kPieces[Pick];
    else if (char16_t Raw = In.ConsumeIntegral<uint16_t>())
      Format += Raw;
  }
  std::vector<Arg> Args;
  for (size_t I = 0; I < Format.size();) {
    Directive D;
    if (Format[I] != u'%') {
      ++I;
      continue;
    }
    if (!Parse(Format, I, D)) {
      ++I;
      continue;
    }
    if (TakesArgument(D.Conversion)) {
      if (Args.size() == kMaxArgs) {
        Format.resize(I);
        break;
      }
      Arg A{KindOf(D.Conversion), {}, {}};
      A.Null = In.ConsumeIntegral<uint8_t>() < 32;
      A.AsciiText = In.ConsumeRandomLengthString(40);
      A.AsciiText = A.AsciiText.c_str(); // up to its first NUL, as C reads it
      for (size_t N = In.ConsumeIntegralInRange<size_t>(0, 40); N > 0; --N)
        if (char16_t C = In.ConsumeIntegral<uint16_t>())
          A.WideText += C;
      A.Bits = In.ConsumeIntegral<uint32_t>();
      A.Word = In.ConsumeIntegral<UINTN>();
      if (A.K == Kind::Status && In.ConsumeBool()) { // mostly codes with names
        const auto& Name = model::kStatusNames[A.Bits % std::size(model::kStatusNames)];
        A.Word = Name.Code | (Name.Error ? static_cast<UINTN>(model::kErrorBit) : 0);
      }
      Args.push_back(A);
    }
    I = D.End;
  }

  // VSPrint, through SPrint, into a buffer of exactly Capacity characters (one for 0, which must
  // stay untouched), so that the address sanitizer sees any write past it.
  const Text Expected = Model(Format, Args, Capacity + 2);
  const std::u16string Want = Expected.Cut(Capacity);
  std::unique_ptr<CHAR16[]> Buffer(new CHAR16[Capacity == 0 ? 1 : Capacity]);
  for (size_t I = 0; I < (Capacity == 0 ? 1 : Capacity); ++I)
    Buffer[I] = u'#';
  UINTN Length = ~UINTN{0};
  Length = Call(false, Buffer.get(), Capacity, Format.c_str(), Args);
  if (Capacity == 0) {
    if (Length != 0 || Buffer[0] != u'#')
      Fail("SPrint into no room wrote", Format, std::u16string(1, Buffer[0]), u"#");
  } else {
    const std::u16string Got(Buffer.get(), Length < Capacity ? Length : Capacity);
    if (Length != Want.size() || Got != Want || Buffer[Length] != u'\0')
      Fail("SPrint differs from the model", Format, Got, Want);
    for (size_t I = Length + 1; I < Capacity; ++I)
      if (Buffer[I] != u'#')
        Fail("SPrint wrote past its terminator", Format, Got, Want);
  }

  // Print: the text cut at kPrintMaxLength, up to its first NUL, onto ConOut.
  fake::Firmware F;
  F.PrepareForMain();
  if (PrintFailure == 1)
    F.Inject = {1, false, EFI_OUT_OF_RESOURCES}; // AllocatePool
  else if (PrintFailure == 2)
    F.Inject = {2, false, EFI_DEVICE_ERROR}; // OutputString
  else if (PrintFailure == 3)
    F.Inject = {3, false, EFI_INVALID_PARAMETER}; // FreePool
  else if (PrintFailure == 4)
    F.Inject = {2, false, EFI_WARN_UNKNOWN_GLYPH};
  UINTN Written = ~UINTN{0};
  Written = Call(true, nullptr, 0, Format.c_str(), Args);
  std::u16string Shown = Model(Format, Args, kPrintMaxLength + 2).Cut(kPrintMaxLength + 1);
  Shown = Shown.substr(0, Shown.find(u'\0'));
  const std::u16string Console = PrintFailure == 1 || PrintFailure == 2 ? u"" : Shown;
  const UINTN WantWritten = PrintFailure == 1 || PrintFailure == 2 ? 0 : Shown.size();
  if (F.ConOut.Text != Console || Written != WantWritten)
    Fail("Print differs from the model", Format, F.ConOut.Text, Console);
  if (F.LeakedPoolCount() != 0 || !F.Faults.empty())
    Fail("Print left pool or misused the firmware", Format, F.ConOut.Text, Console);
  return 0;
}

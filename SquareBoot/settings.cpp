/*
 * Turns the bytes of the settings file into a Settings value, or into one line naming the first
 * fault. ParseSettings cuts the input into lines; Line strips the comment, looks the key up in the
 * kKeys table and calls that key's parser, which writes its part of Out only once the value has
 * proved good. The Seen flags belong to ParseSettings and are carried from line to line to catch a
 * key given twice. Spans point into the caller's bytes, so nothing is allocated. DescribeModes
 * goes the other way, from the modes choice back to text.
 */
#include "settings.h"

namespace squareboot {
namespace {

// A stretch of the caller's bytes with no terminator: Size alone bounds what may be read.
struct Span {
  const char* Data;
  UINTN Size;

  bool Is(const char* Word) const {
    UINTN I = 0;
    // Word's terminator is tested before the bytes are compared, so a Word shorter than the span
    // ends the match without being read past its end. The test after the loop refuses a mere
    // prefix: "al" does not match "all".
    for (; I < Size; ++I)
      if (Word[I] == '\0' || Word[I] != Data[I])
        return false;
    return Word[I] == '\0';
  }
};

bool Blank(char C) {
  return C == ' ' || C == '\t';
}

Span Trim(Span S) {
  while (S.Size > 0 && Blank(S.Data[0])) {
    ++S.Data;
    --S.Size;
  }
  // A span of blanks alone is already empty here, and the size test keeps Data[Size - 1] from
  // being read then.
  while (S.Size > 0 && Blank(S.Data[S.Size - 1]))
    --S.Size;
  return S;
}

// A decimal number from 1 to Max, with no sign and no leading zero.
bool Number(Span S, UINT32 Min, UINT32 Max, UINT32& Value) {
  // Nine digits at most keep Result at or below 999999999, so the UINT32 arithmetic cannot wrap.
  // "0" passes this test and is left to the range check below; "007" is refused here.
  if (S.Size == 0 || S.Size > 9 || (S.Data[0] == '0' && S.Size > 1))
    return false;
  UINT32 Result = 0;
  for (UINTN I = 0; I < S.Size; ++I) {
    if (S.Data[I] < '0' || S.Data[I] > '9')
      return false;
    Result = Result * 10 + static_cast<UINT32>(S.Data[I] - '0');
  }
  if (Result < Min || Result > Max)
    return false;
  Value = Result;
  return true;
}

constexpr UINT32 kMaxResolution = 65535;

bool ModeList(Span Value, Settings& Out, Text& Error) {
  // The list is gathered apart from Out, so a fault in a later item leaves Out's modes as they
  // were.
  Settings Parsed;
  Parsed.Modes = ModeChoice::List;
  UINTN Start = 0;
  // The bound is inclusive so that an empty value or a trailing comma still yields an empty item,
  // which is refused. "640x480," has size 8: the first item ends at 7, Start becomes 8, and the
  // item there is empty.
  while (Start <= Value.Size) {
    UINTN End = Start;
    while (End < Value.Size && Value.Data[End] != ',')
      ++End;
    const Span Item = Trim({Value.Data + Start, End - Start});
    UINTN X = 0;
    while (X < Item.Size && Item.Data[X] != 'x')
      ++X;
    ModeSize Size{};
    // The missing 'x' must be ruled out first, since Item.Size - X - 1 would wrap if X were
    // Item.Size. For "1024x768" X is 4, leaving four characters for the width and three for the
    // height.
    if (X == Item.Size || !Number({Item.Data, X}, 1, kMaxResolution, Size.Width) ||
        !Number({Item.Data + X + 1, Item.Size - X - 1}, 1, kMaxResolution, Size.Height)) {
      Error.Add("mode '").AddPrintable(Item.Data, Item.Size).Add("' is not WIDTHxHEIGHT");
      return false;
    }
    for (UINTN I = 0; I < Parsed.ListedCount; ++I) {
      if (Parsed.Listed[I].Width == Size.Width && Parsed.Listed[I].Height == Size.Height) {
        Error.Add("mode ").Decimal(Size.Width).Add('x').Decimal(Size.Height).Add(" listed twice");
        return false;
      }
    }
    // Tested before the store, so the index below stays inside Listed.
    if (Parsed.ListedCount == kMaxListedModes) {
      Error.Add("more than ").Decimal(kMaxListedModes).Add(" modes listed");
      return false;
    }
    Parsed.Listed[Parsed.ListedCount++] = Size;
    Start = End + 1;
  }
  Out.Modes = Parsed.Modes;
  Out.ListedCount = Parsed.ListedCount;
  for (UINTN I = 0; I < Parsed.ListedCount; ++I)
    Out.Listed[I] = Parsed.Listed[I];
  return true;
}

bool Modes(Span Value, Settings& Out, Text& Error) {
  if (Value.Is("current")) {
    Out.Modes = ModeChoice::Current;
    return true;
  }
  if (Value.Is("all")) {
    Out.Modes = ModeChoice::All;
    return true;
  }
  return ModeList(Value, Out, Error);
}

bool Wait(Span Value, Settings& Out, Text& Error) {
  UINT32 Seconds = 0;
  // Zero has its own branch because Number is called with a minimum of 1 below.
  if (Value.Is("0")) {
    Out.WaitSeconds = 0;
    return true;
  }
  if (!Number(Value, 1, kMaxWaitSeconds, Seconds)) {
    Error.Add("wait '")
        .AddPrintable(Value.Data, Value.Size)
        .Add("' is not a number of seconds from 0 to ")
        .Decimal(kMaxWaitSeconds);
    return false;
  }
  Out.WaitSeconds = Seconds;
  return true;
}

bool IdentityKey(Span Value, Settings& Out, Text& Error) {
  if (Value.Is("basic") || Value.Is("full")) {
    Out.FullIdentity = Value.Is("full");
    return true;
  }
  Error.Add("identity '").AddPrintable(Value.Data, Value.Size).Add("' is not basic or full");
  return false;
}

bool ConformKey(Span Value, Settings& Out, Text& Error) {
  if (Value.Is("yes") || Value.Is("no")) {
    Out.Conform = Value.Is("yes");
    return true;
  }
  Error.Add("conform '").AddPrintable(Value.Data, Value.Size).Add("' is not yes or no");
  return false;
}

// A plain file name in the target's folder: no path, nothing the volume could take otherwise.
bool DriverKey(Span Value, Settings& Out, Text& Error) {
  // More than four characters means at least one stands before ".efi", and lets End step back four
  // without leaving the value. The upper limit leaves room for the terminator in Driver.
  bool Plain = Value.Size > 4 && Value.Size <= kMaxDriverName && Value.Data[0] != '.';
  for (UINTN I = 0; I < Value.Size && Plain; ++I) {
    const char C = Value.Data[I];
    Plain = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
            C == '-' || C == '_' || C == '.';
  }
  const char* End = Plain ? Value.Data + Value.Size - 4 : Value.Data;
  // Setting bit 0x20 folds upper case to lower, so "A.EFI" passes as "a.efi" does.
  Plain = Plain && End[0] == '.' && (End[1] | 0x20) == 'e' && (End[2] | 0x20) == 'f' &&
          (End[3] | 0x20) == 'i';
  if (!Plain) {
    Error.Add("driver '")
        .AddPrintable(Value.Data, Value.Size)
        .Add("' is not a file name such as GopDriver.efi (letters, digits, - _ ., at most ")
        .Decimal(kMaxDriverName)
        .Add(" characters)");
    return false;
  }
  for (UINTN I = 0; I < Value.Size; ++I)
    Out.Driver[I] = Value.Data[I];
  Out.Driver[Value.Size] = '\0';
  return true;
}

// A key's row here is also its index in Seen. A new key needs a row, and its name in the list that
// Line's unknown-key message spells out.
constexpr struct {
  const char* Name;
  bool (*Parse)(Span Value, Settings& Out, Text& Error);
} kKeys[] = {{"modes", Modes},
             {"wait", Wait},
             {"identity", IdentityKey},
             {"conform", ConformKey},
             {"driver", DriverKey}};
constexpr UINTN kKeyCount = sizeof kKeys / sizeof kKeys[0];

// One line, comment and line end removed. Reports its own fault after "line N: ".
bool Line(Span L, bool (&Seen)[kKeyCount], Settings& Out, Text& Error) {
  for (UINTN I = 0; I < L.Size; ++I)
    if (L.Data[I] == '#')
      L.Size = I;
  L = Trim(L);
  if (L.Size == 0)
    return true;
  for (UINTN I = 0; I < L.Size; ++I) {
    // Unsigned, so that bytes from 0x80 up compare as large values and not as negative ones.
    const auto C = static_cast<unsigned char>(L.Data[I]);
    if (C < 0x20 && C != '\t') {
      Error.Add("a control character");
      return false;
    }
    if (C >= 0x7F) {
      Error.Add("a character that is not ASCII");
      return false;
    }
  }
  UINTN Equals = 0;
  // The first '=' divides the line; a later one becomes part of the value.
  while (Equals < L.Size && L.Data[Equals] != '=')
    ++Equals;
  if (Equals == L.Size) {
    Error.Add("'").AddPrintable(L.Data, L.Size).Add("' is not key=value");
    return false;
  }
  const Span Key = Trim({L.Data, Equals});
  const Span Value = Trim({L.Data + Equals + 1, L.Size - Equals - 1});
  UINTN K = 0;
  while (K < kKeyCount && !Key.Is(kKeys[K].Name))
    ++K;
  if (K == kKeyCount) {
    Error.Add("unknown key '")
        .AddPrintable(Key.Data, Key.Size)
        .Add("' (modes, wait, identity, conform, driver)");
    return false;
  }
  if (Seen[K]) {
    Error.Add(kKeys[K].Name).Add(" set twice");
    return false;
  }
  // Marked before the value is parsed, so a key whose first value was bad is not tried again on a
  // later line and keeps its default.
  Seen[K] = true;
  return kKeys[K].Parse(Value, Out, Error);
}

} // namespace

bool ParseSettings(const char* Data, UINTN Size, Settings& Out, Text& Error) {
  Out = Settings{};
  Error.Clear();
  UINTN Start = 0;
  // A UTF-8 byte order mark, as some editors write one.
  if (Size >= 3 && Data[0] == '\xEF' && Data[1] == '\xBB' && Data[2] == '\xBF')
    Start = 3;
  bool Seen[kKeyCount] = {}, Good = true;
  UINTN Number = 1;
  TextBuffer<160> LineError;
  while (Start < Size) {
    UINTN End = Start;
    while (End < Size && Data[End] != '\n')
      ++End;
    UINTN Length = End - Start;
    // One CR before the line end is dropped; a CR elsewhere outside a comment reaches Line as a
    // control character and is a fault.
    if (Length > 0 && Data[Start + Length - 1] == '\r')
      --Length;
    LineError.Clear();
    // Line stands before Good in the test so that it runs on every line, even after a fault: later
    // valid keys still reach Out, while Error keeps the first fault only.
    if (!Line({Data + Start, Length}, Seen, Out, LineError) && Good) {
      Error.Add("settings.txt line ").Decimal(Number).Add(": ").Add(LineError.Get());
      Good = false;
    }
    Start = End + 1;
    ++Number;
  }
  return Good;
}

void DescribeModes(const Settings& S, Text& Out) {
  if (S.Modes == ModeChoice::Current) {
    Out.Add("current");
    return;
  }
  if (S.Modes == ModeChoice::All) {
    Out.Add("all");
    return;
  }
  for (UINTN I = 0; I < S.ListedCount; ++I) {
    if (I > 0)
      Out.Add(',');
    Out.Decimal(S.Listed[I].Width).Add('x').Decimal(S.Listed[I].Height);
  }
}

} // namespace squareboot

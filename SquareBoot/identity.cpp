/*
 * Collects what the firmware says about the machine into one Identity, then writes that as JSON.
 * ReadIdentity clears the Identity and reads the firmware's revisions, the SMBIOS structures, the
 * display modes and the clock in turn; a step that fails adds a line to Problems and the next one
 * still runs. For SMBIOS, a checked entry point gives a Table, Walk steps through its structures,
 * and ReadFields picks strings by the rows of kFields. SmbiosJson goes through the same rows, so
 * that table ties reading to writing. Full has to be set before the structures are read, since it
 * decides whether serial numbers and the UUID are taken.
 */
#include "identity.h"

#include "runs.h"

#include <efi/smbios.h>
#include <startup/division.h>
#include <startup/globals.h>
#include <startup/print.h>

// The build writes the commit it builds (tools of the build: SquareBoot/version.cmake); the host
// tests define their own.
#if __has_include(<squareboot_version.h>)
#include <squareboot_version.h>
#endif

namespace squareboot {
namespace {

// One string to take from a structure. A row's index in kFields is also its index in Identity's
// HasField and Field, so reading and writing agree by position alone.
struct FieldRow {
  UINT8 Type;
  // Where in the structure's formatted area the string's number is; the text itself is in the
  // strings that follow that area.
  UINT8 Offset;
  const char* Group; // the JSON object it goes in
  const char* Key;
  bool Personal; // only with identity=full
};

// In the order results.json gives them, a group's rows together.
constexpr FieldRow kFields[] = {
    {SMBIOS_TYPE_SYSTEM_INFORMATION, SMBIOS_SYSTEM_MANUFACTURER, "system", "manufacturer", false},
    {SMBIOS_TYPE_SYSTEM_INFORMATION, SMBIOS_SYSTEM_PRODUCT_NAME, "system", "product", false},
    {SMBIOS_TYPE_SYSTEM_INFORMATION, SMBIOS_SYSTEM_VERSION, "system", "version", false},
    {SMBIOS_TYPE_SYSTEM_INFORMATION, SMBIOS_SYSTEM_FAMILY, "system", "family", false},
    {SMBIOS_TYPE_SYSTEM_INFORMATION, SMBIOS_SYSTEM_SERIAL_NUMBER, "system", "serial_number", true},
    {SMBIOS_TYPE_BASEBOARD_INFORMATION, SMBIOS_BASEBOARD_MANUFACTURER, "baseboard", "manufacturer",
     false},
    {SMBIOS_TYPE_BASEBOARD_INFORMATION, SMBIOS_BASEBOARD_PRODUCT, "baseboard", "product", false},
    {SMBIOS_TYPE_BASEBOARD_INFORMATION, SMBIOS_BASEBOARD_SERIAL_NUMBER, "baseboard",
     "serial_number", true},
    {SMBIOS_TYPE_BIOS_INFORMATION, SMBIOS_BIOS_VENDOR, "bios", "vendor", false},
    {SMBIOS_TYPE_BIOS_INFORMATION, SMBIOS_BIOS_VERSION, "bios", "version", false},
    {SMBIOS_TYPE_BIOS_INFORMATION, SMBIOS_BIOS_RELEASE_DATE, "bios", "release_date", false},
};
// HasField and Field are indexed by row, so a row added without raising the count stops the build
// here instead of writing past them.
static_assert(sizeof kFields / sizeof kFields[0] == kIdentityFieldCount);

// One past the UUID's last byte. A structure whose length is below this ends before or inside the
// UUID, and none of it is read.
constexpr UINT32 kUuidOffsetEnd = SMBIOS_SYSTEM_UUID + 16;

// Keeps the first kMaxIdentityProblems lines and counts the rest, so a badly damaged table cannot
// push out the earlier problems; IdentityJson writes the count as the list's last entry.
void AddProblem(Identity& Id, const Text& Line) {
  if (Id.ProblemCount == kMaxIdentityProblems) {
    ++Id.ProblemsDropped;
    return;
  }
  Text Out(Id.Problems[Id.ProblemCount++], sizeof Id.Problems[0]);
  Out.Add(Line.Get());
}

void StatusWords(Text& Out, EFI_STATUS Status) {
  if (const char* Name = StatusText(Status))
    Out.Add(Name);
  else
    Out.Hex(Status);
}

// Compares a fixed number of bytes because the anchors in an entry point have no ending zero.
bool Same(const UINT8* Bytes, const char* Text, UINTN Length) {
  for (UINTN I = 0; I < Length; ++I)
    if (Bytes[I] != static_cast<UINT8>(Text[I]))
      return false;
  return true;
}

// The sum is kept to 8 bits, so it wraps: 0xF0 + 0x10 is 0x100, which counts as 0.
bool SumsToZero(const UINT8* Bytes, UINTN Length) {
  UINT8 Sum = 0;
  for (UINTN I = 0; I < Length; ++I)
    Sum = static_cast<UINT8>(Sum + Bytes[I]);
  return Sum == 0;
}

// Where the structures are: Count 0 when the entry point gives no count (64-bit), and the end of
// table structure alone ends them.
struct Table {
  // Points into the firmware's own memory; the structures are read in place.
  const UINT8* Data = nullptr;
  // The bound for every read of the table: NextStructure checks each structure and its strings
  // against it.
  UINT32 Length = 0;
  UINT32 Count = 0;
};

// Accepts a table whose address fits a pointer and whose end does not wrap. In a 32-bit loader,
// address 0xFFFFF000 leaves 0xFFF bytes, so a length of 0x2000 is refused. The test for the
// address comes first, as the cast in the second one would drop its upper bits.
bool Place(UINT64 Address, UINT32 Length, Table& Out, Text& Why) {
  if (Address == 0) {
    Why.Add("the table's address is 0");
    return false;
  }
  if (Address > ~UINTN{0} || ~UINTN{0} - static_cast<UINTN>(Address) < Length) {
    Why.Add("the table at ").Hex(Address).Add(" is out of this loader's reach");
    return false;
  }
  Out.Data = reinterpret_cast<const UINT8*>(static_cast<UINTN>(Address));
  Out.Length = Length;
  return true;
}

// Goes from anchor to length to checksum, because the checksum runs over as many bytes as the
// length says. The version is stored after everything has passed, so a refused entry point leaves
// no version behind when the 32-bit one is tried next.
bool EntryPoint64(const VOID* At, Identity& Id, Table& Out, Text& Why) {
  const auto* Bytes = static_cast<const UINT8*>(At);
  const auto* E = static_cast<const SMBIOS_TABLE_3_0_ENTRY_POINT*>(At);
  if (!Same(Bytes, "_SM3_", 5)) {
    Why.Add("no _SM3_ anchor");
    return false;
  }
  // Only the length this layout has: the checksum covers the length given, and no more bytes
  // than these are known to be there.
  if (E->EntryPointLength != sizeof *E) {
    Why.Add("entry point length ").Decimal(E->EntryPointLength).Add(" is not 24");
    return false;
  }
  if (!SumsToZero(Bytes, E->EntryPointLength)) {
    Why.Add("entry point checksum wrong");
    return false;
  }
  // The address is an array of bytes, lowest first, so it is built from byte 7 down to byte 0.
  UINT64 Address = 0;
  for (int I = 7; I >= 0; --I)
    Address = Address << 8 | E->TableAddress[I];
  if (!Place(Address, E->TableMaximumSize, Out, Why))
    return false;
  Id.SmbiosMajor = E->MajorVersion;
  Id.SmbiosMinor = E->MinorVersion;
  return true;
}

// Like EntryPoint64, but with two anchors and two checksums, and it sets Count, which lets Walk
// stop without an end-of-table structure.
bool EntryPoint32(const VOID* At, Identity& Id, Table& Out, Text& Why) {
  const auto* Bytes = static_cast<const UINT8*>(At);
  const auto* E = static_cast<const SMBIOS_TABLE_ENTRY_POINT*>(At);
  constexpr UINTN kIntermediate = offsetof(SMBIOS_TABLE_ENTRY_POINT, IntermediateAnchorString);
  if (!Same(Bytes, "_SM_", 4) || !Same(Bytes + kIntermediate, "_DMI_", 5)) {
    Why.Add("no _SM_ and _DMI_ anchors");
    return false;
  }
  // 30: what some firmware of SMBIOS 2.1 gave for the 31 bytes.
  if (E->EntryPointLength != sizeof *E && E->EntryPointLength != sizeof *E - 1) {
    Why.Add("entry point length ").Decimal(E->EntryPointLength).Add(" is not 31");
    return false;
  }
  // The first sum follows the length given, 30 or 31 bytes; the second runs from the _DMI_ anchor
  // to the end of the layout whichever length was given.
  if (!SumsToZero(Bytes, E->EntryPointLength) ||
      !SumsToZero(Bytes + kIntermediate, sizeof *E - kIntermediate)) {
    Why.Add("entry point checksum wrong");
    return false;
  }
  if (!Place(E->TableAddress, E->TableLength, Out, Why))
    return false;
  Out.Count = E->NumberOfSmbiosStructures;
  Id.SmbiosMajor = E->MajorVersion;
  Id.SmbiosMinor = E->MinorVersion;
  return true;
}

// One structure as found in the table: its formatted area and its strings, both within it.
struct Structure {
  const UINT8* Data;
  UINT8 Length;
  const UINT8* Strings;
  UINT32 StringsLength; // up to and without the set's final zero
  UINT32 At;            // its offset in the table
};

void Describe(const Structure& S, Text& Out) {
  Out.Add("SMBIOS type ").Decimal(S.Data[0]).Add(" at byte ").Decimal(S.At);
}

// Drops trailing spaces before copying, so padding alone never makes a string count as cut. A
// string of nothing but spaces ends up empty, yet its HasField stays true and it is not written as
// null.
void CopyString(Identity& Id, const Structure& S, const FieldRow& Row, const UINT8* From,
                UINTN Length, char* To) {
  while (Length > 0 && From[Length - 1] == ' ')
    --Length;
  Text Out(To, kIdentityStringCapacity);
  for (UINTN I = 0; I < Length && !Out.Cut(); ++I)
    Out.Add(static_cast<char>(From[I]));
  if (Out.Cut()) {
    TextBuffer<120> Line;
    Describe(S, Line);
    Line.Add(": ")
        .Add(Row.Key)
        .Add(" cut to ")
        .Decimal(kIdentityStringCapacity - 1)
        .Add(" characters");
    AddProblem(Id, Line);
  }
}

// The string Number (from 1) of the structure; false with a problem when it has fewer.
bool FindString(Identity& Id, const Structure& S, const FieldRow& Row, UINT8 Number,
                const UINT8*& Start, UINTN& Length) {
  // Steps from one zero to the next. With the strings "AB" and "C", StringsLength is 4: the first
  // starts at 0 and ends at 2, the second starts at 3 and ends at 4, and offset 5 ends the loop.
  UINT32 Offset = 0;
  UINT8 Index = 1;
  while (Offset < S.StringsLength) {
    UINT32 End = Offset;
    // Stops inside the table even for the last string, since the byte at StringsLength is that
    // string's own zero.
    while (S.Strings[End] != 0)
      ++End;
    if (Index == Number) {
      Start = S.Strings + Offset;
      Length = End - Offset;
      return true;
    }
    // Cannot wrap before a match: Number is at most 255, so a set with that many strings has
    // returned by then.
    ++Index;
    Offset = End + 1;
  }
  // Index is one past the number of strings seen here: after two strings it is 3, and the line
  // says "past its 2 strings".
  TextBuffer<120> Line;
  Describe(S, Line);
  Line.Add(": ")
      .Add(Row.Key)
      .Add(" is string ")
      .Decimal(Number)
      .Add(", past its ")
      .Decimal(Index - 1);
  Line.Add(" strings");
  AddProblem(Id, Line);
  return false;
}

void ReadFields(Identity& Id, const Structure& S) {
  for (UINTN I = 0; I < kIdentityFieldCount; ++I) {
    const FieldRow& Row = kFields[I];
    // A structure too short to hold the offset, as older SMBIOS versions give, has no such field;
    // that is no problem, and the field stays null. Personal strings are not even copied unless
    // Full is set.
    if (Row.Type != S.Data[0] || (Row.Personal && !Id.Full) || Row.Offset >= S.Length)
      continue;
    const UINT8 Number = S.Data[Row.Offset];
    const UINT8* Start = nullptr;
    UINTN Length = 0;
    // Number 0 means that the firmware gives no string, so it is passed over without a problem.
    // The test comes first because FindString counts from 1 and would report 0 as missing.
    if (Number == 0 || !FindString(Id, S, Row, Number, Start, Length))
      continue;
    Id.HasField[I] = true;
    CopyString(Id, S, Row, Start, Length, Id.Field[I]);
  }
  if (S.Data[0] == SMBIOS_TYPE_SYSTEM_INFORMATION && Id.Full && S.Length >= kUuidOffsetEnd) {
    bool AllZero = true, AllOnes = true;
    for (UINTN I = 0; I < 16; ++I) {
      Id.Uuid[I] = S.Data[SMBIOS_SYSTEM_UUID + I];
      AllZero = AllZero && Id.Uuid[I] == 0;
      AllOnes = AllOnes && Id.Uuid[I] == 0xFF;
    }
    Id.HasUuid = !AllZero && !AllOnes; // not set, not present
  }
}

// The next structure at At; false at the end of the table or with a problem for a damaged one.
bool NextStructure(Identity& Id, const Table& T, UINT32 At, Structure& Out) {
  TextBuffer<120> Line;
  if (T.Length - At < sizeof(SMBIOS_STRUCTURE)) {
    Line.Add("SMBIOS table of ").Decimal(T.Length).Add(" bytes has no end-of-table structure");
    if (At != T.Length)
      Line.Add(" (").Decimal(T.Length - At).Add(" bytes left over)");
    AddProblem(Id, Line);
    return false;
  }
  // The four header bytes are known to be in the table by now. Data and At are set before the
  // length is judged because Describe needs them for the problem line.
  Out.Data = T.Data + At;
  Out.Length = Out.Data[1];
  Out.At = At;
  if (Out.Length < sizeof(SMBIOS_STRUCTURE) || Out.Length > T.Length - At) {
    Describe(Out, Line);
    Line.Add(": length ").Decimal(Out.Length);
    Line.Add(Out.Length < sizeof(SMBIOS_STRUCTURE) ? " is under 4" : " runs past the table");
    AddProblem(Id, Line);
    return false;
  }
  // The strings end at the first two zeros in a row. If "AB" and "C" start at byte 20, the pair is
  // at 24 and 25: End is 24 and StringsLength is 4. A structure without strings still has the
  // pair, which gives length 0.
  const UINT32 Strings = At + Out.Length;
  UINT32 End = Strings;
  while (End + 1 < T.Length && !(T.Data[End] == 0 && T.Data[End + 1] == 0))
    ++End;
  // No pair was found before the table's last byte, so neither the strings nor the start of a next
  // structure can be relied on.
  if (End + 1 >= T.Length) {
    Describe(Out, Line);
    Line.Add(": its strings run past the table");
    AddProblem(Id, Line);
    return false;
  }
  Out.Strings = T.Data + Strings;
  Out.StringsLength = End - Strings;
  return true;
}

// What was read before a damaged structure is kept; the walk ends there, as the next structure
// cannot be found without this one's end.
void Walk(Identity& Id, const Table& T) {
  // Indexed by structure type: 0, 1 and 2 are the types that kFields names. A row of a higher type
  // would not be read until this array and the test below grow with it.
  bool Seen[3] = {};
  UINT32 At = 0;
  // With Count 0 the loop ends through the returns inside it. It cannot run for ever: each round
  // moves At on by at least 6 bytes, a 4-byte header and two zeros.
  for (UINT32 Count = 0; T.Count == 0 || Count < T.Count; ++Count) {
    Structure S;
    if (!NextStructure(Id, T, At, S))
      return;
    const UINT8 Type = S.Data[0];
    if (Type == SMBIOS_TYPE_END_OF_TABLE)
      return;
    // The first of each type counts, as the firmware's own setup screens show it.
    if (Type < 3 && !Seen[Type]) {
      Seen[Type] = true;
      ReadFields(Id, S);
    }
    // Past the two zeros: 20 + 4 + 2 = 26 in the example above. NextStructure found both zeros
    // inside the table, so At is at most T.Length.
    At = static_cast<UINT32>(S.Strings - T.Data) + S.StringsLength + 2;
  }
}

// Tries the 64-bit entry point, then the 32-bit one if the first is absent or refused. Once an
// entry point is accepted, a damaged table does not lead to the other one.
void ReadSmbios(const EFI_SYSTEM_TABLE* System, Identity& Id) {
  const VOID* Entry64 = nullptr;
  const VOID* Entry32 = nullptr;
  if (System->NumberOfTableEntries > 0 && System->ConfigurationTable == nullptr) {
    TextBuffer<80> Line;
    AddProblem(Id, Line.Add("the configuration table is missing"));
    return;
  }
  // The first entry with each GUID counts. One whose pointer is null leaves the variable null, so
  // a later entry can still fill it.
  for (UINTN I = 0; I < System->NumberOfTableEntries; ++I) {
    const EFI_CONFIGURATION_TABLE& Entry = System->ConfigurationTable[I];
    if (Entry.VendorGuid == SMBIOS3_TABLE_GUID && Entry64 == nullptr)
      Entry64 = Entry.VendorTable;
    else if (Entry.VendorGuid == SMBIOS_TABLE_GUID && Entry32 == nullptr)
      Entry32 = Entry.VendorTable;
  }
  const struct {
    const VOID* At;
    const char* Name;
    bool (*Read)(const VOID*, Identity&, Table&, Text&);
  } Tried[] = {{Entry64, "64-bit", EntryPoint64}, {Entry32, "32-bit", EntryPoint32}};
  for (const auto& Try : Tried) {
    if (Try.At == nullptr)
      continue;
    // A fresh Table for each try, so that nothing from a refused entry point reaches Walk.
    Table T;
    TextBuffer<120> Why;
    if (Try.Read(Try.At, Id, T, Why)) {
      // Set before the walk: SmbiosJson takes a non-null name as the sign that there is SMBIOS
      // data, even if the walk stops early.
      Id.SmbiosEntry = Try.Name;
      Walk(Id, T);
      return;
    }
    TextBuffer<120> Line;
    AddProblem(Id, Line.Add("SMBIOS ").Add(Try.Name).Add(" entry point: ").Add(Why.Get()));
  }
  if (Entry64 == nullptr && Entry32 == nullptr) {
    TextBuffer<80> Line;
    AddProblem(Id, Line.Add("no SMBIOS table in the configuration table"));
  }
}

void ReadFirmware(const EFI_SYSTEM_TABLE* System, Identity& Id) {
  Id.FirmwareRevision = System->FirmwareRevision;
  Id.UefiRevision = System->Hdr.Revision;
  const CHAR16* Vendor = System->FirmwareVendor;
  if (Vendor == nullptr)
    return;
  Id.HasVendor = true;
  Text Out(Id.Vendor, sizeof Id.Vendor);
  UINTN I = 0;
  // Stops one short of the buffer to leave room for the ending zero. Characters outside printable
  // ASCII become '?', one for each CHAR16.
  for (; Vendor[I] != u'\0' && I < sizeof Id.Vendor - 1; ++I)
    Out.Add(Vendor[I] >= 0x20 && Vendor[I] < 0x7F ? static_cast<char>(Vendor[I]) : '?');
  // A name that exactly fills the buffer has its zero here and is not reported as cut.
  if (Vendor[I] != u'\0') {
    TextBuffer<80> Line;
    AddProblem(Id, Line.Add("firmware vendor cut to ").Decimal(I).Add(" characters"));
  }
}

// Without a graphics output HasGraphics stays false and no problem is added; GraphicsJson then
// writes null.
void ReadGraphics(EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics, Identity& Id) {
  if (Graphics == nullptr || Graphics->Mode == nullptr)
    return;
  Id.HasGraphics = true;
  Id.StartMode = Graphics->Mode->Mode;
  Id.MaxMode = Graphics->Mode->MaxMode;
  Id.FrameBufferSize = Graphics->Mode->FrameBufferSize;
  // The same limit as in RunModes, so the modes recorded here come from the range that the runs
  // choose from. MaxMode itself is kept as the firmware gave it.
  const UINT32 Walked = Id.MaxMode < kMaxModeQueries ? Id.MaxMode : kMaxModeQueries;
  if (Walked < Id.MaxMode) {
    TextBuffer<80> Line;
    Line.Add("MaxMode ").Decimal(Id.MaxMode).Add(": only modes 0 to ").Decimal(Walked - 1);
    AddProblem(Id, Line.Add(" queried"));
  }
  // A mode that fails takes no place in Modes, so an entry's index can differ from its mode
  // number; that is why Number is stored with it.
  for (UINT32 Number = 0; Number < Walked && Id.ModeCount < kMaxOutputModes; ++Number) {
    UINTN Size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info = nullptr;
    const EFI_STATUS Status = Graphics->QueryMode(Graphics, Number, &Size, &Info);
    TextBuffer<80> Line;
    Line.Add("QueryMode of mode ").Decimal(Number).Add(": ");
    if (EFI_ERROR(Status) || Info == nullptr) {
      // Reached also when the call gave no error but no information either; the words added below
      // tell that case apart.
      StatusWords(Line, EFI_ERROR(Status) ? Status : EFI_SUCCESS);
      if (!EFI_ERROR(Status))
        Line.Add(" with no information");
      AddProblem(Id, Line);
      continue;
    }
    // Size is what the firmware says it filled in; with fewer bytes than the structure has, its
    // fields are not read.
    if (Size < sizeof *Info) {
      AddProblem(Id, Line.Add("information of ").Decimal(Size).Add(" bytes"));
    } else {
      Id.Modes[Id.ModeCount++] = {Number, Info->HorizontalResolution, Info->VerticalResolution,
                                  Info->PixelsPerScanLine, Info->PixelFormat};
    }
    // QueryMode allocates the information and leaves it to the caller to free, whether or not it
    // was long enough to use.
    gBS->FreePool(Info);
  }
}

// Month must be 1 to 12, as it indexes the array; Valid tests that before it calls this.
UINT8 DaysIn(UINT16 Year, UINT8 Month) {
  constexpr UINT8 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool Leap = Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0);
  return Month == 2 && Leap ? 29 : kDays[Month - 1];
}

// The order matters: the month is checked before DaysIn uses it. 29 February passes for 2024 and
// 2000 but not for 1900. A time zone is in minutes, up to a day either way, or the value for
// unspecified.
bool Valid(const EFI_TIME& T) {
  return T.Year >= 1900 && T.Year <= 9999 && T.Month >= 1 && T.Month <= 12 && T.Day >= 1 &&
         T.Day <= DaysIn(T.Year, T.Month) && T.Hour < 24 && T.Minute < 60 && T.Second < 60 &&
         (T.TimeZone == EFI_UNSPECIFIED_TIMEZONE || (T.TimeZone >= -1440 && T.TimeZone <= 1440));
}

void ReadTime(const EFI_SYSTEM_TABLE* System, Identity& Id) {
  TextBuffer<80> Line;
  const EFI_RUNTIME_SERVICES* Runtime = System->RuntimeServices;
  if (Runtime == nullptr || Runtime->GetTime == nullptr) {
    AddProblem(Id, Line.Add("no GetTime"));
    return;
  }
  EFI_TIME Time = {};
  const EFI_STATUS Status = Runtime->GetTime(&Time, nullptr);
  if (EFI_ERROR(Status)) {
    StatusWords(Line.Add("GetTime: "), Status);
    AddProblem(Id, Line);
    return;
  }
  if (!Valid(Time)) {
    AddProblem(Id, Line.Add("GetTime gave no valid time"));
    return;
  }
  Id.HasTime = true;
  // Stored only once it is valid, so TimeJson can format it without checks of its own.
  Id.Time = Time;
}

// "2.7", "2.3.1": the minor number's tens, and its units when not 0.
void UefiRevision(Text& Out, UINT32 Revision) {
  // The upper half is the major number and the lower half the minor one times ten: 0x00020046 has
  // 70, giving 7 and 0, so "2.7"; 0x0002001F has 31, so "2.3.1"; a minor of 100 gives "2.10".
  const UINT32 Minor = Revision & 0xFFFF;
  Out.Add('"').Decimal(Revision >> 16).Add('.');
  const auto Split = rtl::DivideUnsigned<uint64_t>(Minor, 10);
  Out.Decimal(Split.Quotient);
  if (Split.Remainder != 0)
    Out.Add('.').Decimal(Split.Remainder);
  Out.Add('"');
}

// Stored bytes 00 11 22 33 at the front are written as 33221100. The dashes go by place in the
// output, not in the stored bytes, and give groups of 8, 4, 4, 4 and 12 digits.
void Uuid(Text& Out, const UINT8 (&U)[16]) {
  // The first three fields are little-endian, the rest in order.
  constexpr UINT8 kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  Out.Add('"');
  for (UINTN I = 0; I < 16; ++I) {
    if (I == 4 || I == 6 || I == 8 || I == 10)
      Out.Add('-');
    const UINT8 B = U[kOrder[I]];
    Out.Add("0123456789abcdef"[B >> 4]).Add("0123456789abcdef"[B & 0xF]);
  }
  Out.Add('"');
}

// A string that was looked for and not found is null, while a personal one without Full has no key
// at all, so a reader can tell "not given" from "not asked for".
void SmbiosJson(const Identity& Id, Text& Out) {
  if (Id.SmbiosEntry == nullptr) {
    Out.Add("null");
    return;
  }
  Out.Add("{\"entry_point\": ").Json(Id.SmbiosEntry).Add(", \"version\": \"");
  Out.Decimal(Id.SmbiosMajor).Add('.').Decimal(Id.SmbiosMinor).Add('"');
  const FieldRow* Group = nullptr; // the group's first row
  for (UINTN I = 0; I < kIdentityFieldCount; ++I) {
    const FieldRow& Row = kFields[I];
    if (Row.Personal && !Id.Full)
      continue;
    // A change of type closes one object and opens the next. This needs the rows of a group to
    // stay together in kFields; a group split in two would write its key twice.
    if (Group == nullptr || Row.Type != Group->Type) {
      if (Group != nullptr)
        Out.Add('}');
      Out.Add(", ").Json(Row.Group).Add(": {");
      Group = &Row;
    } else {
      Out.Add(", ");
    }
    Out.Json(Row.Key).Add(": ").JsonOrNull(Id.HasField[I], Id.Field[I]);
    // The UUID is no string and so has no row; it goes after the system's serial number, while
    // that object is still open. Without Full that row is skipped above, and the UUID with it.
    if (Id.Full && Row.Type == SMBIOS_TYPE_SYSTEM_INFORMATION &&
        Row.Offset == SMBIOS_SYSTEM_SERIAL_NUMBER) {
      Out.Add(", \"uuid\": ");
      if (Id.HasUuid)
        Uuid(Out, Id.Uuid);
      else
        Out.Add("null");
    }
  }
  // Closes the last group and the SMBIOS object. A group is always open here, since kFields has
  // rows that are not personal.
  Out.Add("}}");
}

void GraphicsJson(const Identity& Id, Text& Out) {
  if (!Id.HasGraphics) {
    Out.Add("null");
    return;
  }
  Out.Add("{\"start_mode\": ").Decimal(Id.StartMode).Add(", \"max_mode\": ").Decimal(Id.MaxMode);
  Out.Add(", \"frame_buffer_bytes\": ").Decimal(Id.FrameBufferSize).Add(", \"modes\": [");
  for (UINTN I = 0; I < Id.ModeCount; ++I) {
    const OutputMode& M = Id.Modes[I];
    Out.Add(I == 0 ? "\n    " : ",\n    ");
    Out.Add("{\"mode\": ").Decimal(M.Number).Add(", \"size\": \"").Decimal(M.Width).Add('x');
    Out.Decimal(M.Height).Add("\", \"format\": ");
    const char* Format = FormatName(M.Format);
    // A format without a name is written as null, and the mode stays in the list.
    Out.JsonOrNull(Format != nullptr, Format);
    Out.Add(", \"pixels_per_scan_line\": ").Decimal(M.PixelsPerScanLine).Add('}');
  }
  Out.Add("]}");
}

// Writes the value of "time" and then a second member, "time_zone", so both branches have to give
// both for the JSON to keep its shape.
void TimeJson(const Identity& Id, Text& Out) {
  if (!Id.HasTime) {
    Out.Add("null, \"time_zone\": null");
    return;
  }
  const EFI_TIME& T = Id.Time;
  Out.Add('"').Decimal(T.Year, 4).Add('-').Decimal(T.Month, 2).Add('-').Decimal(T.Day, 2);
  Out.Add('T').Decimal(T.Hour, 2).Add(':').Decimal(T.Minute, 2).Add(':').Decimal(T.Second, 2);
  Out.Add("\", \"time_zone\": ");
  if (T.TimeZone == EFI_UNSPECIFIED_TIMEZONE)
    Out.Add("null");
  else if (T.TimeZone < 0)
    Out.Add('-').Decimal(static_cast<UINT32>(-T.TimeZone));
  else
    Out.Decimal(static_cast<UINT32>(T.TimeZone));
}

} // namespace

// System must not be null. Boot calls this after the driver has had its turn and before the first
// run, so StartMode is the mode in use before SquareBoot sets one.
void ReadIdentity(const EFI_SYSTEM_TABLE* System, EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics, bool Full,
                  Identity& Out) {
  Out = Identity{};
  // After the reset, which would clear it, and before ReadSmbios, which reads it.
  Out.Full = Full;
  ReadFirmware(System, Out);
  ReadSmbios(System, Out);
  ReadGraphics(Graphics, Out);
  ReadTime(System, Out);
}

void IdentityJson(const Identity& Id, Text& Out) {
  Out.Add("{\"firmware\": {\"vendor\": ");
  Out.JsonOrNull(Id.HasVendor, Id.Vendor);
  Out.Add(", \"revision\": \"").Hex(Id.FirmwareRevision).Add("\", \"uefi\": ");
  UefiRevision(Out, Id.UefiRevision);
  Out.Add("},\n  \"smbios\": ");
  SmbiosJson(Id, Out);
  Out.Add(",\n  \"graphics\": ");
  GraphicsJson(Id, Out);
  Out.Add(",\n  \"time\": ");
  TimeJson(Id, Out);
  Out.Add(",\n  \"problems\": [");
  for (UINTN I = 0; I < Id.ProblemCount; ++I)
    Out.Add(I == 0 ? "" : ", ").Json(Id.Problems[I]);
  // Lines that found no room become one last string, such as "3 more", so a full list does not
  // pass for a complete one.
  if (Id.ProblemsDropped > 0)
    Out.Add(Id.ProblemCount == 0 ? "" : ", ").Add('"').Decimal(Id.ProblemsDropped).Add(" more\"");
  Out.Add("]}");
}

// Begins with a comma, so it has to follow a member in an object that is still open. With no
// commit there is nothing to compare the tree with, and both values are null.
void VersionJson(Text& Out) {
  Out.Add(", \"commit\": ");
  // An empty commit: built outside a clone.
  constexpr const char* kCommit = SQUAREBOOT_COMMIT;
  if (kCommit[0] == '\0') {
    Out.Add("null, \"tree_changed\": null");
    return;
  }
  Out.Json(kCommit).Add(", \"tree_changed\": ").Add(SQUAREBOOT_TREE_CHANGED ? "true" : "false");
}

} // namespace squareboot

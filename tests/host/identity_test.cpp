// What SquareBoot records of the machine: the firmware, the SMBIOS tables (sound and damaged),
// the graphics output's modes and the clock, against the fake machine.
#include "fake_machine.h"

#include "../../SquareBoot/boot.h"
#include "../../SquareBoot/identity.h"

#include <efi/smbios.h>
#include <startup/globals.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UINT8>;

// Bytes placed so that they end where an inaccessible page begins: a read one byte past them
// faults. Below 4 GiB, where a 32-bit entry point can point.
class Guarded {
public:
  // Rounds the data up to whole pages and adds one page to guard it. With 4096-byte pages, 218
  // bytes take 4096 + 4096 = 8192, and the data starts at 4096 - 218 = 3878. Empty data gets the
  // guard page alone, so At() itself is then unreadable.
  explicit Guarded(const Bytes& Data) {
    const size_t Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    Size_ = (Data.size() + Page - 1) / Page * Page + Page;
    int Flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(__x86_64__)
    // Asks Linux for an address in the low 2 GiB, so that the 32-bit entry point's four-byte
    // address field can hold it.
    Flags |= MAP_32BIT;
#endif
    Memory_ = static_cast<UINT8*>(mmap(nullptr, Size_, PROT_READ | PROT_WRITE, Flags, -1, 0));
    if (Memory_ == MAP_FAILED)
      std::abort();
    mprotect(Memory_ + Size_ - Page, Page, PROT_NONE);
    // The end of the data is what touches the guard page, so At_ has no particular alignment, and
    // a read just before the data is not caught.
    At_ = Memory_ + Size_ - Page - Data.size();
    if (!Data.empty())
      std::memcpy(At_, Data.data(), Data.size());
  }
  ~Guarded() {
    munmap(Memory_, Size_);
  }
  // The destructor unmaps the memory, so a copy would unmap it twice.
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  UINT8* At() const {
    return At_;
  }
  UINT64 Address() const {
    return reinterpret_cast<uintptr_t>(At_);
  }

private:
  UINT8* Memory_;
  UINT8* At_;
  size_t Size_;
};

// One structure: Length bytes of formatted area (Type, Length, a handle, then Set's bytes), then
// its strings.
Bytes Structure(UINT8 Type, UINT8 Length, std::vector<std::pair<UINT8, UINT8>> Set,
                std::vector<std::string> Strings) {
  // Length must be at least 4 for the header written below. The bytes that Set does not name stay
  // 0, which in a string field means no string.
  Bytes Out(Length, 0);
  Out[0] = Type;
  Out[1] = Length;
  Out[2] = static_cast<UINT8>(Type + 0x10);
  // Offsets count from the structure's start, as in the SMBIOS layout, and at() throws when one
  // lies outside the formatted area.
  for (auto [Offset, Value] : Set)
    Out.at(Offset) = Value;
  for (const std::string& S : Strings) {
    Out.insert(Out.end(), S.begin(), S.end());
    Out.push_back(0);
  }
  // An empty string ends the set. A structure without strings still needs two zero bytes, so a
  // second one follows in that case.
  Out.push_back(0);
  if (Strings.empty())
    Out.push_back(0);
  return Out;
}

// SMBIOS stores the first three groups little-endian, so these bytes read
// 00112233-4455-6677-8899-aabbccddeeff: 33 22 11 00 turns round, while 88 99 and what follows keep
// their order.
constexpr UINT8 kUuid[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// A laptop's tables: BIOS, system, baseboard, another system structure, the end.
struct Tables {
  Bytes Table;
  UINT32 Count = 5; // the 32-bit entry point's count of structures
  // Which entry points go into the configuration table. With both there and intact, the tests
  // expect the 64-bit one to be read.
  bool With64 = true, With32 = true;
  // Left empty, these are built by Installed to match the table. A test that fills one in
  // beforehand has it used as it stands.
  Bytes Entry64, Entry32;
  UINT64 Address64 = 0; // 0: the table's
  UINT32 Length = 0;    // 0: the table's size

  // The structures take 57, 71, 30, 54 and 6 bytes, so they start at 0, 57, 128, 158 and 212 and
  // the table is 218 long. The problem texts expected below quote these offsets, so a changed
  // string here changes them too.
  Tables() {
    auto Add = [&](const Bytes& B) { Table.insert(Table.end(), B.begin(), B.end()); };
    Add(Structure(0, 0x18, {{4, 1}, {5, 2}, {8, 3}}, {"Square BIOS Co", "1.2.3", "12/24/2026"}));
    // Pairs of a field's offset and the number of its string, counted from 1: product at offset 5
    // is string 2, "Model 7". The UUID's 16 bytes go in from offset 8.
    std::vector<std::pair<UINT8, UINT8>> System = {{4, 1}, {5, 2}, {6, 3}, {7, 4}, {0x1A, 5}};
    for (UINT8 I = 0; I < 16; ++I)
      System.push_back({static_cast<UINT8>(8 + I), kUuid[I]});
    // The blanks after the maker's name are deliberate: the expected JSON has "Lab Maker" without
    // them.
    Add(Structure(1, 0x1B, System, {"Lab Maker   ", "Model 7", "rev B", "SN-1234", "Laptops"}));
    Add(Structure(2, 0x08, {{4, 1}, {5, 2}, {7, 3}}, {"Board Co", "B-42", "BSN-99"}));
    // Its product is string 1, so a reader that let a later type 1 structure override the first
    // would report this text in place of "Model 7".
    Add(Structure(1, 0x1B, {{5, 1}}, {"a second system structure"}));
    Add(Structure(127, 4, {}, {}));
  }
};

// The byte that brings the range's sum to 0 modulo 256: a sum of 0xF4 gives 0x0C. The checksum's
// own place must still be 0 when this is called, as it lies inside the range.
UINT8 Checksum(const Bytes& B, size_t From, size_t Length) {
  UINT8 Sum = 0;
  for (size_t I = From; I < From + Length; ++I)
    Sum = static_cast<UINT8>(Sum + B[I]);
  return static_cast<UINT8>(0x100 - Sum);
}

// Builds a 24-byte entry point of version 3.4 whose checksum is right for whatever address and
// length it is given, so that a test can get a bad address past the checksum.
Bytes MakeEntry64(UINT64 Address, UINT32 Length) {
  Bytes E(24, 0);
  std::memcpy(E.data(), "_SM3_", 5);
  E[6] = 24;
  E[7] = 3;
  E[8] = 4;
  E[10] = 1;
  std::memcpy(&E[12], &Length, 4);
  for (int I = 0; I < 8; ++I)
    E[16 + I] = static_cast<UINT8>(Address >> (8 * I));
  // Comes last because it covers all 24 bytes; a byte changed afterwards makes the sum wrong.
  E[5] = Checksum(E, 0, 24);
  return E;
}

// Builds a 31-byte entry point of version 2.8. Its length and count fields are 16 bits wide and
// its address 32, hence the narrower parameters.
Bytes MakeEntry32(UINT32 Address, UINT16 Length, UINT16 Count) {
  Bytes E(31, 0);
  std::memcpy(E.data(), "_SM_", 4);
  E[5] = 31;
  E[6] = 2;
  E[7] = 8;
  std::memcpy(&E[16], "_DMI_", 5);
  std::memcpy(&E[22], &Length, 2);
  std::memcpy(&E[24], &Address, 4);
  std::memcpy(&E[28], &Count, 2);
  // The inner checksum covers the 15 bytes from "_DMI_" on. It has to be set before the outer one,
  // whose range of 31 bytes includes it.
  E[21] = Checksum(E, 16, 15);
  E[4] = Checksum(E, 0, 31);
  return E;
}

// The tables in memory and in the configuration table, for as long as it lives.
struct Installed {
  // Takes T by reference and stores in it the entry points it builds, which the byte sweep relies
  // on to get intact ones to damage. It must live until the read is over: the system table is left
  // pointing into Entries.
  Installed(fake::Firmware& F, Tables& T) {
    Table = std::make_unique<Guarded>(T.Table);
    // Without an override the length follows the table as damaged, so a table cut to 212 bytes is
    // also declared as 212.
    const UINT32 Length = T.Length != 0 ? T.Length : static_cast<UINT32>(T.Table.size());
    if (T.Entry64.empty())
      T.Entry64 = MakeEntry64(T.Address64 != 0 ? T.Address64 : Table->Address(), Length);
    if (T.Entry32.empty())
      T.Entry32 = MakeEntry32(static_cast<UINT32>(Table->Address()), static_cast<UINT16>(Length),
                              static_cast<UINT16>(T.Count));
    Entry64 = std::make_unique<Guarded>(T.Entry64);
    Entry32 = std::make_unique<Guarded>(T.Entry32);
    Entries.push_back({EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr}); // another table first
    if (T.With64)
      Entries.push_back({SMBIOS3_TABLE_GUID, Entry64->At()});
    if (T.With32)
      Entries.push_back({SMBIOS_TABLE_GUID, Entry32->At()});
    // Set once the vector is complete, since a later push_back could move the entries and leave
    // the system table with a stale pointer.
    F.SystemTable()->NumberOfTableEntries = Entries.size();
    F.SystemTable()->ConfigurationTable = Entries.data();
  }
  std::unique_ptr<Guarded> Table, Entry64, Entry32;
  std::vector<EFI_CONFIGURATION_TABLE> Entries;
};

// The members are made before the constructor's body runs, F first because M refers to it. Mode 0
// leaves its format and scan line at the defaults, BGRX and the width; mode 1, the starting one,
// differs in both.
struct FreshMachine {
  FreshMachine() {
    F.PrepareForMain();
    gRT = F.SystemTable()->RuntimeServices;
    M.SetModes({{640, 480},
                {.Width = 1024,
                 .Height = 768,
                 .Format = PixelRedGreenBlueReserved8BitPerColor,
                 .PixelsPerScanLine = 1056}},
               1);
  }
  fake::Firmware F;
  fake::Machine M{F};
};

// What one read gave: the record itself, its JSON, and its problems copied into strings so that
// whole lists can be compared.
struct Read {
  std::unique_ptr<squareboot::Identity> Id = std::make_unique<squareboot::Identity>();
  std::string Json;
  std::vector<std::string> Problems;
};

// Clears the recorded calls first, so that Calls and Returns afterwards hold this read's alone;
// the failure sweep takes its range from their number. With Graphics false a null output is passed
// and no mode is looked at.
Read ReadOn(fake::Firmware& F, bool Full = false, bool Graphics = true) {
  Read R;
  F.Calls.clear();
  F.Returns.clear();
  squareboot::ReadIdentity(F.SystemTable(), Graphics ? &F.Graphics : nullptr, Full, *R.Id);
  std::vector<char> Buffer(16384);
  squareboot::Text Out(Buffer.data(), Buffer.size());
  squareboot::IdentityJson(*R.Id, Out);
  // A JSON text that did not fit the buffer would make every later search in it meaningless.
  EXPECT_FALSE(Out.Cut());
  R.Json = Out.Get();
  for (UINTN I = 0; I < R.Id->ProblemCount; ++I)
    R.Problems.push_back(R.Id->Problems[I]);
  return R;
}

// Tells a field that was not read from one that was read as an empty string.
std::string Field(const Read& R, size_t Index) {
  return R.Id->HasField[Index] ? R.Id->Field[Index] : "(null)";
}
// Indices into Identity's Field and HasField, which have to follow the order of the fields there.
constexpr size_t kProduct = 1, kSystemSerial = 4, kBaseboardProduct = 6, kBaseboardSerial = 7,
                 kBiosVendor = 8;

TEST(Identity, ASoundMachineIsRecordedWholeWithoutItsSerialNumbers) {
  FreshMachine Fresh;
  Fresh.F.SystemTable()->FirmwareVendor = const_cast<CHAR16*>(u"Square Firmware");
  Fresh.F.SystemTable()->FirmwareRevision = 0x10000;
  // The low half holds the minor version times ten plus the last digit: 70 is written as 2.7, with
  // a last digit of 0 left out.
  Fresh.F.SystemTable()->Hdr.Revision = (2 << 16) | 70;
  // 1056 pixels a scan line, not the 1024 visible, times 768 rows and 4 bytes: the 3244032
  // expected below.
  Fresh.F.GraphicsMode.FrameBufferSize = 1056 * 768 * 4;
  Tables T;
  // This variable hides the type Tables for the rest of the scope, so T has to be declared before
  // it.
  Installed Tables(Fresh.F, T);
  const Read R = ReadOn(Fresh.F);
  EXPECT_EQ(R.Json,
            "{\"firmware\": {\"vendor\": \"Square Firmware\", \"revision\": \"0x10000\", "
            "\"uefi\": \"2.7\"},\n"
            "  \"smbios\": {\"entry_point\": \"64-bit\", \"version\": \"3.4\", \"system\": "
            "{\"manufacturer\": \"Lab Maker\", \"product\": \"Model 7\", \"version\": \"rev B\", "
            "\"family\": \"Laptops\"}, \"baseboard\": {\"manufacturer\": \"Board Co\", "
            "\"product\": \"B-42\"}, \"bios\": {\"vendor\": \"Square BIOS Co\", \"version\": "
            "\"1.2.3\", \"release_date\": \"12/24/2026\"}},\n"
            "  \"graphics\": {\"start_mode\": 1, \"max_mode\": 2, \"frame_buffer_bytes\": "
            "3244032, \"modes\": [\n"
            "    {\"mode\": 0, \"size\": \"640x480\", \"format\": \"BGRX\", "
            "\"pixels_per_scan_line\": 640},\n"
            "    {\"mode\": 1, \"size\": \"1024x768\", \"format\": \"RGBX\", "
            "\"pixels_per_scan_line\": 1056}]},\n"
            "  \"time\": \"2026-12-25T16:50:07\", \"time_zone\": null,\n"
            "  \"problems\": []}");
  // Looks for the values and for the member names too, so even an empty serial_number member would
  // fail; 00112233 is the UUID's first group.
  for (const char* Personal : {"SN-1234", "BSN-99", "serial", "uuid", "00112233"})
    EXPECT_EQ(R.Json.find(Personal), std::string::npos) << Personal;
  // Not read at all, not only left out.
  for (size_t Serial : {kSystemSerial, kBaseboardSerial})
    EXPECT_FALSE(R.Id->HasField[Serial]) << Serial;
  EXPECT_FALSE(R.Id->HasUuid);
  EXPECT_EQ(Fresh.F.LeakedPoolCount(), 0u);
}

TEST(Identity, FullAddsTheSerialNumbersAndTheUuid) {
  FreshMachine Fresh;
  Tables T;
  Installed Tables(Fresh.F, T);
  const Read R = ReadOn(Fresh.F, true);
  // The closing brace is part of the text searched for, which fixes these two as the system's last
  // members.
  EXPECT_NE(R.Json.find("\"family\": \"Laptops\", \"serial_number\": \"SN-1234\", \"uuid\": "
                        "\"00112233-4455-6677-8899-aabbccddeeff\"}"),
            std::string::npos)
      << R.Json;
  EXPECT_NE(R.Json.find("\"product\": \"B-42\", \"serial_number\": \"BSN-99\"}"), std::string::npos)
      << R.Json;
}

// One damaged table and what a read of it must give. Damage runs before the table is installed, so
// lengths and addresses are worked out from what it leaves.
struct TableCase {
  const char* Name;
  std::function<void(Tables&)> Damage;
  std::string Entry; // the entry point read, "" none
  std::vector<std::string> Problems;
  std::string Product, BaseboardProduct, BiosVendor; // "(null)": none read
};

// The structure at Index (from 0) in the sound table: its offset.
size_t OffsetOf(const Bytes& Table, int Index) {
  size_t At = 0;
  for (int I = 0; I < Index; ++I) {
    At += Table[At + 1];
    while (!(Table[At] == 0 && Table[At + 1] == 0))
      ++At;
    At += 2;
  }
  return At;
}

const std::string kNull = "(null)";
const auto kSystemAt = [](const Tables& T) { return OffsetOf(T.Table, 1); };

// Each damage: the entry point read, the reason, and what was still read.
TEST(Identity, DamagedTablesGiveAReasonAndKeepWhatWasSound) {
  // A bad structure length ends the walk, as the next structure can no longer be found: 57 + 250 =
  // 307 lies past the 218 bytes, so the baseboard is lost as well. A bad string number costs only
  // its own field, and B-42 is still read.
  const TableCase Cases[] = {
      TableCase{"sound_32_bit_only",
                [](Tables& T) { T.With64 = false; },
                "32-bit",
                {},
                "Model 7",
                "B-42",
                "Square BIOS Co"},
      TableCase{"checksum_64_wrong_falls_back_to_32",
                [](Tables& T) {
                  // Address 1 and length 1 are placeholders: the entry point must be refused
                  // before they are used. Filling it in here keeps Installed from building an
                  // intact one.
                  T.Entry64 = MakeEntry64(1, 1);
                  T.Entry64[5] ^= 1;
                },
                "32-bit",
                {"SMBIOS 64-bit entry point: entry point checksum wrong"},
                "Model 7",
                "B-42",
                "Square BIOS Co"},
      TableCase{"intermediate_checksum_32_wrong",
                [](Tables& T) {
                  T.With64 = false;
                  T.Entry32 = MakeEntry32(1, 1, 1);
                  // For these arguments the inner checksum is 101, as its other bytes sum to 411,
                  // or 155 modulo 256. Flipping the low bit makes it 100, one less, which the next
                  // line makes up for in the outer checksum. Other arguments could give an even
                  // value, and the outer one would then have to go down.
                  T.Entry32[21] ^= 1;
                  T.Entry32[4] = static_cast<UINT8>(T.Entry32[4] + 1); // the outer sum holds
                },
                "",
                {"SMBIOS 32-bit entry point: entry point checksum wrong"},
                kNull,
                kNull,
                kNull},
      TableCase{"anchor_wrong",
                [](Tables& T) {
                  // Without the 32-bit entry point there is nothing to fall back to, so the result
                  // shows the refusal alone.
                  T.With32 = false;
                  T.Entry64 = MakeEntry64(1, 1);
                  T.Entry64[3] = 'X';
                },
                "",
                {"SMBIOS 64-bit entry point: no _SM3_ anchor"},
                kNull,
                kNull,
                kNull},
      TableCase{"entry_length_past_the_entry_point",
                [](Tables& T) {
                  T.With32 = false;
                  T.Entry64 = MakeEntry64(1, 1);
                  // This breaks the checksum too, yet the length is the reason expected, so it
                  // must be checked first. Summing 200 bytes would run from the 24 there are into
                  // the guard page.
                  T.Entry64[6] = 200;
                },
                "",
                {"SMBIOS 64-bit entry point: entry point length 200 is not 24"},
                kNull,
                kNull,
                kNull},
      TableCase{"table_at_address_0",
                [](Tables& T) {
                  T.With32 = false;
                  // Built by hand because an Address64 of 0 stands for the table's own address.
                  // The checksum is right, so only the address can be the reason.
                  T.Entry64 = MakeEntry64(0, 100);
                },
                "",
                {"SMBIOS 64-bit entry point: the table's address is 0"},
                kNull,
                kNull,
                kNull},
      TableCase{"structure_length_past_the_table",
                [](Tables& T) { T.Table[kSystemAt(T) + 1] = 250; },
                "64-bit",
                {"SMBIOS type 1 at byte 57: length 250 runs past the table"},
                kNull,
                kNull,
                "Square BIOS Co"},
      TableCase{"structure_length_under_4",
                [](Tables& T) { T.Table[kSystemAt(T) + 1] = 3; },
                "64-bit",
                {"SMBIOS type 1 at byte 57: length 3 is under 4"},
                kNull,
                kNull,
                "Square BIOS Co"},
      TableCase{"string_index_past_the_strings",
                [](Tables& T) { T.Table[kSystemAt(T) + 5] = 9; },
                "64-bit",
                {"SMBIOS type 1 at byte 57: product is string 9, past its 5 strings"},
                kNull,
                "B-42",
                "Square BIOS Co"},
      TableCase{"no_end_64",
                [](Tables& T) { T.Table.resize(T.Table.size() - 6); },
                "64-bit",
                {"SMBIOS table of 212 bytes has no end-of-table structure"},
                "Model 7",
                "B-42",
                "Square BIOS Co"},
      TableCase{"strings_run_past_the_table",
                [](Tables& T) { T.Table.resize(OffsetOf(T.Table, 2) + 12); },
                "64-bit",
                {"SMBIOS type 2 at byte 128: its strings run past the table"},
                "Model 7",
                kNull,
                "Square BIOS Co"},
      TableCase{"length_shorter_than_the_table",
                [](Tables& T) { T.Length = static_cast<UINT32>(OffsetOf(T.Table, 2) + 2); },
                "64-bit",
                {"SMBIOS table of 130 bytes has no end-of-table structure (2 bytes left over)"},
                "Model 7",
                kNull,
                "Square BIOS Co"},
      TableCase{"count_32_ends_the_walk_before_the_end_structure",
                [](Tables& T) {
                  T.With64 = false;
                  // The count allows the BIOS structure alone. Stopping there is a proper end of
                  // the walk, hence no problem although the end structure was not reached.
                  T.Count = 1;
                },
                "32-bit",
                {},
                kNull,
                kNull,
                "Square BIOS Co"},
      TableCase{"an_old_system_structure_has_no_family",
                [](Tables& T) {
                  const size_t At = kSystemAt(T);
                  T.Table[At + 1] = 0x08;
                  // Removes the 19 bytes from offset 8 to 0x1A, which hold the UUID and the
                  // family's string number. The strings then follow the shortened area directly,
                  // and product keeps its place at offset 5.
                  T.Table.erase(T.Table.begin() + At + 8, T.Table.begin() + At + 0x1B);
                },
                "64-bit",
                {},
                "Model 7",
                "B-42",
                "Square BIOS Co"},
      TableCase{"a_long_string_is_cut",
                [](Tables& T) {
                  // Past the 8 formatted bytes and "Board Co" with its terminator, which sizeof
                  // counts, stands "B-42". The 70 letters go in after it and make 74 characters,
                  // of which 64 are kept: B-42 and 60 letters.
                  const size_t Product = OffsetOf(T.Table, 2) + 8 + sizeof "Board Co";
                  T.Table.insert(T.Table.begin() + Product + 4, 70, 'x'); // "B-42xxx..."
                },
                "64-bit",
                {"SMBIOS type 2 at byte 128: product cut to 64 characters"},
                "Model 7",
                "B-42" + std::string(60, 'x'),
                "Square BIOS Co"},
      TableCase{"no_smbios",
                [](Tables& T) { T.With64 = T.With32 = false; },
                "",
                {"no SMBIOS table in the configuration table"},
                kNull,
                kNull,
                kNull}};
  for (const TableCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    FreshMachine Fresh;
    Tables T;
    C.Damage(T);
    Installed Tables(Fresh.F, T);
    const Read R = ReadOn(Fresh.F);
    EXPECT_EQ(R.Id->SmbiosEntry != nullptr ? R.Id->SmbiosEntry : "", C.Entry);
    EXPECT_EQ(R.Problems, C.Problems);
    EXPECT_EQ(Field(R, kProduct), C.Product);
    EXPECT_EQ(Field(R, kBaseboardProduct), C.BaseboardProduct);
    EXPECT_EQ(Field(R, kBiosVendor), C.BiosVendor);
    // Without a usable entry point the whole member is null, not an object of null fields.
    if (C.Entry.empty())
      EXPECT_NE(R.Json.find("\"smbios\": null"), std::string::npos);
  }
}

// Every entry point and table length, and every byte of the table and its entry point set to 0,
// 0xFF or one more: no read outside them (the guard page), every string read is one of the
// table's, and results.json's part stays whole.
TEST(Identity, AnyDamageToTheTablesIsReadSafely) {
  // Stays undamaged, as the source of the table's size and of each byte's original value.
  const Tables Sound;
  FreshMachine Fresh;
  int Runs = 0;
  // Takes T by value because Installed writes entry points into it. The read is a full one, so
  // that the serial numbers and the UUID are exposed to the damage as well.
  auto Check = [&](Tables T, const std::string& What) {
    Installed Tables(Fresh.F, T);
    const Read R = ReadOn(Fresh.F, true, false);
    ++Runs;
    // A field whose end blanks were dropped or which was cut at 64 characters is still a run of
    // the table's bytes, so a plain search covers those cases too.
    const std::string Whole(T.Table.begin(), T.Table.end());
    for (size_t I = 0; I < squareboot::kIdentityFieldCount; ++I)
      if (R.Id->HasField[I])
        EXPECT_NE(Whole.find(R.Id->Field[I]), std::string::npos) << What << ": " << R.Json;
    for (const std::string& P : R.Problems)
      EXPECT_FALSE(P.empty()) << What;
  };
  // Includes both ends: at 0 the table's address is the guard page itself, and at 218 the table is
  // whole. The entry point declares the cut length, so the reader has to cope with structures that
  // break off anywhere.
  for (UINT32 Length = 0; Length <= Sound.Table.size(); ++Length) {
    Tables T;
    T.Table.resize(Length);
    Check(T, "64-bit table cut to " + std::to_string(Length));
    Tables U;
    U.With64 = false;
    U.Table.resize(Length);
    Check(U, "32-bit table cut to " + std::to_string(Length));
  }
  for (size_t At = 0; At < Sound.Table.size(); ++At)
    for (int Value : {0, 0xFF, Sound.Table[At] + 1}) {
      Tables T;
      // One more than 0xFF wraps to 0 in the cast.
      T.Table[At] = static_cast<UINT8>(Value);
      Check(T, "table byte " + std::to_string(At) + " = " + std::to_string(Value));
    }
  for (bool Use64 : {true, false}) {
    Tables Base;
    Installed Made(Fresh.F, Base); // the sound entry points' bytes
    const Bytes Entry = Use64 ? Base.Entry64 : Base.Entry32;
    for (size_t At = 0; At < Entry.size(); ++At)
      for (int Value : {0, 0xFF, Entry[At] + 1}) {
        // Copies the entry points that Made stored in Base, then offers only the damaged one, so
        // no fallback hides what it does. Setting 0 where a byte is already 0 leaves it intact,
        // and the table is then read through it.
        Tables T = Base;
        T.With64 = Use64;
        T.With32 = !Use64;
        (Use64 ? T.Entry64 : T.Entry32)[At] = static_cast<UINT8>(Value);
        // Its address is Base's table, mapped while Made lives.
        Check(T, std::string(Use64 ? "64" : "32") + "-bit entry byte " + std::to_string(At));
      }
  }
  // By the loops above: 2 x 219 lengths, 3 x 218 table bytes and 3 x (24 + 31) entry point bytes,
  // 1257 reads in all.
  std::printf("identity table sweep: %d reads\n", Runs);
}

// Every firmware call of the read failing, once and from there on: nothing leaked, and a mode
// whose information the firmware could not give is a problem, never a mode.
TEST(Identity, EveryFailingCallIsAProblemAndNothingLeaks) {
  size_t Calls = 0;
  {
    FreshMachine Fresh;
    ReadOn(Fresh.F);
    // The number of calls in an undisturbed read, which is how far the loop below has to go.
    Calls = Fresh.F.Calls.size();
  }
  // Keeps the sweep from passing with next to nothing swept.
  ASSERT_GE(Calls, 6u);
  for (size_t N = 1; N <= Calls; ++N)
    for (bool On : {false, true}) {
      SCOPED_TRACE(std::to_string(N) + (On ? " on" : ""));
      FreshMachine Fresh;
      Fresh.F.Inject = {N, On, EFI_DEVICE_ERROR};
      const Read R = ReadOn(Fresh.F);
      EXPECT_TRUE(Fresh.F.Faults.empty());
      EXPECT_EQ(Fresh.F.LeakedPoolCount(), 0u);
      const size_t Failed =
          std::count(Fresh.F.Returns.begin(), Fresh.F.Returns.end(), EFI_DEVICE_ERROR);
      size_t QueryFailures = 0;
      for (const std::string& P : R.Problems)
        QueryFailures += P.rfind("QueryMode of mode ", 0) == 0 ? 1 : 0;
      // Each of the two modes is either recorded or reported: if both queries fail, 0 + 2 = 2. A
      // failure elsewhere must not cost a mode.
      EXPECT_EQ(R.Id->ModeCount + QueryFailures, 2u);
      // A reported query failure needs a call that really returned the injected error.
      EXPECT_LE(QueryFailures, Failed);
    }
}

// A firmware claiming more modes than any output has, none of them past the first two real: the
// walk stops at a bound and says so, whichever way it ends.
TEST(Identity, AHugeMaxModeIsWalkedOnlyToABound) {
  // The largest value there is, and the smallest one over the bound.
  for (UINT32 Max : {UINT32{0xFFFFFFFF}, UINT32{squareboot::kMaxModeQueries + 1}}) {
    SCOPED_TRACE(Max);
    FreshMachine Fresh;
    Fresh.F.GraphicsMode.MaxMode = Max;
    Tables T;
    Installed Tables(Fresh.F, T);
    const Read R = ReadOn(Fresh.F);
    EXPECT_EQ(std::count(Fresh.F.Calls.begin(), Fresh.F.Calls.end(), "QueryMode"),
              squareboot::kMaxModeQueries);
    EXPECT_EQ(R.Id->ModeCount, 2u);
    ASSERT_FALSE(R.Problems.empty());
    // The note on the bound has to come before any problem from the queries themselves.
    EXPECT_EQ(R.Problems.front(), "MaxMode " + std::to_string(Max) + ": only modes 0 to " +
                                      std::to_string(squareboot::kMaxModeQueries - 1) + " queried");
    EXPECT_EQ(Fresh.F.LeakedPoolCount(), 0u);
  }
  // Exactly the bound is still walked whole, so nothing about MaxMode may be said.
  FreshMachine AtTheBound;
  AtTheBound.F.GraphicsMode.MaxMode = squareboot::kMaxModeQueries;
  for (const std::string& P : ReadOn(AtTheBound.F).Problems)
    EXPECT_EQ(P.find("MaxMode"), std::string::npos) << P;
}

struct ClockCase {
  const char* Name;
  EFI_STATUS Status;
  // In EFI_TIME's order: year, month, day, hour, minute, second, padding, nanoseconds, time zone,
  // daylight, padding. The zone is the ninth value, in minutes.
  EFI_TIME Time;
  std::string Json; // the time's members
  std::vector<std::string> Problems;
};

TEST(Identity, TheClockWhenTheFirmwareHasOne) {
  // A zone may be -1440 to 1440 or the unspecified value 2047, so 2000 makes the whole time
  // invalid. Zone 0 is a real one and is written as 0, whereas the unspecified one becomes null.
  const ClockCase Cases[] = {
      {"zone",
       EFI_SUCCESS,
       {2027, 1, 2, 3, 4, 5, 0, 0, -60, 0, 0},
       "\"time\": \"2027-01-02T03:04:05\", \"time_zone\": -60",
       {}},
      {"unsupported",
       EFI_UNSUPPORTED,
       {},
       "\"time\": null, \"time_zone\": null",
       {"GetTime: Unsupported"}},
      {"month 13",
       EFI_SUCCESS,
       {2027, 13, 2, 3, 4, 5, 0, 0, 0, 0, 0},
       "\"time\": null, \"time_zone\": null",
       {"GetTime gave no valid time"}},
      // The day against its month: leap years every fourth, but not in a century not a 400th.
      {"29 February 2028",
       EFI_SUCCESS,
       {2028, 2, 29, 3, 4, 5, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0},
       "\"time\": \"2028-02-29T03:04:05\", \"time_zone\": null",
       {}},
      {"29 February 2000",
       EFI_SUCCESS,
       {2000, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0},
       "\"time\": \"2000-02-29T00:00:00\", \"time_zone\": 0",
       {}},
      {"31 December",
       EFI_SUCCESS,
       {2027, 12, 31, 23, 59, 59, 0, 0, 0, 0, 0},
       "\"time\": \"2027-12-31T23:59:59\"",
       {}},
      {"31 February",
       EFI_SUCCESS,
       {2027, 2, 31, 3, 4, 5, 0, 0, 0, 0, 0},
       "\"time\": null",
       {"GetTime gave no valid time"}},
      {"29 February 2027",
       EFI_SUCCESS,
       {2027, 2, 29, 3, 4, 5, 0, 0, 0, 0, 0},
       "\"time\": null",
       {"GetTime gave no valid time"}},
      {"29 February 1900",
       EFI_SUCCESS,
       {1900, 2, 29, 3, 4, 5, 0, 0, 0, 0, 0},
       "\"time\": null",
       {"GetTime gave no valid time"}},
      {"31 April",
       EFI_SUCCESS,
       {2027, 4, 31, 3, 4, 5, 0, 0, 0, 0, 0},
       "\"time\": null",
       {"GetTime gave no valid time"}},
      {"zone out of range",
       EFI_SUCCESS,
       {2027, 1, 2, 3, 4, 5, 0, 0, 2000, 0, 0},
       "\"time\": null, \"time_zone\": null",
       {"GetTime gave no valid time"}},
  };
  for (const ClockCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    FreshMachine Fresh;
    Fresh.M.Clock = C.Time;
    Fresh.M.ClockStatus = C.Status;
    Tables T;
    // Intact tables keep the missing-SMBIOS problem out of the list, which is compared whole.
    Installed Tables(Fresh.F, T);
    const Read R = ReadOn(Fresh.F);
    EXPECT_NE(R.Json.find(C.Json), std::string::npos) << R.Json;
    EXPECT_EQ(R.Problems, C.Problems);
  }
}

TEST(Identity, FirmwareTextsAndRevisionsAsTheyAreWritten) {
  FreshMachine Fresh;
  const std::u16string Long(80, u'V');
  Fresh.F.SystemTable()->FirmwareVendor = const_cast<CHAR16*>(Long.c_str());
  // 31 splits into 3 and 1 and is written 2.3.1, the last digit showing because it is not 0.
  Fresh.F.SystemTable()->Hdr.Revision = (2 << 16) | 31;
  Tables T;
  Installed Tables(Fresh.F, T);
  const Read R = ReadOn(Fresh.F);
  EXPECT_NE(R.Json.find("\"vendor\": \"" + std::string(64, 'V') +
                        "\", \"revision\": \"0x0\", "
                        "\"uefi\": \"2.3.1\"}"),
            std::string::npos)
      << R.Json;
  EXPECT_EQ(R.Problems, std::vector<std::string>{"firmware vendor cut to 64 characters"});
  // No vendor is set on this machine, and that must come out as null, not as an empty string.
  FreshMachine NoVendor;
  EXPECT_NE(ReadOn(NoVendor.F).Json.find("\"vendor\": null"), std::string::npos);
}

// The whole boot: the machine's part and SquareBoot's version in results.json, the identity
// setting honoured, and the graphics output read before any mode is set.
TEST(Identity, TheBootWritesTheMachineAndItsOwnVersion) {
  for (bool Full : {false, true}) {
    SCOPED_TRACE(Full ? "full" : "basic");
    FreshMachine Fresh;
    Fresh.M.Stick.AddFile("\\SquareFill\\x64\\SquareFill.efi", "MZ");
    Fresh.M.Stick.AddFile("\\SquareFill\\settings.txt",
                          Full ? "modes=all\nwait=0\nidentity=full\n" : "modes=all\nwait=0\n");
    Tables T;
    Installed Tables(Fresh.F, T);
    squareboot::Boot("x64");
    // The stick starts without a results folder, so the first run's number is 001.
    const fake::Node* N = Fresh.M.Stick.Find("\\SquareFill\\results\\001\\results.json");
    ASSERT_NE(N, nullptr);
    const std::string& Json = N->Data;
    EXPECT_NE(Json.find("\"graphics\": {\"start_mode\": 1, \"max_mode\": 2"), std::string::npos)
        << Json;
    EXPECT_NE(Json.find("\"product\": \"Model 7\""), std::string::npos);
    // The serial number must be there exactly when the setting asks for full.
    EXPECT_EQ(Json.find("SN-1234") != std::string::npos, Full);
    EXPECT_NE(Json.find(std::string("\"wait\": 0, \"identity\": \"") + (Full ? "full" : "basic") +
                        "\", \"commit\": \"" SQUAREBOOT_COMMIT "\", \"tree_changed\": true},\n"),
              std::string::npos)
        << Json;
    // Calls are in order, so comparing the first of each compares times. If QueryMode was not
    // called, Query is the end and the check fails; if SetMode was not, it passes for any query.
    const auto Query = std::find(Fresh.F.Calls.begin(), Fresh.F.Calls.end(), "QueryMode");
    const auto Set = std::find(Fresh.F.Calls.begin(), Fresh.F.Calls.end(), "SetMode");
    EXPECT_LT(Query, Set);
    EXPECT_EQ(Fresh.F.LeakedPoolCount(), 0u);
  }
}

} // namespace

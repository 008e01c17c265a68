// The SMBIOS tables the firmware lists in its configuration table: the two entry points and the
// structures SquareBoot reads (BIOS, system and baseboard information).
#pragma once

#include <efi/layout.h>

inline constexpr EFI_GUID SMBIOS_TABLE_GUID = {
    0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID SMBIOS3_TABLE_GUID = {
    0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};

// Both entry points are byte-packed: their fields sit at odd offsets.
#pragma pack(push, 1)

// "_SM_", the 32-bit entry point (SMBIOS 2.x).
struct SMBIOS_TABLE_ENTRY_POINT {
  UINT8 AnchorString[4];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT16 MaxStructureSize;
  UINT8 EntryPointRevision;
  UINT8 FormattedArea[5];
  UINT8 IntermediateAnchorString[5];
  UINT8 IntermediateChecksum;
  UINT16 TableLength;
  UINT32 TableAddress;
  UINT16 NumberOfSmbiosStructures;
  UINT8 SmbiosBcdRevision;
};

// "_SM3_", the 64-bit entry point (SMBIOS 3.0 and later).
struct SMBIOS_TABLE_3_0_ENTRY_POINT {
  UINT8 AnchorString[5];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 DocRev;
  UINT8 EntryPointRevision;
  UINT8 Reserved;
  UINT32 TableMaximumSize;
  UINT8 TableAddress[8]; // a UINT64, unaligned
};

#pragma pack(pop)

EFI_CHECK_SIZE(SMBIOS_TABLE_ENTRY_POINT, 31, 31);
EFI_CHECK_OFFSET(SMBIOS_TABLE_ENTRY_POINT, IntermediateAnchorString, 16, 16);
EFI_CHECK_OFFSET(SMBIOS_TABLE_ENTRY_POINT, TableLength, 22, 22);
EFI_CHECK_OFFSET(SMBIOS_TABLE_ENTRY_POINT, TableAddress, 24, 24);
EFI_CHECK_OFFSET(SMBIOS_TABLE_ENTRY_POINT, NumberOfSmbiosStructures, 28, 28);
EFI_CHECK_SIZE(SMBIOS_TABLE_3_0_ENTRY_POINT, 24, 24);
EFI_CHECK_OFFSET(SMBIOS_TABLE_3_0_ENTRY_POINT, TableMaximumSize, 12, 12);
EFI_CHECK_OFFSET(SMBIOS_TABLE_3_0_ENTRY_POINT, TableAddress, 16, 16);

// Every structure starts so; its strings follow its formatted area of Length bytes, each ended by
// a zero byte, the set ended by one more (two zeros when there is none).
struct SMBIOS_STRUCTURE {
  UINT8 Type;
  UINT8 Length;
  UINT16 Handle;
};
EFI_CHECK_SIZE(SMBIOS_STRUCTURE, 4, 4);

constexpr UINT8 SMBIOS_TYPE_BIOS_INFORMATION = 0;
constexpr UINT8 SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
constexpr UINT8 SMBIOS_TYPE_BASEBOARD_INFORMATION = 2;
constexpr UINT8 SMBIOS_TYPE_END_OF_TABLE = 127;

// The offsets of the fields read, within a structure's formatted area. A string field holds the
// string's number, from 1; 0 is no string.
constexpr UINT8 SMBIOS_BIOS_VENDOR = 0x04;
constexpr UINT8 SMBIOS_BIOS_VERSION = 0x05;
constexpr UINT8 SMBIOS_BIOS_RELEASE_DATE = 0x08;
constexpr UINT8 SMBIOS_SYSTEM_MANUFACTURER = 0x04;
constexpr UINT8 SMBIOS_SYSTEM_PRODUCT_NAME = 0x05;
constexpr UINT8 SMBIOS_SYSTEM_VERSION = 0x06;
constexpr UINT8 SMBIOS_SYSTEM_SERIAL_NUMBER = 0x07;
constexpr UINT8 SMBIOS_SYSTEM_UUID = 0x08; // 16 bytes
constexpr UINT8 SMBIOS_SYSTEM_FAMILY = 0x1A;
constexpr UINT8 SMBIOS_BASEBOARD_MANUFACTURER = 0x04;
constexpr UINT8 SMBIOS_BASEBOARD_PRODUCT = 0x05;
constexpr UINT8 SMBIOS_BASEBOARD_SERIAL_NUMBER = 0x07;

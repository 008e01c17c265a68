// EFI_SYSTEM_TABLE: what every image is handed at its entry point.
#pragma once

#include <efi/layout.h>
#include <efi/simple_text_input.h>
#include <efi/simple_text_output.h>

// Gathers the consoles, both service tables and the list of configuration tables, so an image
// reaches the rest of the firmware from this one structure. The service tables are only pointed
// to, so forward declarations suffice.
struct EFI_BOOT_SERVICES;
struct EFI_RUNTIME_SERVICES;

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID* VendorTable;
};
EFI_CHECK_SIZE(EFI_CONFIGURATION_TABLE, 20, 24);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // Bounds a walk of ConfigurationTable, whose entries are told apart by VendorGuid.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
EFI_CHECK_SIZE(EFI_SYSTEM_TABLE, 72, 120);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, FirmwareRevision, 28, 32);
// On 64-bit targets FirmwareRevision ends at 36 and 4 bytes of padding follow, which puts
// ConsoleInHandle at 40 and ConIn at 48.
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConIn, 36, 48);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConOut, 44, 64);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, StdErr, 52, 80);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, RuntimeServices, 56, 88);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, BootServices, 60, 96);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConfigurationTable, 68, 112);

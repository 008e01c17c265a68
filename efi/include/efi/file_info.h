// EFI_FILE_INFO, the open modes and the attributes of a file: what a file system's files and the
// shell's file functions share.
#pragma once

#include <efi/layout.h>
#include <efi/time.h>

inline constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002;
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000;

constexpr UINT64 EFI_FILE_READ_ONLY = 0x0000000000000001;
constexpr UINT64 EFI_FILE_HIDDEN = 0x0000000000000002;
constexpr UINT64 EFI_FILE_SYSTEM = 0x0000000000000004;
constexpr UINT64 EFI_FILE_RESERVED = 0x0000000000000008;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x0000000000000010;
constexpr UINT64 EFI_FILE_ARCHIVE = 0x0000000000000020;
constexpr UINT64 EFI_FILE_VALID_ATTR = 0x0000000000000037;

// Size counts the whole structure, FileName's terminator included.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[];
};
EFI_CHECK_OFFSET(EFI_FILE_INFO, CreateTime, 24, 24);
EFI_CHECK_OFFSET(EFI_FILE_INFO, Attribute, 72, 72);
EFI_CHECK_OFFSET(EFI_FILE_INFO, FileName, 80, 80);

// The size of an EFI_FILE_INFO without its name.
constexpr UINTN SIZE_OF_EFI_FILE_INFO = offsetof(EFI_FILE_INFO, FileName);

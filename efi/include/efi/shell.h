// EFI_SHELL_PROTOCOL: the UEFI Shell's services to the applications it runs (files by the names
// and paths the shell takes, its environment, its mappings). Only the file functions are typed
// here; the other slots keep their places.
#pragma once

#include <efi/file_info.h>
#include <efi/layout.h>
#include <efi/shell_parameters.h>

// Gives applications the shell's file functions as a table of pointers found by this GUID. A file
// is opened or created by name, which yields a SHELL_FILE_HANDLE; the other handle functions then
// take that handle until it is closed or deleted. Slots declared as VOID* cannot be called as they
// stand, but hold the position of everything after them.
inline constexpr EFI_GUID EFI_SHELL_PROTOCOL_GUID = {
    0x6302D008, 0x7F9B, 0x4F30, {0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E}};

// clang-format off
using EFI_SHELL_GET_FILE_INFO = EFI_FILE_INFO*(EFIAPI*)(SHELL_FILE_HANDLE FileHandle);
using EFI_SHELL_SET_FILE_INFO = EFI_STATUS(EFIAPI*)(SHELL_FILE_HANDLE FileHandle, const EFI_FILE_INFO* FileInfo);
using EFI_SHELL_OPEN_FILE_BY_NAME = EFI_STATUS(EFIAPI*)(const CHAR16* FileName, SHELL_FILE_HANDLE* FileHandle, UINT64 OpenMode);
using EFI_SHELL_CLOSE_FILE = EFI_STATUS(EFIAPI*)(SHELL_FILE_HANDLE FileHandle);
using EFI_SHELL_CREATE_FILE = EFI_STATUS(EFIAPI*)(const CHAR16* FileName, UINT64 FileAttribs, SHELL_FILE_HANDLE* FileHandle);
using EFI_SHELL_READ_FILE = EFI_STATUS(EFIAPI*)(SHELL_FILE_HANDLE FileHandle, UINTN* ReadSize, VOID* Buffer);
using EFI_SHELL_WRITE_FILE = EFI_STATUS(EFIAPI*)(SHELL_FILE_HANDLE FileHandle, UINTN* BufferSize, VOID* Buffer);
using EFI_SHELL_DELETE_FILE = EFI_STATUS(EFIAPI*)(SHELL_FILE_HANDLE FileHandle);
using EFI_SHELL_DELETE_FILE_BY_NAME = EFI_STATUS(EFIAPI*)(const CHAR16* FileName);
using EFI_SHELL_GET_FILE_POSITION = EFI_STATUS(EFIAPI*)(SHELL_FILE_HANDLE FileHandle, UINT64* Position);
using EFI_SHELL_SET_FILE_POSITION = EFI_STATUS(EFIAPI*)(SHELL_FILE_HANDLE FileHandle, UINT64 Position);
using EFI_SHELL_FLUSH_FILE = EFI_STATUS(EFIAPI*)(SHELL_FILE_HANDLE FileHandle);
using EFI_SHELL_GET_FILE_SIZE = EFI_STATUS(EFIAPI*)(SHELL_FILE_HANDLE FileHandle, UINT64* Size);
// clang-format on

struct EFI_SHELL_PROTOCOL {
  // Unlike the system and runtime tables, this one has no EFI_TABLE_HEADER: the first slot is at
  // offset 0, and the version stands near the end.
  VOID* Execute;
  VOID* GetEnv;
  VOID* SetEnv;
  VOID* GetAlias;
  VOID* SetAlias;
  VOID* GetHelpText;
  VOID* GetDevicePathFromMap;
  VOID* GetMapFromDevicePath;
  VOID* GetDevicePathFromFilePath;
  VOID* GetFilePathFromDevicePath;
  VOID* SetMap;
  VOID* GetCurDir;
  VOID* SetCurDir;
  VOID* OpenFileList;
  VOID* FreeFileList;
  VOID* RemoveDupInFileList;
  VOID* BatchIsActive;
  VOID* IsRootShell;
  VOID* EnablePageBreak;
  VOID* DisablePageBreak;
  VOID* GetPageBreak;
  VOID* GetDeviceName;
  // The returned information is allocated from pool, and the caller frees it.
  EFI_SHELL_GET_FILE_INFO GetFileInfo;
  EFI_SHELL_SET_FILE_INFO SetFileInfo;
  EFI_SHELL_OPEN_FILE_BY_NAME OpenFileByName;
  EFI_SHELL_CLOSE_FILE CloseFile;
  EFI_SHELL_CREATE_FILE CreateFile;
  // ReadSize goes in as the buffer's size and comes back as the bytes read, so it must be set
  // again before each call.
  EFI_SHELL_READ_FILE ReadFile;
  EFI_SHELL_WRITE_FILE WriteFile;
  // Closes the handle as well, even when the deletion fails, so CloseFile must not follow it.
  EFI_SHELL_DELETE_FILE DeleteFile;
  EFI_SHELL_DELETE_FILE_BY_NAME DeleteFileByName;
  EFI_SHELL_GET_FILE_POSITION GetFilePosition;
  EFI_SHELL_SET_FILE_POSITION SetFilePosition;
  EFI_SHELL_FLUSH_FILE FlushFile;
  VOID* FindFiles;
  VOID* FindFilesInDir;
  EFI_SHELL_GET_FILE_SIZE GetFileSize;
  VOID* OpenRoot;
  VOID* OpenRootByHandle;
  // An event to wait on or check, not a function.
  EFI_EVENT ExecutionBreak;
  // The two version fields fill 8 bytes together: two pointer slots on 32-bit targets, one on
  // 64-bit ones.
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  // Since version 2.1.
  VOID* RegisterGuidName;
  // An older shell's structure ends before these slots, so the version fields must be checked
  // before one is read.
  VOID* GetGuidName;
  VOID* GetGuidFromName;
  VOID* GetEnvEx;
};
// Includes the four slots of version 2.1: 168 + 4 * 4 = 184 and 328 + 4 * 8 = 360.
EFI_CHECK_SIZE(EFI_SHELL_PROTOCOL, 184, 360);
// The 22 slots before it make 22 * 4 = 88 and 22 * 8 = 176.
EFI_CHECK_OFFSET(EFI_SHELL_PROTOCOL, GetFileInfo, 88, 176);
EFI_CHECK_OFFSET(EFI_SHELL_PROTOCOL, OpenFileByName, 96, 192);
EFI_CHECK_OFFSET(EFI_SHELL_PROTOCOL, WriteFile, 112, 224);
EFI_CHECK_OFFSET(EFI_SHELL_PROTOCOL, DeleteFile, 116, 232);
EFI_CHECK_OFFSET(EFI_SHELL_PROTOCOL, GetFileSize, 144, 288);
EFI_CHECK_OFFSET(EFI_SHELL_PROTOCOL, ExecutionBreak, 156, 312);
EFI_CHECK_OFFSET(EFI_SHELL_PROTOCOL, MajorVersion, 160, 320);
EFI_CHECK_OFFSET(EFI_SHELL_PROTOCOL, GetEnvEx, 180, 352);

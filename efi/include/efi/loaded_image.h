// EFI_LOADED_IMAGE_PROTOCOL: what the firmware knows of a loaded image, on its image handle.
#pragma once

#include <efi/boot_services.h>
#include <efi/device_path.h>
#include <efi/layout.h>

// Lets an image look up its own load record by asking its image handle for this GUID; the record
// leads to the device and path it came from, its load options and its place in memory.
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

struct EFI_SYSTEM_TABLE;

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle; // the device the image was loaded from
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  // Counts bytes, not characters.
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};
EFI_CHECK_SIZE(EFI_LOADED_IMAGE_PROTOCOL, 64, 96);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle, 12, 24);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, FilePath, 16, 32);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize, 24, 48);
// On 32-bit targets ImageBase ends at 36, and the 8-byte alignment of UINT64 moves ImageSize to
// 40.
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageSize, 40, 72);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, Unload, 56, 88);

// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL: a device path as the text the shell shows.
#pragma once

#include <efi/device_path.h>
#include <efi/layout.h>

inline constexpr EFI_GUID EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID = {
    0x8B843E20, 0x8132, 0x4852, {0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C}};

// clang-format off
// The text is pool the caller frees; null when it could not be made.
using EFI_DEVICE_PATH_TO_TEXT_NODE = CHAR16*(EFIAPI*)(const EFI_DEVICE_PATH_PROTOCOL* DeviceNode, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
using EFI_DEVICE_PATH_TO_TEXT_PATH = CHAR16*(EFIAPI*)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
// clang-format on

struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_TO_TEXT_NODE ConvertDeviceNodeToText;
  EFI_DEVICE_PATH_TO_TEXT_PATH ConvertDevicePathToText;
};
EFI_CHECK_SIZE(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, 8, 16);
EFI_CHECK_OFFSET(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDevicePathToText, 4, 8);

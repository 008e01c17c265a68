// EFI_DEVICE_PATH_PROTOCOL: a device path is a packed list of nodes, each with its own length,
// closed by an end node.
#pragma once

#include <efi/layout.h>

inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2]; // of the whole node, header included, little-endian
};
EFI_CHECK_SIZE(EFI_DEVICE_PATH_PROTOCOL, 4, 4);
static_assert(alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);

constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

// A file path node: the header, then the path as a null-terminated UTF-16 string.
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 PathName[1];
};
EFI_CHECK_OFFSET(FILEPATH_DEVICE_PATH, PathName, 4, 4);

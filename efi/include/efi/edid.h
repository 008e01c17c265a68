// EFI_EDID_DISCOVERED_PROTOCOL and EFI_EDID_ACTIVE_PROTOCOL: the display's EDID as the graphics
// output's driver read it, and the one it uses, on the graphics output's handle.
#pragma once

#include <efi/layout.h>

inline constexpr EFI_GUID EFI_EDID_DISCOVERED_PROTOCOL_GUID = {
    0x1C0C34F6, 0xD380, 0x41FA, {0xA0, 0x49, 0x8A, 0xD0, 0x6C, 0x1A, 0x66, 0xAA}};
inline constexpr EFI_GUID EFI_EDID_ACTIVE_PROTOCOL_GUID = {
    0xBD8C1056, 0x9F36, 0x44EC, {0x92, 0xA8, 0xA6, 0x33, 0x7F, 0x81, 0x79, 0x86}};

// Both protocols have this one shape.
struct EFI_EDID_PROTOCOL {
  UINT32 SizeOfEdid;
  UINT8* Edid; // null when SizeOfEdid is 0
};
EFI_CHECK_SIZE(EFI_EDID_PROTOCOL, 8, 16);
EFI_CHECK_OFFSET(EFI_EDID_PROTOCOL, Edid, 4, 8);

// EFI_TIME: a calendar time as the firmware keeps it (file times, the real-time clock).
#pragma once

#include <efi/layout.h>

struct EFI_TIME {
  UINT16 Year; // 1900 to 9999
  UINT8 Month; // 1 to 12
  UINT8 Day;   // 1 to 31
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone; // minutes from UTC, or EFI_UNSPECIFIED_TIMEZONE
  UINT8 Daylight;
  UINT8 Pad2;
};
EFI_CHECK_SIZE(EFI_TIME, 16, 16);
EFI_CHECK_OFFSET(EFI_TIME, Nanosecond, 8, 8);
EFI_CHECK_OFFSET(EFI_TIME, TimeZone, 12, 12);

constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;

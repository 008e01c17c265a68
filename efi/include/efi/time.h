// EFI_TIME: a calendar time as the firmware's clock and file systems give it.
#pragma once

#include <efi/layout.h>

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
EFI_CHECK_SIZE(EFI_TIME, 16, 16);
EFI_CHECK_OFFSET(EFI_TIME, Nanosecond, 8, 8);
EFI_CHECK_OFFSET(EFI_TIME, TimeZone, 12, 12);

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};
EFI_CHECK_SIZE(EFI_TIME_CAPABILITIES, 12, 12);

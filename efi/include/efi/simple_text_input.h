// EFI_SIMPLE_TEXT_INPUT_PROTOCOL: the console's keyboard side.
#pragma once

#include <efi/layout.h>

// Delivers key presses one at a time: a caller waits on the event, then reads the stroke.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

struct EFI_INPUT_KEY {
  // Names keys without a character, such as the arrows; UnicodeChar is then 0.
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
EFI_CHECK_SIZE(EFI_INPUT_KEY, 4, 4);

using EFI_INPUT_RESET = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This,
                                            BOOLEAN ExtendedVerification);
using EFI_INPUT_READ_KEY = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This,
                                               EFI_INPUT_KEY* Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  // Does not wait: it returns EFI_NOT_READY when no key is pending.
  EFI_INPUT_READ_KEY ReadKeyStroke;
  EFI_EVENT WaitForKey;
};
EFI_CHECK_SIZE(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, 12, 24);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey, 8, 16);

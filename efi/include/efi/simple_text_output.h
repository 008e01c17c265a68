// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL: the console's text side.
#pragma once

#include <efi/layout.h>

// Carries text to a console and reports its state. Output, mode changes and cursor moves go
// through the function pointers, each taking the protocol itself as This, while the current state
// is read through the Mode pointer. The forward declaration is needed because those function types
// name the structure before it is defined.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

struct SIMPLE_TEXT_OUTPUT_MODE {
  // The number of modes, so valid mode numbers run from 0 to MaxMode - 1.
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  // Column and row count character cells from 0, not pixels.
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};
// Five INT32 fields and one byte make 21 bytes, padded to 24.
EFI_CHECK_SIZE(SIMPLE_TEXT_OUTPUT_MODE, 24, 24);
EFI_CHECK_OFFSET(SIMPLE_TEXT_OUTPUT_MODE, CursorVisible, 20, 20);

using EFI_TEXT_RESET = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                           BOOLEAN ExtendedVerification);
using EFI_TEXT_STRING = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                            CHAR16* String);
using EFI_TEXT_TEST_STRING = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                 CHAR16* String);
using EFI_TEXT_QUERY_MODE = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                UINTN ModeNumber, UINTN* Columns, UINTN* Rows);
using EFI_TEXT_SET_MODE = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                              UINTN ModeNumber);
using EFI_TEXT_SET_ATTRIBUTE = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                   UINTN Attribute);
using EFI_TEXT_CLEAR_SCREEN = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
using EFI_TEXT_SET_CURSOR_POSITION = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                         UINTN Column, UINTN Row);
using EFI_TEXT_ENABLE_CURSOR = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                   BOOLEAN Visible);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  // String is not const, so a constant text needs a cast. Characters the console cannot show may
  // bring EFI_WARN_UNKNOWN_GLYPH, which EFI_ERROR does not count as a failure.
  EFI_TEXT_STRING OutputString;
  EFI_TEXT_TEST_STRING TestString;
  EFI_TEXT_QUERY_MODE QueryMode;
  EFI_TEXT_SET_MODE SetMode;
  EFI_TEXT_SET_ATTRIBUTE SetAttribute;
  EFI_TEXT_CLEAR_SCREEN ClearScreen;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  EFI_TEXT_ENABLE_CURSOR EnableCursor;
  // Points to the firmware's own record, which callers read but do not write or free.
  SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
EFI_CHECK_SIZE(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, 40, 80);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString, 4, 8);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, QueryMode, 12, 24);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode, 36, 72);

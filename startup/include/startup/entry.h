// The image's entry point and the application routine it runs.
#pragma once

#include <efi/efi.h>

// The image returns this when no shell gave it an argument list: -1 at the target's width.
inline constexpr EFI_STATUS kNotStartedFromShell = ~EFI_STATUS{0};

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// A host test binary has a main of its own, so there the application's routine is renamed.
#if defined(SQUAREFILL_HOST)
#define main SquareFillMain
#endif
extern "C" int main(int Argc, CHAR16** Argv);

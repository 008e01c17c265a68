// Compile-time layout checks: every firmware structure is checked against its sizes on the 32-bit
// targets (IA32, 32-bit ARM) and the 64-bit ones (X64, AArch64), which agree within each width.
#pragma once

#include <efi/base.h>

namespace efi_layout {
// Picks the expected figure for the target being compiled.
constexpr size_t Pick(size_t Bits32, size_t Bits64) {
  return sizeof(VOID*) == 4 ? Bits32 : Bits64;
}
} // namespace efi_layout

#define EFI_CHECK_SIZE(Type, Bits32, Bits64)                                                       \
  static_assert(sizeof(Type) == efi_layout::Pick(Bits32, Bits64))
#define EFI_CHECK_OFFSET(Type, Member, Bits32, Bits64)                                             \
  static_assert(offsetof(Type, Member) == efi_layout::Pick(Bits32, Bits64))

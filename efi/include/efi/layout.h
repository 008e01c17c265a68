// Compile-time layout checks: every firmware structure is checked against its IA32 and X64 sizes.
#pragma once

#include <efi/base.h>

namespace efi_layout {
// Picks the expected figure for the target being compiled.
constexpr size_t Pick(size_t Ia32, size_t X64) {
  return sizeof(VOID*) == 4 ? Ia32 : X64;
}
} // namespace efi_layout

#define EFI_CHECK_SIZE(Type, Ia32, X64) static_assert(sizeof(Type) == efi_layout::Pick(Ia32, X64))
#define EFI_CHECK_OFFSET(Type, Member, Ia32, X64)                                                  \
  static_assert(offsetof(Type, Member) == efi_layout::Pick(Ia32, X64))

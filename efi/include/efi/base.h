// Base types, calling convention, GUIDs and status codes of the UEFI specification.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__)
// The firmware takes arguments the Microsoft way, in RCX, RDX, R8 and R9, while ELF compilers
// default to RDI and RSI. A firmware function pointer or callback declared without EFIAPI would
// still compile but read its arguments from the wrong registers.
#define EFIAPI __attribute__((ms_abi))
#elif defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#elif defined(__aarch64__) || defined(__arm__) || (defined(__riscv) && __riscv_xlen == 64) || \
    (defined(__loongarch__) && __loongarch_grlen == 64)
#define EFIAPI
#else
#error "only IA32, X64, AArch64, 32-bit ARM, RISC-V 64 and LoongArch 64 are supported"
#endif

using BOOLEAN = uint8_t;
using INT8 = int8_t;
using UINT8 = uint8_t;
using INT16 = int16_t;
using UINT16 = uint16_t;
using INT32 = int32_t;
using UINT32 = uint32_t;
// The UEFI ABI aligns 64-bit fields to 8 bytes on IA32 too, whatever the compiler's own ABI says.
typedef int64_t INT64 __attribute__((aligned(8)));
typedef uint64_t UINT64 __attribute__((aligned(8)));
using INTN = intptr_t;
using UINTN = uintptr_t;
using CHAR8 = char;
using CHAR16 = char16_t;
using VOID = void;

using EFI_STATUS = UINTN;
using EFI_HANDLE = VOID*;
using EFI_EVENT = VOID*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;

// UINTN must hold an address without loss, since pointers are cast to it for alignment arithmetic.
static_assert(sizeof(UINTN) == sizeof(VOID*));
// With 4-byte alignment, a UINT64 after a lone UINT32 would sit at offset 4 instead of 8 and shift
// every later field.
static_assert(alignof(UINT64) == 8 && alignof(INT64) == 8);
static_assert(sizeof(CHAR16) == 2);

// The first three fields are integers in the machine's byte order and Data4 is plain bytes, so on
// a little-endian target a Data1 of 0x09576E91 lies in memory as 91 6E 57 09.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);

// Compares field by field because a constant expression cannot view the structure as raw bytes; 4
// + 2 + 2 + 8 leaves no padding to miss.
constexpr bool operator==(const EFI_GUID& A, const EFI_GUID& B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3)
    return false;
  for (int I = 0; I < 8; ++I)
    if (A.Data4[I] != B.Data4[I])
      return false;
  return true;
}

// The top bit of the native word: 0x80000000 on 32-bit targets, bit 63 on 64-bit ones. The shifted
// 1 has the type EFI_STATUS because an int cannot be shifted that far.
constexpr EFI_STATUS kEfiErrorBit = EFI_STATUS{1} << (sizeof(EFI_STATUS) * 8 - 1);

// EFIERR(14) is 0x800000000000000E on a 64-bit target; storing it in 32 bits would drop the error
// bit and leave 14.
constexpr EFI_STATUS EFIERR(EFI_STATUS Code) {
  return kEfiErrorBit | Code;
}
// False for warnings as well as for EFI_SUCCESS, so a caller that cares about warnings must
// compare with EFI_SUCCESS.
constexpr bool EFI_ERROR(EFI_STATUS Status) {
  return (Status & kEfiErrorBit) != 0;
}

constexpr EFI_STATUS EFI_SUCCESS = 0;

constexpr EFI_STATUS EFI_LOAD_ERROR = EFIERR(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFIERR(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EFIERR(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFIERR(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFIERR(5);
constexpr EFI_STATUS EFI_NOT_READY = EFIERR(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFIERR(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFIERR(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFIERR(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFIERR(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EFIERR(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EFIERR(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFIERR(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EFIERR(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFIERR(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EFIERR(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EFIERR(17);
constexpr EFI_STATUS EFI_TIMEOUT = EFIERR(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EFIERR(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFIERR(20);
constexpr EFI_STATUS EFI_ABORTED = EFIERR(21);
constexpr EFI_STATUS EFI_ICMP_ERROR = EFIERR(22);
constexpr EFI_STATUS EFI_TFTP_ERROR = EFIERR(23);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFIERR(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EFIERR(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFIERR(26);
constexpr EFI_STATUS EFI_CRC_ERROR = EFIERR(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = EFIERR(28);
// The numbers jump from 28 to 31; they are fixed by the firmware interface, so the gap must stay.
constexpr EFI_STATUS EFI_END_OF_FILE = EFIERR(31);
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EFIERR(32);
constexpr EFI_STATUS EFI_COMPROMISED_DATA = EFIERR(33);
constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EFIERR(34);
constexpr EFI_STATUS EFI_HTTP_ERROR = EFIERR(35);

// Warnings reuse the low numbers of errors: 4 is a warning here, but EFIERR(4) is
// EFI_BAD_BUFFER_SIZE, so the error bit must not be stripped before comparing.
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
// 8 + 4 * 4 bytes with no tail padding, so a pointer placed after the header starts at 24 on
// either width.
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8);

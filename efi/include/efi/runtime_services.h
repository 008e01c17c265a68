// EFI_RUNTIME_SERVICES: every slot in its order; the program calls ResetSystem only.
#pragma once

#include <efi/layout.h>
#include <efi/time.h>

// Declares the table through which the firmware offers its clock, variable, reset and capsule
// services, as function pointers reached by position. The enum and structures here are the
// arguments those pointers take, and the checks at the end tie the slots to their offsets. Since a
// call goes to whatever address sits at a slot's offset, adding, dropping or swapping a member
// would send calls to the wrong service.
enum EFI_RESET_TYPE : UINT32 {
  EfiResetCold,
  EfiResetWarm,
  EfiResetShutdown,
  EfiResetPlatformSpecific
};

// Left incomplete because the capsule signatures only pass pointers to it.
struct EFI_CAPSULE_HEADER;

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};
// The fields take 4 + 4 + 1 = 9 bytes, and the 4-byte alignment rounds that up to 12.
EFI_CHECK_SIZE(EFI_TIME_CAPABILITIES, 12, 12);

// clang-format off
using EFI_GET_TIME = EFI_STATUS(EFIAPI*)(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities);
using EFI_SET_TIME = EFI_STATUS(EFIAPI*)(EFI_TIME* Time);
using EFI_GET_WAKEUP_TIME = EFI_STATUS(EFIAPI*)(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time);
using EFI_SET_WAKEUP_TIME = EFI_STATUS(EFIAPI*)(BOOLEAN Enable, EFI_TIME* Time);
using EFI_SET_VIRTUAL_ADDRESS_MAP = EFI_STATUS(EFIAPI*)(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion, VOID* VirtualMap);
using EFI_CONVERT_POINTER = EFI_STATUS(EFIAPI*)(UINTN DebugDisposition, VOID** Address);
using EFI_GET_VARIABLE = EFI_STATUS(EFIAPI*)(CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
using EFI_GET_NEXT_VARIABLE_NAME = EFI_STATUS(EFIAPI*)(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid);
using EFI_SET_VARIABLE = EFI_STATUS(EFIAPI*)(CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data);
using EFI_GET_NEXT_HIGH_MONO_COUNT = EFI_STATUS(EFIAPI*)(UINT32* HighCount);
using EFI_RESET_SYSTEM = VOID(EFIAPI*)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID* ResetData);
using EFI_UPDATE_CAPSULE = EFI_STATUS(EFIAPI*)(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount, EFI_PHYSICAL_ADDRESS ScatterGatherList);
using EFI_QUERY_CAPSULE_CAPABILITIES = EFI_STATUS(EFIAPI*)(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount, UINT64* MaximumCapsuleSize, EFI_RESET_TYPE* ResetType);
using EFI_QUERY_VARIABLE_INFO = EFI_STATUS(EFIAPI*)(UINT32 Attributes, UINT64* MaximumVariableStorageSize, UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);
// clang-format on

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;

  // The slots start right after the header, so the slot with index N, counted from 0, lies at 24 +
  // N * 4 or 24 + N * 8.
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;

  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;

  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;

  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  // Returns VOID, so there is no status to test after the call.
  EFI_RESET_SYSTEM ResetSystem;

  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;

  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
// 14 service slots after the 24-byte header.
EFI_CHECK_SIZE(EFI_RUNTIME_SERVICES, 24 + 14 * 4, 24 + 14 * 8);
// Six slots come before it: 24 + 6 * 4 = 48 (0x30) and 24 + 6 * 8 = 72 (0x48).
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, GetVariable, 0x30, 0x48);
// Ten slots come before it: 24 + 10 * 4 = 64 (0x40) and 24 + 10 * 8 = 104 (0x68).
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, ResetSystem, 0x40, 0x68);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, QueryVariableInfo, 0x4C, 0x80);

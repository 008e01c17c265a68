# Cross-compiles PE images for UEFI with clang and lld-link. EFI_ARCH selects ia32 or x64.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR ${EFI_ARCH})

if(NOT DEFINED EFI_ARCH)
  set(EFI_ARCH ia32)
endif()
if(EFI_ARCH STREQUAL "ia32")
  set(EFI_TRIPLE i686-unknown-windows)
  set(EFI_MACHINE x86)
  set(EFI_TEST_UART TEST_HELPER_UART=Pc16550 TEST_HELPER_UART_BASE=0x3F8)
elseif(EFI_ARCH STREQUAL "x64")
  set(EFI_TRIPLE x86_64-unknown-windows)
  set(EFI_MACHINE x64)
  set(EFI_TEST_UART TEST_HELPER_UART=Pc16550 TEST_HELPER_UART_BASE=0x3F8)
else()
  message(FATAL_ERROR "EFI_ARCH must be ia32 or x64, not '${EFI_ARCH}'")
endif()
# EFI_TEST_UART: the serial port the console shares, for the test-only helper (QEMU virt's PL011
# would be TEST_HELPER_UART=Pl011 TEST_HELPER_UART_BASE=0x09000000).
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EFI_ARCH)

find_program(EFI_CLANG NAMES clang++ clang++-14 REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(CMAKE_CXX_COMPILER ${EFI_CLANG})
set(CMAKE_CXX_FLAGS_INIT "--target=${EFI_TRIPLE}")
# The image links with lld-link and no C library: CMake's checks only compile.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_LINK_EXECUTABLE
    "${EFI_LLD_LINK} /nologo /machine:${EFI_MACHINE} /subsystem:efi_application /entry:EfiMain /nodefaultlib <LINK_FLAGS> <OBJECTS> /out:<TARGET>")

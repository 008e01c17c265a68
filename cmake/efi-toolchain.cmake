# Cross-compiles PE images for UEFI with clang and lld-link. EFI_ARCH selects one row of the table
# below: ia32, x64, aa64 or arm.
set(CMAKE_SYSTEM_NAME Generic)
if(NOT DEFINED EFI_ARCH)
  set(EFI_ARCH ia32)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${EFI_ARCH})

# One target: the clang triple, lld-link's /machine, its extra compile and link flags, the start-up
# layer's extra helper sources, the COFF machine the image must carry when lld-link writes
# another one, and the serial port the console shares (for the test-only helper, which writes
# its marks there directly): its kind and base.
function(efi_target arch)
  cmake_parse_arguments(PARSE_ARGV 1 ROW "" "TRIPLE;MACHINE;PE_MACHINE;UART;UART_BASE"
                        "COMPILE;LINK;HELPERS")
  if(arch STREQUAL EFI_ARCH)
    set(EFI_TRIPLE ${ROW_TRIPLE} PARENT_SCOPE)
    set(EFI_MACHINE ${ROW_MACHINE} PARENT_SCOPE)
    set(EFI_PE_MACHINE "${ROW_PE_MACHINE}" PARENT_SCOPE)
    set(EFI_COMPILE_FLAGS ${ROW_COMPILE} PARENT_SCOPE)
    set(EFI_LINK_FLAGS ${ROW_LINK} PARENT_SCOPE)
    set(EFI_HELPERS ${ROW_HELPERS} PARENT_SCOPE)
    set(EFI_TEST_UART TEST_HELPER_UART=${ROW_UART} TEST_HELPER_UART_BASE=${ROW_UART_BASE}
        PARENT_SCOPE)
  endif()
  set(EFI_ARCHES ${EFI_ARCHES} ${arch} PARENT_SCOPE)
endfunction()

# Read-only data shares the x86 and AArch64 code section (one section header fewer keeps the
# headers in 512 bytes). Not on 32-bit ARM: lld marks every address into executable code as Thumb
# code (bit 0 set), which would make every string's address odd. lld-link writes 0x01C4 there,
# which the firmware refuses; it starts Thumb images, 0x01C2.
set(EFI_ARCHES)
efi_target(ia32 TRIPLE i686-unknown-windows MACHINE x86 UART Pc16550 UART_BASE 0x3F8
           COMPILE -mgeneral-regs-only LINK /merge:.rdata=.text)
efi_target(x64 TRIPLE x86_64-unknown-windows MACHINE x64 UART Pc16550 UART_BASE 0x3F8
           COMPILE -mgeneral-regs-only -mno-red-zone LINK /merge:.rdata=.text)
efi_target(aa64 TRIPLE aarch64-unknown-windows MACHINE arm64 UART Pl011 UART_BASE 0x09000000
           COMPILE -mgeneral-regs-only LINK /merge:.rdata=.text)
efi_target(arm TRIPLE thumbv7-unknown-windows MACHINE arm PE_MACHINE 0x01C2 UART Pl011
           UART_BASE 0x09000000 COMPILE -mfpu=none HELPERS builtins_arm.cpp)
if(NOT EFI_TRIPLE)
  list(JOIN EFI_ARCHES ", " names)
  message(FATAL_ERROR "EFI_ARCH must be one of ${names}, not '${EFI_ARCH}'")
endif()
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EFI_ARCH)

find_program(EFI_CLANG NAMES clang++ clang++-14 REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(CMAKE_CXX_COMPILER ${EFI_CLANG})
set(CMAKE_CXX_FLAGS_INIT "--target=${EFI_TRIPLE}")
# The image links with lld-link and no C library: CMake's checks only compile.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_LINK_EXECUTABLE
    "${EFI_LLD_LINK} /nologo /machine:${EFI_MACHINE} /subsystem:efi_application /entry:EfiMain /nodefaultlib <LINK_FLAGS> <OBJECTS> /out:<TARGET>")

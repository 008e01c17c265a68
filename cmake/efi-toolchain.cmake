# Cross-compiles PE images for UEFI with clang and lld-link. EFI_ARCH selects one row of the target
# table (tools/squarefill/targets.py, read through tools/facts.py): the clang triple, the linker
# (lld-link, or ld.lld and cmake/elf-to-pe.py where lld-link cannot write the machine's images),
# lld-link's /machine, the COFF machine the image must carry (set after linking; lld-link writes
# another one for 32-bit ARM), and the serial port the console shares (for the test-only helper,
# which writes its marks there directly): its kind and base. The compiler-only flags are the rows
# below.
set(CMAKE_SYSTEM_NAME Generic)
find_program(EFI_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
# Asked once a configure: CMake reads this file again for each of its compiler checks, in the
# same process.
if(NOT DEFINED ENV{SQUAREFILL_EFI_FACTS})
  execute_process(COMMAND ${EFI_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/../tools/facts.py json
                  OUTPUT_VARIABLE facts COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{SQUAREFILL_EFI_FACTS} "${facts}")
endif()
set(EFI_FACTS "$ENV{SQUAREFILL_EFI_FACTS}")
if(NOT DEFINED EFI_ARCH)
  string(JSON EFI_ARCH GET "${EFI_FACTS}" default)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${EFI_ARCH})
string(JSON EFI_ROW ERROR_VARIABLE no_row GET "${EFI_FACTS}" targets ${EFI_ARCH})
if(no_row)
  string(JSON count LENGTH "${EFI_FACTS}" order)
  math(EXPR last "${count} - 1")
  set(names)
  foreach(index RANGE ${last})
    string(JSON name GET "${EFI_FACTS}" order ${index})
    list(APPEND names ${name})
  endforeach()
  list(JOIN names ", " names)
  message(FATAL_ERROR "EFI_ARCH must be one of ${names}, not '${EFI_ARCH}'")
endif()
string(JSON EFI_TRIPLE GET "${EFI_ROW}" triple)
string(JSON EFI_LINKER GET "${EFI_ROW}" linker)
string(JSON EFI_LLVM GET "${EFI_ROW}" llvm)
string(JSON EFI_MACHINE GET "${EFI_ROW}" link_machine)
string(JSON EFI_PE_MACHINE GET "${EFI_ROW}" pe_machine)
string(JSON uart GET "${EFI_ROW}" uart)
string(JSON uart_base GET "${EFI_ROW}" uart_base)
set(EFI_TEST_UART TEST_HELPER_UART=${uart} TEST_HELPER_UART_BASE=${uart_base})

# The compiler-only flags of each target and the start-up layer's extra helper sources. Read-only
# data shares the x86 and AArch64 code section (one section header fewer keeps the headers in 512
# bytes). Not on 32-bit ARM: lld marks every address into executable code as Thumb code (bit 0
# set), which would make every string's address odd. 32-bit ARM loads
# absolute addresses from literal pools (-mno-movt): a MOVW/MOVT pair needs an ARM_MOV32T base
# relocation, which U-Boot's loader refuses; a pool's word needs HIGHLOW, which every loader applies.
function(efi_target arch)
  cmake_parse_arguments(PARSE_ARGV 1 ROW "" "" "COMPILE;LINK;HELPERS")
  if(arch STREQUAL EFI_ARCH)
    set(EFI_COMPILE_FLAGS ${ROW_COMPILE} PARENT_SCOPE)
    set(EFI_LINK_FLAGS ${ROW_LINK} PARENT_SCOPE)
    set(EFI_HELPERS ${ROW_HELPERS} PARENT_SCOPE)
  endif()
endfunction()
efi_target(ia32 COMPILE -mgeneral-regs-only LINK /merge:.rdata=.text)
efi_target(x64 COMPILE -mgeneral-regs-only -mno-red-zone LINK /merge:.rdata=.text)
efi_target(aa64 COMPILE -mgeneral-regs-only LINK /merge:.rdata=.text)
efi_target(arm COMPILE -mfpu=none -mno-movt HELPERS builtins_arm.cpp)
# No floating point with lp64; no relaxation, which would leave the converter relocations it
# cannot carry; medany and PIE code, so that the image runs wherever the firmware loads it.
efi_target(riscv64 COMPILE -march=rv64imac -mabi=lp64 -mcmodel=medany -mno-relax -fPIE)
# Soft-float lp64s: no floating-point register in any call. The row's triple names no environment,
# so that it implies no ABI of its own to conflict with lp64s.
efi_target(loongarch64 COMPILE -mabi=lp64s -msoft-float -fPIE)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EFI_ARCH)

# Debian's default clang and lld, or those of the LLVM release the row names (clang++-19).
if(EFI_LLVM)
  set(EFI_TOOL_SUFFIXES -${EFI_LLVM})
else()
  set(EFI_TOOL_SUFFIXES "" -14)
endif()
macro(efi_tool variable tool)
  list(TRANSFORM EFI_TOOL_SUFFIXES PREPEND ${tool} OUTPUT_VARIABLE names)
  find_program(${variable} NAMES ${names} REQUIRED)
endmacro()
efi_tool(EFI_CLANG clang++)

set(CMAKE_CXX_COMPILER ${EFI_CLANG})
set(CMAKE_CXX_FLAGS_INIT "--target=${EFI_TRIPLE}")
# The image links with lld-link and no C library: CMake's checks only compile.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# EFI_ENTRY_OPTION: the option that names another entry point, with its name appended.
if(EFI_LINKER STREQUAL "ld.lld")
  efi_tool(EFI_LD_LLD ld.lld)
  set(EFI_ENTRY_OPTION --entry=)
  set(CMAKE_CXX_LINK_EXECUTABLE
      "${EFI_LD_LLD} -pie --no-dynamic-linker -nostdlib -z norelro --gc-sections --strip-debug -T \"${CMAKE_CURRENT_LIST_DIR}/efi-elf.ld\" --entry=EfiMain <LINK_FLAGS> <OBJECTS> -o <TARGET>.elf")
else()
  efi_tool(EFI_LLD_LINK lld-link)
  set(EFI_ENTRY_OPTION /entry:)
  set(CMAKE_CXX_LINK_EXECUTABLE
      "${EFI_LLD_LINK} /nologo /machine:${EFI_MACHINE} /subsystem:efi_application /entry:EfiMain /nodefaultlib /opt:ref /debug:none /Brepro <LINK_FLAGS> <OBJECTS> /out:<TARGET>")
endif()

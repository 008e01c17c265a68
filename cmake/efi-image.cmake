# add_efi_image(NAME DIR SOURCES... [THEN OBJECTS...]): a UEFI application NAME.efi in DIR, linked
# with the start-up layer, with the COFF machine the target row asks for set after linking, or
# converted into a PE image from the ELF link where the row's linker writes ELF. The linker lays
# the image out in the order of its objects: the objects of other targets among SOURCES first,
# then the start-up layer's, then OBJECTS (another target's, compiled once for two images, in
# the place the image's own sources would have).
function(add_efi_image name dir)
  cmake_parse_arguments(PARSE_ARGV 2 IMAGE "" "" "THEN")
  add_executable(${name} ${IMAGE_UNPARSED_ARGUMENTS} $<TARGET_OBJECTS:startup> ${IMAGE_THEN})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
  target_link_libraries(${name} PRIVATE startup)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir} SUFFIX .efi)
  find_program(EFI_PYTHON NAMES python3 REQUIRED)
  if(EFI_LINKER STREQUAL "ld.lld")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS
                 ${CMAKE_SOURCE_DIR}/cmake/efi-elf.ld ${CMAKE_SOURCE_DIR}/cmake/elf-to-pe.py)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${EFI_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/elf-to-pe.py $<TARGET_FILE:${name}>.elf
              $<TARGET_FILE:${name}> ${EFI_PE_MACHINE}
      VERBATIM)
  elseif(EFI_PE_MACHINE)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${EFI_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/set-pe-machine.py $<TARGET_FILE:${name}>
              ${EFI_PE_MACHINE}
      VERBATIM)
  endif()
endfunction()

# efi_image_entry(NAME ENTRY): the image starts at ENTRY rather than EfiMain.
function(efi_image_entry name entry)
  target_link_options(${name} PRIVATE ${EFI_ENTRY_OPTION}${entry})
endfunction()

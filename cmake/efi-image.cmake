# add_efi_image(NAME DIR SOURCES...): a UEFI application NAME.efi in DIR, linked with the start-up
# layer, with the COFF machine the target row asks for set after linking.
function(add_efi_image name dir)
  add_executable(${name} ${ARGN} $<TARGET_OBJECTS:startup>)
  target_link_libraries(${name} PRIVATE startup)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir} SUFFIX .efi)
  if(EFI_PE_MACHINE)
    find_program(EFI_PYTHON NAMES python3 REQUIRED)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${EFI_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/set-pe-machine.py $<TARGET_FILE:${name}>
              ${EFI_PE_MACHINE}
      VERBATIM)
  endif()
endfunction()

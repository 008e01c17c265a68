// Everything the start-up layer and the applications use from the firmware.
#pragma once

#include <efi/base.h>
#include <efi/boot_services.h>
#include <efi/device_path.h>
#include <efi/file_info.h>
#include <efi/graphics_output.h>
#include <efi/loaded_image.h>
#include <efi/runtime_services.h>
#include <efi/shell.h>
#include <efi/shell_interface.h>
#include <efi/shell_parameters.h>
#include <efi/simple_file_system.h>
#include <efi/simple_text_input.h>
#include <efi/simple_text_output.h>
#include <efi/system_table.h>
#include <efi/time.h>

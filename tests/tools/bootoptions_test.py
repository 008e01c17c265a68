"""The boot options a fast boot writes: byte for byte what the firmware writes itself."""

import os
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from squarefill import targets  # noqa: E402
from squarefill.firmware.edk2 import bootoptions  # noqa: E402
from squarefill.firmware.edk2.varstore import GLOBAL_VARIABLE, VarStore  # noqa: E402

# OVMF's own "EFI Internal Shell" option (Boot0003), read from a variable store after one boot.
FIRMWARE_SHELL_OPTION = bytes.fromhex(
    "010000002c00450046004900200049006e007400650072006e0061006c0020005300680065006c006c000000"
    "04071400c9bdb87cebf8344faaea3ee4af6516a10406140083a5047c3e9e1c4fad65e05268d0b4d17fff0400")
TEMPLATE = "/usr/share/OVMF/OVMF_VARS_4M.fd"


class LoadOption(unittest.TestCase):
    def test_the_firmware_own_shell_option_comes_out_byte_for_byte(self):
        for arch in ("ia32", "x64"):
            path = bytes.fromhex(targets.TARGETS[arch].shell)
            self.assertEqual(bootoptions.load_option("EFI Internal Shell", path),
                             FIRMWARE_SHELL_OPTION, arch)

    def test_load_options_follow_the_device_path(self):
        path = bytes.fromhex(targets.OVMF_SHELL)
        option = bootoptions.load_option("S", path, bootoptions.shell_arguments("-delay 0"))
        attributes, length = struct.unpack_from("<IH", option)
        self.assertEqual((attributes, length), (bootoptions.LOAD_OPTION_ACTIVE, len(path)))
        self.assertEqual(option[6:10], "S\0".encode("utf-16-le"))
        self.assertEqual(option[10:10 + length], path)
        self.assertEqual(option[10 + length:], "-delay 0\0".encode("utf-16-le"))

    def test_a_short_form_file_path_is_one_node_and_the_end(self):
        path = bootoptions.file_path("\\Dir\\A.efi")
        kind, subtype, length = struct.unpack_from("<BBH", path)
        self.assertEqual((kind, subtype), (0x04, 0x04))
        self.assertEqual(path[4:length], "\\Dir\\A.efi\0".encode("utf-16-le"))
        self.assertEqual(path[length:], bootoptions.END)


@unittest.skipUnless(os.path.exists(TEMPLATE), "needs Debian's ovmf package")
class BootOrder(unittest.TestCase):
    def test_written_options_read_back_in_order(self):
        folder = tempfile.mkdtemp()
        try:
            vars_path = os.path.join(folder, "vars.fd")
            shutil.copyfile(TEMPLATE, vars_path)
            options = [(0x0100, "A", bootoptions.file_path("\\A.efi"), b""),
                       (0x00FF, "B", bytes.fromhex(targets.OVMF_SHELL), b"x\0")]
            bootoptions.write_boot_options(vars_path, options)
            store = VarStore.read(vars_path)
            self.assertEqual(store.get("BootOrder", GLOBAL_VARIABLE).data, b"\x00\x01\xff\x00")
            for number, description, path, data in options:
                written = store.get(f"Boot{number:04X}", GLOBAL_VARIABLE)
                self.assertEqual(written.data, bootoptions.load_option(description, path, data))
                self.assertEqual(written.attributes, bootoptions.ATTRIBUTES)
        finally:
            shutil.rmtree(folder)


if __name__ == "__main__":
    unittest.main()

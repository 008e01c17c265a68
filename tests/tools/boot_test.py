"""What the QEMU driver makes of outside input: firmware paths and display names."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import efiboot  # noqa: E402
from efiboot import qemu  # noqa: E402


class FirmwarePaths(unittest.TestCase):
    def test_paths_reach_qemu_as_plain_files(self):
        cwd = os.getcwd()
        cases = [("/fw/OVMF.fd", "/fw/OVMF.fd"),
                 ("/fw/a,b,,c.fd", "/fw/a,,b,,,,c.fd"),
                 ("/fw/x.fd,readonly=off", "/fw/x.fd,,readonly=off"),
                 ("nbd:host:10809", f"{cwd}/nbd:host:10809"),  # a relative path, not a protocol
                 ("fat:rw:/etc", f"{cwd}/fat:rw:/etc")]
        for given, expected in cases:
            with self.subTest(given):
                self.assertEqual(qemu.qemu_file(given), expected)
        for bad in ("/fw/a\nb", "/fw/a\0b"):
            with self.subTest(bad), self.assertRaises(ValueError):
                qemu.qemu_file(bad)

    def test_user_firmware_must_be_files(self):
        with tempfile.TemporaryDirectory() as folder:
            code = os.path.join(folder, "CODE.fd")
            open(code, "wb").close()
            self.assertEqual(efiboot.user_firmware(code), {"code": code, "vars": None})
            for args in ((os.path.join(folder, "none.fd"),), (code, folder), (folder,)):
                with self.subTest(args=args), self.assertRaisesRegex(ValueError, "no such file"):
                    efiboot.user_firmware(*args)


class Displays(unittest.TestCase):
    def test_every_row_is_complete(self):
        for name, row in efiboot.DISPLAYS.items():
            with self.subTest(name):
                self.assertEqual(sorted(set(row) - {"format_by_mode"}),
                                 ["device", "format", "start", "xres"])
                self.assertIn(row["format"], efiboot.PIXEL_FORMATS)
                efiboot.parse_mode(row["start"])
                self.assertTrue(efiboot.targets_driving(name), f"no target drives {name}")
        for arch, target in efiboot.TARGETS.items():
            with self.subTest(arch):
                self.assertIn(target["default_display"], target["displays"])
                self.assertLessEqual(set(target["displays"]), set(efiboot.DISPLAYS))

    def test_undriven_and_unknown_devices_are_refused_before_booting(self):
        target = efiboot.TARGETS["ia32"]
        saved = target["displays"]
        target["displays"] = [d for d in saved if d != "ramfb"]
        try:
            with self.assertRaisesRegex(ValueError, "gives no graphics output on ramfb"):
                efiboot.Boot("ia32", display="ramfb")
            efiboot.check_display("ia32", "ramfb", own_firmware=True)  # the user's may drive it
        finally:
            target["displays"] = saved
        with self.assertRaisesRegex(ValueError, "DISPLAY must be one of"):
            efiboot.Boot("ia32", display=":0")

    def test_cirrus_turns_to_a_bit_mask_at_1024x768(self):
        self.assertEqual(efiboot.expected_format("cirrus", "1024x768"), "BitMask")
        self.assertEqual(efiboot.expected_format("cirrus", "800x600"), "BGRX")


if __name__ == "__main__":
    unittest.main()

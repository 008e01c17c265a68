"""The variable-store writer, on a small store it builds and on Debian's vars templates."""

import os
import sys
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from squarefill.errors import BootError  # noqa: E402
from squarefill.firmware.edk2 import varstore  # noqa: E402
from squarefill.firmware.edk2.varstore import VarStore  # noqa: E402

VENDOR = uuid.UUID("7235c51c-0c80-4cab-87ac-3b084a6304b1")
NV_BS_RT = varstore.NON_VOLATILE | varstore.BOOTSERVICE_ACCESS | varstore.RUNTIME_ACCESS
# The ARM templates (AAVMF*_VARS.fd) are blank flash that the firmware formats at its first boot.
TEMPLATES = ["/usr/share/OVMF/OVMF32_VARS_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd",
             "/usr/share/OVMF/OVMF_VARS.fd", "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"]
# The record the firmware itself wrote for `setvar PlatformConfig ... =0004000000030000` into a
# fresh copy of OVMF32_VARS_4M.fd, taken from the store after that boot.
FIRMWARE_RECORD = bytes.fromhex(
    "aa553f0007000000" + "00" * 28 + "1e00000008000000" + "1cc53572800cab4c87ac3b084a6304b1"
    + "PlatformConfig\0".encode("utf-16-le").hex() + "0004000000030000" + "ffff")


def reopened(store):
    return VarStore(bytes(store.image), store.fv)


class SmallStore(unittest.TestCase):
    def test_add_list_and_replace(self):
        for authenticated in (True, False):
            with self.subTest(authenticated=authenticated):
                store = VarStore(varstore.build_image(authenticated=authenticated))
                self.assertEqual(store.variables(), [])
                store.set("A", VENDOR, NV_BS_RT, b"\x01\x02\x03")  # odd size: padding follows
                store.set("Boot0001", varstore.GLOBAL_VARIABLE, NV_BS_RT, b"x" * 10)
                store.set("A", VENDOR, NV_BS_RT, b"new")
                store = reopened(store)
                live = {(v.name, v.guid): v.data for v in store.variables()}
                self.assertEqual(live, {("A", VENDOR): b"new",
                                        ("Boot0001", varstore.GLOBAL_VARIABLE): b"x" * 10})
                records, free = store.records()
                self.assertEqual([r.live for r in records], [False, True, True])
                self.assertEqual([r.offset % 4 for r in records], [0, 0, 0])
                self.assertTrue(all(b == 0xFF for b in store.image[free:store.end]))

    def test_same_name_other_vendor_is_another_variable(self):
        store = VarStore(varstore.build_image())
        store.set("X", VENDOR, NV_BS_RT, b"1")
        store.set("X", varstore.GLOBAL_VARIABLE, NV_BS_RT, b"2")
        self.assertEqual(store.get("X", VENDOR).data, b"1")
        self.assertEqual(store.get("X", varstore.GLOBAL_VARIABLE).data, b"2")

    def test_full_store_is_packed_then_refused(self):
        store = VarStore(varstore.build_image(size=0x2000))
        room = store.end - store.first
        for n in range(room // 200):  # rewriting one variable fills the store with dead copies
            store.set("Big", VENDOR, NV_BS_RT, bytes([n % 256]) * 100)
        store.set("Keep", VENDOR, NV_BS_RT, b"k")
        store.set("Big", VENDOR, NV_BS_RT, b"last" * 25)
        store = reopened(store)
        self.assertEqual({v.name: v.data for v in store.variables()},
                         {"Big": b"last" * 25, "Keep": b"k"})
        with self.assertRaisesRegex(BootError, "full"):
            store.set("Huge", VENDOR, NV_BS_RT, bytes(room))
        self.assertEqual(store.get("Keep", VENDOR).data, b"k")

    def test_a_record_in_deleted_transition_counts_until_replaced(self):
        store = VarStore(varstore.build_image())
        store.set("T", VENDOR, NV_BS_RT, b"old")
        [old] = store.records()[0]
        store.image[old.offset + 2] &= varstore.VAR_IN_DELETED_TRANSITION
        self.assertEqual(store.get("T", VENDOR).data, b"old")
        store.set("T", VENDOR, NV_BS_RT, b"new")
        self.assertEqual([v.data for v in reopened(store).variables()], [b"new"])

    def test_damaged_images_are_refused(self):
        image = bytearray(varstore.build_image())
        cases = {"no volume": bytes(0x3000),
                 "checksum": image[:50] + b"\x00\x00" + image[52:],
                 "store format": image[:0x48 + 20] + b"\x00" + image[0x48 + 21:]}
        for name, damaged in cases.items():
            with self.subTest(name), self.assertRaises(BootError):
                VarStore(bytes(damaged), VarStore.find(bytes(damaged)))

    def test_a_record_running_past_the_store_is_refused(self):
        store = VarStore(varstore.build_image())
        store.set("R", VENDOR, NV_BS_RT, b"1234")
        [record] = store.records()[0]
        # DataSize of the authenticated header lies at 36.
        store.image[record.offset + 36:record.offset + 40] = (0x7FFFFFFF).to_bytes(4, "little")
        with self.assertRaisesRegex(BootError, "runs past"):
            store.variables()

    def test_bad_requests(self):
        store = VarStore(varstore.build_image())
        for name, attributes in (("", NV_BS_RT), ("A\0B", NV_BS_RT),
                                 ("Volatile", varstore.BOOTSERVICE_ACCESS)):
            with self.subTest(name=name), self.assertRaises(ValueError):
                store.set(name, VENDOR, attributes, b"")

    def test_found_inside_a_combined_image(self):
        inner = varstore.build_image()
        image = b"\x00" * 0x3000 + inner + b"\x00" * 0x1000
        store = VarStore(image, VarStore.find(image))
        self.assertEqual(store.fv, 0x3000)
        store.set("C", VENDOR, NV_BS_RT, b"c")
        self.assertEqual(bytes(store.image[:0x3000]), image[:0x3000])
        self.assertEqual(reopened(store).get("C", VENDOR).data, b"c")


class DebianTemplates(unittest.TestCase):
    def test_templates(self):
        present = [t for t in TEMPLATES if os.path.exists(t)]
        if not present:
            self.skipTest("no Debian firmware vars template installed")
        for path in present:
            with self.subTest(path=path):
                store = VarStore.read(path)
                self.assertTrue(store.authenticated)
                before, (_, free) = bytes(store.image), store.records()
                kept = [(v.name, v.guid, v.attributes, v.data) for v in store.variables()]
                store.set("PlatformConfig", VENDOR, NV_BS_RT, bytes.fromhex("0004000000030000"))
                changed = [i for i in range(len(before)) if before[i] != store.image[i]]
                self.assertGreaterEqual(changed[0], free)
                self.assertLess(changed[-1], free + len(FIRMWARE_RECORD))
                after = reopened(store)
                self.assertEqual([(v.name, v.guid, v.attributes, v.data)
                                  for v in after.variables()][:-1], kept)
                self.assertEqual(after.get("PlatformConfig", VENDOR).data,
                                 bytes.fromhex("0004000000030000"))

    def test_same_record_as_the_firmware_writes(self):
        path = TEMPLATES[0]
        if not os.path.exists(path):
            self.skipTest(f"{path} not installed")
        store = VarStore.read(path)
        store.set("PlatformConfig", VENDOR, NV_BS_RT, bytes.fromhex("0004000000030000"))
        self.assertEqual(bytes(store.image[store.first:store.first + len(FIRMWARE_RECORD)]),
                         FIRMWARE_RECORD)


if __name__ == "__main__":
    unittest.main()

"""The ELF-to-PE converter on hand-made ELF files: the headers and base relocations of what it
writes, read back here and by llvm-readobj, and each relocation type and layout it refuses."""

import importlib.util
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stderr
from io import StringIO

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "elf_to_pe", os.path.join(HERE, "..", "..", "cmake", "elf-to-pe.py"))
elf_to_pe = importlib.util.module_from_spec(_spec)
sys.modules["elf_to_pe"] = elf_to_pe
_spec.loader.exec_module(elf_to_pe)

EM_RISCV, EM_LOONGARCH = 243, 258
RISCV64, LOONGARCH64 = 0x5064, 0x6264
# Each ELF machine the converter takes, with the PE machine its images carry.
MACHINES = {EM_RISCV: RISCV64, EM_LOONGARCH: LOONGARCH64}
PROGBITS, RELA, NOBITS, REL, INIT_ARRAY, DYNAMIC = 1, 4, 8, 9, 14, 6
ALLOC, WRITE, EXEC, TLS = 2, 1, 4, 0x400
RELATIVE = 3


def elf(sections, relocations=(), table=RELA, kind=3, machine=EM_RISCV, entry=0x1000,
        elf_class=2):
    """An ELF file of SECTIONS (name, type, flags, address, bytes or a NOBITS size) and one
    dynamic relocation table of RELOCATIONS (address, type, addend)."""
    size = 24 if table == RELA else 16
    body = b"".join(struct.pack("<QQq", a, t, n) if table == RELA else struct.pack("<QQ", a, t)
                    for a, t, n in relocations)
    rows = list(sections) + [(".rela.dyn" if table == RELA else ".rel.dyn", table, ALLOC,
                              0x9000, body)]
    names = b"\0" + b"".join(row[0].encode() + b"\0" for row in rows) + b".shstrtab\0"
    data = bytearray(64)
    headers = [struct.pack("<IIQQQQIIQQ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)]
    name_at = 1
    for name, kind_, flags, address, content in rows:
        offset = len(data)
        if kind_ == NOBITS:
            length = content
        else:
            data += content
            length = len(content)
        headers.append(struct.pack("<IIQQQQIIQQ", name_at, kind_, flags, address, offset, length,
                                   0, 0, 8, size if kind_ == table else 0))
        name_at += len(name) + 1
    headers.append(struct.pack("<IIQQQQIIQQ", name_at, 3, 0, 0, len(data), len(names), 0, 0, 1,
                               0))
    data += names
    shoff = len(data)
    data += b"".join(headers)
    ident = b"\x7fELF" + bytes([elf_class, 1, 1]) + bytes(9)
    data[0:64] = ident + struct.pack("<HHIQQQIHHHHHH", kind, machine, 1, entry, 0, shoff, 0, 64,
                                     0, 0, 64, len(headers), len(headers) - 1)
    return bytes(data)


TEXT = (".text", PROGBITS, ALLOC | EXEC, 0x1000, b"\x13\x00\x00\x00" * 8)
RDATA = (".rdata", PROGBITS, ALLOC, 0x2000, b"strings\0" + bytes(0x18))
DATA = (".data", PROGBITS, ALLOC | WRITE, 0x3000, bytes(0x1010))
BSS = (".bss", NOBITS, ALLOC | WRITE, 0x5000, 0x300)
# Places on two pages, an odd count on the first; one addend beyond 32 bits.
TAKEN = [(0x3000, RELATIVE, 0x2000), (0x3ff8, RELATIVE, 0x1234_5678_9abc),
         (0x3010, RELATIVE, 0x1004), (0x4008, RELATIVE, 0x5000), (0x2008, RELATIVE, 0x3000)]


def read_pe(image):
    """(COFF fields, optional-header fields, sections by name, base relocations as
    (address, type))."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[pe:pe + 4] == b"PE\0\0"
    machine, count, _, _, _, optional_size, flags = struct.unpack_from("<HHIIIHH", image, pe + 4)
    optional = pe + 24
    magic, = struct.unpack_from("<H", image, optional)
    entry, = struct.unpack_from("<I", image, optional + 16)
    base, = struct.unpack_from("<Q", image, optional + 24)
    size_of_image, size_of_headers = struct.unpack_from("<II", image, optional + 56)
    subsystem, = struct.unpack_from("<H", image, optional + 68)
    reloc_rva, reloc_size = struct.unpack_from("<II", image, optional + 112 + 5 * 8)
    sections = {}
    for i in range(count):
        at = optional + optional_size + 40 * i
        name, vsize, rva, raw_size, raw_at = struct.unpack_from("<8sIIII", image, at)
        characteristics, = struct.unpack_from("<I", image, at + 36)
        sections[name.rstrip(b"\0").decode()] = dict(
            size=vsize, rva=rva, raw=image[raw_at:raw_at + raw_size] if raw_size else b"",
            flags=characteristics)

    def load(rva, length):
        for s in sections.values():
            if s["rva"] <= rva < s["rva"] + s["size"]:
                return s["raw"][rva - s["rva"]:rva - s["rva"] + length]
        raise AssertionError(f"{rva:#x} in no section")

    table = load(reloc_rva, reloc_size)
    fixes = []
    at = 0
    while at < len(table):
        page, block = struct.unpack_from("<II", table, at)
        assert block % 4 == 0 and block >= 8
        for entry_ in struct.unpack_from(f"<{(block - 8) // 2}H", table, at + 8):
            fixes.append((page + (entry_ & 0xFFF), entry_ >> 12))
        at += block
    return (dict(machine=machine, flags=flags),
            dict(magic=magic, entry=entry, base=base, size=size_of_image,
                 headers=size_of_headers, subsystem=subsystem),
            sections, fixes, load)


class Taken(unittest.TestCase):
    def convert(self, relocations=TAKEN, table=RELA, data=DATA, machine=EM_RISCV):
        return elf_to_pe.convert(elf([TEXT, RDATA, data, BSS], relocations, table,
                                     machine=machine), MACHINES[machine])

    def test_headers_sections_and_relocations_read_back(self):
        for machine, pe_machine in MACHINES.items():
            with self.subTest(machine=machine):
                self.check_image(self.convert(machine=machine), pe_machine)

    def check_image(self, image, pe_machine):
        coff, optional, sections, fixes, load = read_pe(image)
        self.assertEqual(coff["machine"], pe_machine)
        self.assertEqual(coff["flags"] & 0x0003, 0x0002, "executable, relocations kept")
        self.assertEqual((optional["magic"], optional["subsystem"], optional["entry"],
                          optional["base"], optional["headers"]), (0x20B, 10, 0x1000, 0, 0x400))
        self.assertEqual(list(sections), [".text", ".rdata", ".data", ".bss", ".reloc"])
        self.assertEqual([(s["rva"], s["size"]) for s in sections.values()][:4],
                         [(0x1000, 32), (0x2000, 0x20), (0x3000, 0x1010), (0x5000, 0x300)])
        self.assertEqual(sections[".text"]["raw"][:32], TEXT[4])
        self.assertEqual(sections[".text"]["flags"], 0x60000020)
        self.assertEqual(sections[".rdata"]["flags"], 0x40000040)
        self.assertEqual(sections[".data"]["flags"], 0xC0000040)
        self.assertEqual((sections[".bss"]["flags"], sections[".bss"]["raw"]), (0xC0000080, b""))
        self.assertEqual((sections[".reloc"]["rva"], sections[".reloc"]["flags"]),
                         (0x6000, 0x42000040))
        self.assertEqual(optional["size"], 0x7000)
        # Each page's block padded with an ABSOLUTE entry to a whole 4 bytes.
        self.assertEqual(fixes, [(0x2008, 10), (0x2000, 0), (0x3000, 10), (0x3010, 10),
                                 (0x3ff8, 10), (0x3000, 0), (0x4008, 10), (0x4000, 0)])
        for address, _, addend in TAKEN:
            self.assertEqual(struct.unpack("<Q", load(address, 8))[0], addend, hex(address))

    def test_a_rel_table_keeps_the_value_in_the_place(self):
        data = bytearray(DATA[4])
        data[0:8] = struct.pack("<Q", 0x2004)
        image = self.convert([(0x3000, RELATIVE, 0)], REL, DATA[:4] + (bytes(data),))
        _, _, _, fixes, load = read_pe(image)
        self.assertEqual(fixes, [(0x3000, 10), (0x3000, 0)])
        self.assertEqual(struct.unpack("<Q", load(0x3000, 8))[0], 0x2004)

    @unittest.skipUnless(shutil.which("llvm-readobj"), "llvm-readobj is not installed")
    def test_llvm_reads_the_same_image(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "image.efi")
            with open(path, "wb") as file:
                file.write(self.convert())
            shown = subprocess.run(["llvm-readobj", "--file-headers", "--coff-basereloc", path],
                                   capture_output=True, text=True, check=True).stdout
        self.assertIn("Machine: 0x5064", shown)
        self.assertIn("Subsystem: IMAGE_SUBSYSTEM_EFI_APPLICATION (0xA)", shown)
        self.assertEqual(shown.count("Type: DIR64"), len(TAKEN))
        for address, _, _ in TAKEN:
            self.assertIn(f"Address: 0x{address:X}\n", shown)


class Command(unittest.TestCase):
    def test_the_command_writes_the_image(self):
        with tempfile.TemporaryDirectory() as folder:
            source, target = os.path.join(folder, "a.elf"), os.path.join(folder, "a.efi")
            with open(source, "wb") as file:
                file.write(elf([TEXT, RDATA, DATA], TAKEN[:1]))
            self.assertEqual(elf_to_pe.main([source, target, "0x5064"]), 0)
            with open(target, "rb") as file:
                coff, _, _, fixes, _ = read_pe(file.read())
            self.assertEqual((coff["machine"], fixes), (RISCV64, [(0x3000, 10), (0x3000, 0)]))


class Refused(unittest.TestCase):
    def refused(self, data):
        with self.assertRaises(elf_to_pe.ConversionError) as raised:
            elf_to_pe.convert(data, RISCV64)
        message = str(raised.exception)
        self.assertNotIn("\n", message)
        return message

    def test_each_other_relocation_type_by_its_name(self):
        # Each machine's own names: LoongArch's 58 is no dynamic type of its own.
        cases = [(EM_RISCV, kind, name) for kind, name in [
            (2, "R_RISCV_64"), (5, "R_RISCV_JUMP_SLOT"), (4, "R_RISCV_COPY"), (0, "R_RISCV_NONE"),
            (58, "R_RISCV_IRELATIVE"), (11, "R_RISCV_TLS_TPREL64"), (200, "type 200")]]
        cases += [(EM_LOONGARCH, kind, name) for kind, name in [
            (1, "R_LARCH_32"), (2, "R_LARCH_64"), (4, "R_LARCH_COPY"), (5, "R_LARCH_JUMP_SLOT"),
            (6, "R_LARCH_TLS_DTPMOD32"), (7, "R_LARCH_TLS_DTPMOD64"),
            (8, "R_LARCH_TLS_DTPREL32"), (9, "R_LARCH_TLS_DTPREL64"),
            (10, "R_LARCH_TLS_TPREL32"), (11, "R_LARCH_TLS_TPREL64"),
            (12, "R_LARCH_IRELATIVE"), (58, "LoongArch relocation type 58")]]
        for machine, kind, name in cases:
            with self.subTest(machine=machine, name=name):
                # Behind one that is taken: no relocation is passed over.
                message = self.refused(elf([TEXT, RDATA, DATA],
                                           [(0x3000, RELATIVE, 8), (0x3008, kind, 0)],
                                           machine=machine))
                self.assertIn(name, message)
                self.assertIn("0x3008", message)

    def test_what_the_image_cannot_carry(self):
        cases = [
            ("outside the image's data", elf([TEXT, RDATA, DATA, BSS], [(0x5000, RELATIVE, 1)])),
            ("outside the image's data", elf([TEXT, RDATA, DATA], [(0x400c, RELATIVE, 1)])),
            ("no relocation table for ELF machine 62", elf([TEXT], machine=62)),
            ("not a position-independent", elf([TEXT], kind=2)),
            ("not a little-endian 64-bit", elf([TEXT], elf_class=1)),
            ("not on a 0x1000 boundary", elf([TEXT, DATA[:3] + (0x2008, DATA[4])])),
            ("a gap before section .data", elf([TEXT, DATA[:3] + (0x3000, DATA[4])])),
            ("section .text at 0x0 overlaps", elf([TEXT[:3] + (0, TEXT[4])], entry=0)),
            ("the headers of 101 sections overlap section .text", elf(
                [TEXT] + [(f".d{i}", PROGBITS, ALLOC, 0x2000 + i * 0x1000, b"x")
                          for i in range(100)])),
            ("overlaps", elf([TEXT, (".big", PROGBITS, ALLOC, 0x2000, bytes(0x1001)),
                              DATA[:3] + (0x3000, DATA[4])])),
            ("at most 8 bytes", elf([TEXT, (".rodata.long", PROGBITS, ALLOC, 0x2000, b"x")])),
            ("type 0xe has no place", elf([TEXT, (".init_array", INIT_ARRAY, ALLOC | WRITE,
                                                  0x2000, bytes(8))])),
            ("entry point 0x2000 is in no code section", elf([TEXT, RDATA], entry=0x2000)),
            # A loader applies each entry: a place twice, or two that share bytes, is corrupted.
            ("relocation at 0x3008 is given twice", elf([TEXT, RDATA, DATA], [
                (0x3008, RELATIVE, 1), (0x3000, RELATIVE, 2), (0x3008, RELATIVE, 1)])),
            ("relocation places at 0x3000 and 0x3004 overlap", elf([TEXT, RDATA, DATA], [
                (0x3004, RELATIVE, 1), (0x3000, RELATIVE, 2)])),
            ("section .tdata holds thread-local data", elf([TEXT, (
                ".tdata", PROGBITS, ALLOC | WRITE | TLS, 0x2000, bytes(8))])),
            ("section .tbss holds thread-local data", elf([TEXT, RDATA, (
                ".tbss", NOBITS, ALLOC | WRITE | TLS, 0x3000, 8)])),
        ]
        for said, data in cases:
            with self.subTest(said=said):
                self.assertIn(said, self.refused(data))

    def test_a_refused_file_writes_no_image(self):
        with tempfile.TemporaryDirectory() as folder:
            source, target = os.path.join(folder, "a.elf"), os.path.join(folder, "a.efi")
            with open(source, "wb") as file:
                file.write(elf([TEXT, RDATA, DATA], [(0x3000, 2, 0)]))
            errors = StringIO()
            with redirect_stderr(errors):
                code = elf_to_pe.main([source, target, "0x5064"])
            self.assertEqual(code, 1)
            self.assertFalse(os.path.exists(target))
            self.assertEqual(errors.getvalue().count("\n"), 1)
            self.assertIn("R_RISCV_64", errors.getvalue())

    def test_dynamic_linking_tables_are_left_out(self):
        dynamic = (".dynamic", DYNAMIC, ALLOC | WRITE, 0x9100, bytes(16))
        _, _, sections, _, _ = read_pe(elf_to_pe.convert(
            elf([TEXT, RDATA, DATA, dynamic], [(0x3000, RELATIVE, 1)]), RISCV64))
        self.assertEqual(list(sections), [".text", ".rdata", ".data", ".reloc"])


if __name__ == "__main__":
    sys.exit(unittest.main())

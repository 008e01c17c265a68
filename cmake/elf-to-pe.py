"""Turns a static position-independent ELF executable into a PE32+ UEFI application, for targets
whose linker writes no PE images (RISC-V 64 with lld 14, LoongArch 64 with lld 19).

    elf-to-pe.py ELF IMAGE MACHINE

The ELF comes from cmake/efi-elf.ld: linked at 0 with its headers' page left free, so an ELF
address is the image's relative address. Every allocated PROGBITS or NOBITS section becomes a
PE section of the same name; the dynamic-linking tables are read for their relocations and left
out. Each dynamic relocation must be one its machine's row below takes: its value goes into the
place (lld leaves a RELA place zero) and its address into the base-relocation table. Any other
type stops the conversion with its name, as does anything the image could not carry: a place
relocated twice or overlapping another, thread-local data.
"""

from __future__ import annotations

import struct
import sys
from dataclasses import dataclass

SECTION_ALIGNMENT = 0x1000
FILE_ALIGNMENT = 0x200
PE_OFFSET = 0x40
SUBSYSTEM_EFI_APPLICATION = 10

# PE base-relocation types and the width of the place each one fixes.
ABSOLUTE, HIGHLOW, DIR64 = 0, 3, 10
PLACE_WIDTH = {HIGHLOW: 4, DIR64: 8}


@dataclass(frozen=True)
class MachineRelocations:
    """One ELF machine's dynamic relocations: the types an image may carry, each with the base
    relocation it becomes, and the names of the rest, for the error that stops the conversion."""
    name: str
    taken: dict[int, int]
    names: dict[int, str]


RELOCATIONS: dict[int, MachineRelocations] = {
    243: MachineRelocations("RISC-V", taken={3: DIR64}, names={
        0: "R_RISCV_NONE", 1: "R_RISCV_32", 2: "R_RISCV_64", 3: "R_RISCV_RELATIVE",
        4: "R_RISCV_COPY", 5: "R_RISCV_JUMP_SLOT", 6: "R_RISCV_TLS_DTPMOD32",
        7: "R_RISCV_TLS_DTPMOD64", 8: "R_RISCV_TLS_DTPREL32", 9: "R_RISCV_TLS_DTPREL64",
        10: "R_RISCV_TLS_TPREL32", 11: "R_RISCV_TLS_TPREL64", 58: "R_RISCV_IRELATIVE"}),
    258: MachineRelocations("LoongArch", taken={3: DIR64}, names={
        0: "R_LARCH_NONE", 1: "R_LARCH_32", 2: "R_LARCH_64", 3: "R_LARCH_RELATIVE",
        4: "R_LARCH_COPY", 5: "R_LARCH_JUMP_SLOT", 6: "R_LARCH_TLS_DTPMOD32",
        7: "R_LARCH_TLS_DTPMOD64", 8: "R_LARCH_TLS_DTPREL32", 9: "R_LARCH_TLS_DTPREL64",
        10: "R_LARCH_TLS_TPREL32", 11: "R_LARCH_TLS_TPREL64", 12: "R_LARCH_IRELATIVE"}),
}

ET_DYN = 3
SHT_PROGBITS, SHT_RELA, SHT_NOBITS, SHT_REL = 1, 4, 8, 9
# Tables only a dynamic linker reads: string and symbol tables, hashes, .dynamic, versions.
DYNAMIC_LINKING_TYPES = {2, 3, 5, 6, 11, 0x6FFFFFF6, 0x6FFFFFFD, 0x6FFFFFFE, 0x6FFFFFFF}
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR, SHF_TLS = 1, 2, 4, 0x400

SCN_CODE, SCN_DATA, SCN_BSS = 0x20, 0x40, 0x80
SCN_DISCARDABLE, SCN_EXECUTE, SCN_READ, SCN_WRITE = 0x02000000, 0x20000000, 0x40000000, 0x80000000
FILE_EXECUTABLE_IMAGE, FILE_LARGE_ADDRESS_AWARE = 0x0002, 0x0020
DLL_DYNAMIC_BASE, DLL_NX_COMPAT = 0x0040, 0x0100


class ConversionError(Exception):
    """What the image cannot carry, in one line."""


@dataclass
class Section:
    name: str
    address: int
    size: int
    flags: int  # the PE section's characteristics
    data: bytearray | None  # None: no bytes in the file (zeroed by the loader)


def align(value: int, to: int) -> int:
    return (value + to - 1) // to * to


class Elf:
    """The parts of a little-endian 64-bit ELF file the conversion reads."""

    def __init__(self, data: bytes):
        if data[:4] != b"\x7fELF":
            raise ConversionError("not an ELF file")
        if data[4] != 2 or data[5] != 1:
            raise ConversionError("not a little-endian 64-bit ELF file")
        (self.type, self.machine, _, self.entry, _, shoff, _, _, _, _, shentsize, shnum,
         shstrndx) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
        self.data = data
        self.sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
                         for i in range(shnum)]
        names = self.sections[shstrndx]
        self.names_at = names[4]

    def name(self, header: tuple) -> str:
        end = self.data.index(b"\0", self.names_at + header[0])
        return self.data[self.names_at + header[0]:end].decode()

    def contents(self, header: tuple) -> bytes:
        return self.data[header[4]:header[4] + header[5]]


def characteristics(elf_type: int, elf_flags: int) -> int:
    if elf_flags & SHF_EXECINSTR:
        return SCN_CODE | SCN_EXECUTE | SCN_READ
    if elf_type == SHT_NOBITS:
        return SCN_BSS | SCN_READ | SCN_WRITE
    return SCN_DATA | SCN_READ | (SCN_WRITE if elf_flags & SHF_WRITE else 0)


def image_sections(elf: Elf) -> tuple[list[Section], list[tuple]]:
    """The image's sections in address order, and the dynamic relocation tables."""
    sections, tables = [], []
    for header in elf.sections:
        _, kind, flags, address, _, size = header[:6]
        if flags & SHF_TLS:
            # A PE image has no thread-local storage, and UEFI no threads to give it.
            raise ConversionError(f"section {elf.name(header)} holds thread-local data, which a "
                                  "UEFI image cannot carry")
        if not flags & SHF_ALLOC or size == 0:
            continue
        name = elf.name(header)
        if kind in (SHT_RELA, SHT_REL):
            tables.append(header)
        elif kind in (SHT_PROGBITS, SHT_NOBITS):
            if len(name.encode()) > 8:
                raise ConversionError(f"section {name}: a PE section name has at most 8 bytes")
            data = None if kind == SHT_NOBITS else bytearray(elf.contents(header))
            sections.append(Section(name, address, size, characteristics(kind, flags), data))
        elif kind not in DYNAMIC_LINKING_TYPES:
            raise ConversionError(f"section {name} of type {kind:#x} has no place in the image")
    sections.sort(key=lambda section: section.address)
    check_layout(sections)
    return sections, tables


def check_layout(sections: list[Section]) -> None:
    if not sections:
        raise ConversionError("no section to load")
    end = PE_OFFSET  # the headers' page comes first
    for section in sections:
        if section.address % SECTION_ALIGNMENT:
            raise ConversionError(f"section {section.name} at {section.address:#x} is not on a "
                                  f"{SECTION_ALIGNMENT:#x} boundary")
        if section.address < end:
            raise ConversionError(f"section {section.name} at {section.address:#x} overlaps what "
                                  f"comes before it (up to {end:#x})")
        if section.address > align(end, SECTION_ALIGNMENT):
            raise ConversionError(f"a gap before section {section.name} at {section.address:#x}")
        end = section.address + section.size


def relocation_entries(elf: Elf, tables: list[tuple]) -> list[tuple[int, int, int | None]]:
    """(address, ELF type, addend or None for REL) of every dynamic relocation."""
    entries = []
    for header in tables:
        rela = header[1] == SHT_RELA
        size = 24 if rela else 16
        body = elf.contents(header)
        for at in range(0, len(body) - size + 1, size):
            if rela:
                offset, info, addend = struct.unpack_from("<QQq", body, at)
            else:
                (offset, info), addend = struct.unpack_from("<QQ", body, at), None
            entries.append((offset, info & 0xFFFFFFFF, addend))
    return entries


def apply_relocations(elf: Elf, sections: list[Section], tables: list[tuple]) -> list[tuple]:
    """Writes each relocation's value into its place; the (address, PE type) of each."""
    row = RELOCATIONS.get(elf.machine)
    if row is None:
        raise ConversionError(f"no relocation table for ELF machine {elf.machine}")
    fixes = []
    for address, kind, addend in relocation_entries(elf, tables):
        if kind not in row.taken:
            name = row.names.get(kind, f"type {kind}")
            raise ConversionError(f"{row.name} relocation {name} at {address:#x}: only "
                                  + ", ".join(row.names.get(t, str(t)) for t in row.taken)
                                  + " can become base relocations")
        pe_type = row.taken[kind]
        width = PLACE_WIDTH[pe_type]
        section = next((s for s in sections
                        if s.address <= address and address + width <= s.address + s.size), None)
        if section is None or section.data is None:
            raise ConversionError(f"relocation at {address:#x} is outside the image's data")
        if addend is not None:
            mask = (1 << (8 * width)) - 1
            struct.pack_into("<Q" if width == 8 else "<I", section.data,
                             address - section.address, addend & mask)
        fixes.append((address, pe_type))
    return fixes


def check_places(fixes: list[tuple[int, int]]) -> None:
    """A loader applies every entry: a place given twice is moved twice, and two places sharing
    bytes corrupt each other."""
    end, last = 0, None
    for address, pe_type in sorted(fixes):
        if last is not None and address == last:
            raise ConversionError(f"relocation at {address:#x} is given twice")
        if last is not None and address < end:
            raise ConversionError(f"relocation places at {last:#x} and {address:#x} overlap")
        end, last = address + PLACE_WIDTH[pe_type], address


def relocation_table(fixes: list[tuple[int, int]]) -> bytes:
    """Base-relocation blocks, one per 4 KiB page, each padded to 4 bytes with ABSOLUTE."""
    pages: dict[int, list[int]] = {}
    for address, pe_type in sorted(fixes):
        pages.setdefault(address & ~0xFFF, []).append(pe_type << 12 | address & 0xFFF)
    table = bytearray()
    for page, entries in sorted(pages.items()):
        if len(entries) % 2:
            entries.append(ABSOLUTE << 12)
        table += struct.pack("<II", page, 8 + 2 * len(entries))
        table += struct.pack(f"<{len(entries)}H", *entries)
    return bytes(table)


def pe_image(entry: int, machine: int, sections: list[Section], relocations: bytes) -> bytes:
    end = max(s.address + s.size for s in sections)
    if relocations:
        sections = sections + [Section(".reloc", align(end, SECTION_ALIGNMENT), len(relocations),
                                       SCN_DATA | SCN_DISCARDABLE | SCN_READ,
                                       bytearray(relocations))]
    if not any(s.flags & SCN_EXECUTE and s.address <= entry < s.address + s.size
               for s in sections):
        raise ConversionError(f"the entry point {entry:#x} is in no code section")
    optional_size = 112 + 16 * 8
    header_size = align(PE_OFFSET + 24 + optional_size + 40 * len(sections), FILE_ALIGNMENT)
    if header_size > sections[0].address:
        raise ConversionError(f"the headers of {len(sections)} sections overlap section "
                              f"{sections[0].name} at {sections[0].address:#x}")
    body = bytearray()
    table = bytearray()
    for section in sections:
        raw = b"" if section.data is None else bytes(section.data)
        pointer = header_size + len(body) if raw else 0
        body += raw + b"\0" * (align(len(raw), FILE_ALIGNMENT) - len(raw))
        table += struct.pack("<8sIIIIIIHHI", section.name.encode(), section.size, section.address,
                             align(len(raw), FILE_ALIGNMENT), pointer, 0, 0, 0, 0, section.flags)

    def total(flag: int) -> int:
        return sum(align(s.size, FILE_ALIGNMENT) for s in sections if s.flags & flag)

    code = next(s.address for s in sections if s.flags & SCN_CODE)
    last = sections[-1]
    directories = [(0, 0)] * 16
    if relocations:
        directories[5] = (last.address, len(relocations))
    optional = struct.pack(
        "<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", 0x20B, 0, 0, total(SCN_CODE), total(SCN_DATA),
        total(SCN_BSS), entry, code, 0, SECTION_ALIGNMENT, FILE_ALIGNMENT, 0, 0, 0, 0, 0, 0, 0,
        align(last.address + last.size, SECTION_ALIGNMENT), header_size, 0,
        SUBSYSTEM_EFI_APPLICATION, DLL_DYNAMIC_BASE | DLL_NX_COMPAT, 0x100000, 0x1000, 0x100000,
        0x1000, 0, 16)
    optional += b"".join(struct.pack("<II", *d) for d in directories)
    coff = struct.pack("<HHIIIHH", machine, len(sections), 0, 0, 0, optional_size,
                       FILE_EXECUTABLE_IMAGE | FILE_LARGE_ADDRESS_AWARE)
    dos = bytearray(PE_OFFSET)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, PE_OFFSET)
    headers = bytes(dos) + b"PE\0\0" + coff + optional + bytes(table)
    return headers + b"\0" * (header_size - len(headers)) + bytes(body)


def convert(data: bytes, machine: int) -> bytes:
    elf = Elf(data)
    if elf.type != ET_DYN:
        raise ConversionError("not a position-independent executable (ELF type "
                              f"{elf.type}): nothing could relocate it")
    sections, tables = image_sections(elf)
    fixes = apply_relocations(elf, sections, tables)
    check_places(fixes)
    return pe_image(elf.entry, machine, sections, relocation_table(fixes))


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    source, target, machine = argv[0], argv[1], int(argv[2], 0)
    with open(source, "rb") as file:
        data = file.read()
    try:
        image = convert(data, machine)
    except (ConversionError, struct.error, IndexError, ValueError) as error:
        print(f"elf-to-pe: {source}: {error}", file=sys.stderr)
        return 1
    with open(target, "wb") as file:
        file.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

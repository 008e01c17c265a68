"""Sets the COFF machine field of a linked PE image, for a machine lld-link cannot write itself
(Thumb-2 images, 0x01C2), and keeps the optional header's checksum right when the image has one.

    set-pe-machine.py IMAGE MACHINE
"""

import struct
import sys


def pe_checksum(data, checksum_offset):
    """The loader's image checksum: the 16-bit one's-complement-style sum of the file with the
    checksum field taken as zero, folded to 16 bits, plus the file's length."""
    padded = data + b"\0" * (len(data) % 2)
    total = 0
    for offset in range(0, len(padded), 2):
        if checksum_offset <= offset < checksum_offset + 4:
            continue
        total += padded[offset] | padded[offset + 1] << 8
        total = (total & 0xFFFF) + (total >> 16)
    return ((total & 0xFFFF) + (total >> 16) + len(data)) & 0xFFFFFFFF


def set_machine(data, machine):
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    struct.pack_into("<H", data, pe + 4, machine)
    checksum_offset = pe + 24 + 64  # the same offset in PE32 and PE32+
    if struct.unpack_from("<I", data, checksum_offset)[0] != 0:
        struct.pack_into("<I", data, checksum_offset, pe_checksum(bytes(data), checksum_offset))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    path, machine = sys.argv[1], int(sys.argv[2], 0)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    set_machine(data, machine)
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()

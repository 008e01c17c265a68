"""Captured screens and PNG files."""

import re
import struct
import zlib

from .errors import BootError


class Screen:
    """A captured screen: width, height and rows of (r, g, b) bytes."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    @staticmethod
    def read_ppm(path):
        with open(path, "rb") as f:
            data = f.read()
        fields = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
        if not fields or fields.group(3) != b"255":
            raise BootError(f"{path} is not an 8-bit PPM")
        width, height = int(fields.group(1)), int(fields.group(2))
        rgb = data[fields.end():fields.end() + width * height * 3]
        return Screen(width, height, bytes(rgb))

    def write_png(self, path):
        write_png(path, self.width, self.height, self.rgb)


def write_png(path, width, height, rgb):
    """Writes 8-bit RGB rows as a PNG, with nothing but the standard library."""

    def chunk(kind, payload):
        body = kind + payload
        return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body))

    stride = width * 3
    raw = b"".join(b"\0" + rgb[y * stride:(y + 1) * stride] for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))

"""Captured screens, read from PNG or PPM files and written as PNG (Debian's python3-numpy and
python3-pil, under /usr/bin/python3)."""

import numpy
from PIL import Image

from ..errors import BootError


class Screen:
    """A captured screen: an array of height x width x (red, green, blue) bytes."""

    def __init__(self, pixels):
        pixels = numpy.asarray(pixels, dtype=numpy.uint8)
        if pixels.ndim != 3 or pixels.shape[2] != 3:
            raise ValueError(f"a screen is height x width x 3 bytes, not {pixels.shape}")
        self.pixels = pixels

    @property
    def width(self):
        return self.pixels.shape[1]

    @property
    def height(self):
        return self.pixels.shape[0]

    def pixel(self, x, y):
        return tuple(int(c) for c in self.pixels[y, x])

    def __eq__(self, other):
        return isinstance(other, Screen) and numpy.array_equal(self.pixels, other.pixels)

    @staticmethod
    def read(path):
        """A screen from a picture file: a PNG, or the PPM of QEMU's screendump."""
        try:
            with Image.open(path) as image:
                return Screen(numpy.array(image.convert("RGB")))
        except (OSError, ValueError) as error:
            raise BootError(f"cannot read the screen {path}: {error}")

    def write_png(self, path):
        Image.fromarray(self.pixels, "RGB").save(path, compress_level=1)

    def thumbnail(self, path, width=200):
        image = Image.fromarray(self.pixels, "RGB")
        image.thumbnail((width, width * self.height // max(self.width, 1)))
        image.save(path)

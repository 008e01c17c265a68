"""A file's SHA-256, read in blocks: images, sticks and package files alike."""

import hashlib
import os


def sha256_of(path: "str | os.PathLike[str]") -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()

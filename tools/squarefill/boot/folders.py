"""The FAT folders a boot attaches: what lands in them. A file's source is typed, never guessed:
a pathlib.Path is a file to copy, bytes are the content itself."""

import os
import shutil
from pathlib import Path
from typing import Mapping, Union

FileSource = Union[Path, bytes]
Files = Mapping[str, FileSource]


def write_folder(folder: str, files: Files) -> None:
    for name, source in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(source, Path):
            shutil.copyfile(source, path)
        elif isinstance(source, (bytes, bytearray)):
            with open(path, "wb") as f:
                f.write(source)
        else:
            raise TypeError(f"{name}: a file is a pathlib.Path to copy or bytes to write, "
                            f"not {type(source).__name__}")

"""make stick: build/stick/SquareFill.img, a disk image to write onto a USB stick that proves any
UEFI machine: the four targets' loaders as the removable-media boot paths, each target's
SquareFill.efi and SquareCheck.efi, the settings and a README.

    stick.py --build build --out build/stick/SquareFill.img

MODES (current, all, or a list such as 1024x768,640x480), WAIT (seconds on the summary screen),
IDENTITY (basic, or full: the machine's serial numbers and UUID in results.json too), CONFORM
(1: SquareConform's checks on each machine after the picture runs), DRIVER (a UEFI driver that
SquareBoot loads and starts before anything else, on the machines of its target), KEY, CERT and
KEY_PASSWORD_FILE come from the environment, as make passes them. Every value is
checked before anything is written; the image is made under a temporary name beside the output
and renamed only once it is whole, so a failed run leaves no image under the final name.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import re
import shutil
import sys
import tempfile
from typing import Optional

from .. import sign
from ..driverimage import driver_machine
from . import image as stickimage
from ..targets import TARGETS

# The limits SquareBoot's reader of settings.txt keeps.
MAX_MODES = 16
MAX_WAIT = 86400
MAX_RESOLUTION = 65535
SQUARE = 100
NUMBER = r"[1-9][0-9]*"
IMAGES = ("SquareFill.efi", "SquareCheck.efi")
CONFORM_IMAGE = "SquareConform.efi"
LOADER = "SquareBoot.efi"
# SquareBoot's rule for the driver's file name (settings.txt's driver=).
DRIVER_NAME = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9._-]{0,35}\.[eE][fF][iI]")


class Problem(ValueError):
    pass


def parse_modes(value: str) -> str:
    """MODES= as settings.txt writes it."""
    value = value.strip()
    if value in ("current", "all"):
        return value
    sizes = []
    for item in value.split(","):
        match = re.fullmatch(rf"({NUMBER})x({NUMBER})", item.strip())
        if not match:
            raise Problem(f"MODES={value}: {item.strip()!r} is not a mode such as 1024x768; "
                          "MODES is current, all, or a list such as 1024x768,640x480")
        width, height = int(match.group(1)), int(match.group(2))
        if width > MAX_RESOLUTION or height > MAX_RESOLUTION:
            raise Problem(f"MODES={value}: {item.strip()} is larger than {MAX_RESOLUTION} pixels")
        if width <= SQUARE or height <= SQUARE:
            raise Problem(f"MODES={value}: {item.strip()}: the squares are {SQUARE}x{SQUARE}, so a "
                          f"mode must be wider and taller than {SQUARE} pixels")
        if (width, height) in sizes:
            raise Problem(f"MODES={value}: {width}x{height} listed twice")
        sizes.append((width, height))
    if len(sizes) > MAX_MODES:
        raise Problem(f"MODES={value}: {len(sizes)} modes; at most {MAX_MODES}")
    return ",".join("%dx%d" % size for size in sizes)


def parse_wait(value: str) -> int:
    value = value.strip()
    if not re.fullmatch(r"0|" + NUMBER, value) or int(value) > MAX_WAIT:
        raise Problem(f"WAIT={value}: not a number of seconds from 0 to {MAX_WAIT}")
    return int(value)


def parse_identity(value: str) -> str:
    value = value.strip()
    if value not in ("basic", "full"):
        raise Problem(f"IDENTITY={value}: basic (no serial numbers) or full")
    return value


def parse_conform(value: str) -> bool:
    value = value.strip()
    if value not in ("", "0", "1"):
        raise Problem(f"CONFORM={value}: use CONFORM=1 (SquareConform's checks after the "
                      "picture runs) or CONFORM=0")
    return value == "1"


@dataclasses.dataclass(frozen=True)
class Driver:
    """DRIVER=: the file, the target whose machines it is for (by its PE machine) and its name
    on the stick."""
    path: str
    arch: str
    name: str

    @property
    def on_stick(self) -> str:
        return f"SquareFill/{self.arch}/{self.name}"


def parse_driver(value: str) -> Optional[Driver]:
    """DRIVER=PATH: a UEFI driver image (the options' check), its target by its PE machine, and
    a name SquareBoot's settings take that is none of the stick's own images."""
    value = value.strip()
    if not value:
        return None
    try:
        machine = driver_machine("DRIVER", value)
    except ValueError as error:
        raise Problem(str(error))
    arch = next((a for a, t in TARGETS.items() if t.pe_machine == machine), None)
    if arch is None:
        raise Problem(f"DRIVER={value}: a driver for PE machine {machine:#x}, which is none of "
                      f"the stick's targets ({', '.join(TARGETS)})")
    name = os.path.basename(value)
    if not DRIVER_NAME.fullmatch(name):
        raise Problem(f"DRIVER={value}: SquareBoot takes a file name of letters, digits, - _ "
                      "and ., at most 40 characters, ending .efi: copy it under such a name")
    if name.lower() in (n.lower() for n in IMAGES + (CONFORM_IMAGE,)):
        raise Problem(f"DRIVER={value}: {name} is the name of one of the stick's own images")
    return Driver(value, arch, name)


def settings_text(modes: str, wait: int, identity: str = "basic", conform: bool = False,
                  driver: Optional[str] = None) -> bytes:
    lines = [
        "# SquareFill settings: one key=value a line; # starts a comment.",
        "# modes: current (the mode the machine starts in), all (every mode its graphics",
        "#        output lists), or a list such as 1024x768,640x480",
        f"modes={modes}",
        "# wait: seconds the summary stays on the screen (a key ends it) before the machine",
        "#       shuts down; 0: shut down at once",
        f"wait={wait}",
        "# identity: basic, or full: the machine's serial numbers and UUID in results.json too",
        "#        (basic keeps them off the stick: they name one machine, and often its owner)",
        f"identity={identity}",
        "# conform: yes runs SquareConform's graphics output checks after the picture runs (its",
        "#        results in conformance.json beside results.json), no leaves them out",
        f"conform={'yes' if conform else 'no'}",
    ]
    if driver:
        lines += ["# driver: a UEFI driver in the target's folder, loaded and started before "
                  "anything else",
                  f"driver={driver}"]
    return "".join(line + "\r\n" for line in lines).encode("ascii")


README = """SquareFill: a stick that proves a UEFI machine's graphics output

Boot the machine from this stick (its firmware's boot menu, often F12, F11, F10, F8 or Esc at
power-on). SquareBoot, the loader in EFI\\BOOT, runs SquareFill.efi for each graphics mode that
settings.txt asks for: 100 squares, 50 ms apart, then it reads the screen back and judges it,
pixel for pixel. Then it shows a summary and, after the wait in settings.txt (a key ends it),
shuts the machine down.

Each boot writes a folder of its own, SquareFill\\results\\001, 002, ...: results.json (every
run's verdict: exact, wrong, refused or error, and SquareFill's status) and the screen of each
mode as TARGET-WxH.bmp (and, with conform=yes, conformance.json: SquareConform's graphics output
checks). Back on the build machine, make verify STICK=... (an image read back)
or RESULTS=... (this folder on the mounted stick) re-checks every saved screen.

settings.txt: modes=current (the mode the machine starts in), all, or a list such as
1024x768,640x480; wait=SECONDS (0: shut down at once); conform=yes or no; driver=NAME.efi (a
UEFI driver in the target's folder, loaded and started first).

Secure Boot: the machine runs these images only when they are signed with a key it trusts
(make stick KEY=... CERT=...); otherwise its firmware refuses the loader, or the results say
refused.
"""


def inputs(build: str, conform: bool = False) -> list[tuple[str, str]]:
    """The images on the stick: (path on the stick, built file); a missing one is named."""
    files, missing = [], []
    for arch, target in TARGETS.items():
        wanted = [(f"EFI/BOOT/{target.loader}", os.path.join(build, arch, LOADER))]
        wanted += [(f"SquareFill/{arch}/{name}", os.path.join(build, arch, name))
                   for name in IMAGES + ((CONFORM_IMAGE,) if conform else ())]
        for on_stick, built in wanted:
            (files if os.path.isfile(built) else missing).append((on_stick, built))
    if missing:
        raise Problem("missing images (make image builds them): " +
                      ", ".join(built for _, built in missing))
    return files


def signing(environment: dict) -> Optional[tuple[str, str, Optional[bytes]]]:
    """KEY, CERT and the passphrase, checked to be a key and its certificate; None unsigned."""
    key, cert = environment.get("KEY") or None, environment.get("CERT") or None
    password_file = environment.get("KEY_PASSWORD_FILE") or None
    if key is None:
        if cert or password_file:
            raise Problem("CERT or KEY_PASSWORD_FILE given without KEY")
        return None
    if cert is None:
        raise Problem("KEY given without CERT, the certificate that goes with it")
    password = sign.read_password_file(password_file) if password_file else None
    return key, cert, password


def signed_copies(files: list[tuple[str, str]], key: tuple[str, str, Optional[bytes]],
                  work: str) -> list[tuple[str, str]]:
    """Each image signed (sbsign) and verified (sbverify) as make sign does, in work; one of a
    machine sbsign cannot sign stays as it was built."""
    copies = []
    for n, (on_stick, built) in enumerate(files):
        if sign.unsignable(built):
            continue
        copies.append((on_stick, os.path.join(work, f"{n}-{os.path.basename(built)}")))
        shutil.copyfile(built, copies[-1][1])
    signed = dict(zip((on_stick for on_stick, _ in copies),
                      sign.sign([copy for _, copy in copies], *key)))
    return [(on_stick, signed.get(on_stick, built)) for on_stick, built in files]


def check_values(environment: dict, pair: bool = True
                 ) -> tuple[str, int, Optional[tuple[str, str, Optional[bytes]]], str]:
    """MODES, WAIT, the key and IDENTITY; with pair, the key is checked to be the certificate's
    (make's own check leaves that to this command: an encrypted key may ask for its
    passphrase)."""
    modes = parse_modes(environment.get("MODES") or "current")
    wait = parse_wait(environment.get("WAIT") or "60")
    identity = parse_identity(environment.get("IDENTITY") or "basic")
    key = signing(environment)
    stickimage.source_epoch()
    if key and pair:
        sign.check_pair(sign.plain_key(key[0], key[2]), key[1])
    return modes, wait, key, identity


def check_extras(environment: dict) -> dict:
    """CONFORM and DRIVER, as build_stick's keywords."""
    return {"conform": parse_conform(environment.get("CONFORM") or ""),
            "driver": parse_driver(environment.get("DRIVER") or "")}


def build_stick(build: str, out: str, modes: str = "current", wait: int = 60,
                key: Optional[tuple[str, str, Optional[bytes]]] = None, identity: str = "basic",
                epoch: Optional[int] = None, size_mib: int = stickimage.SIZE_MIB,
                conform: bool = False, driver: Optional[Driver] = None
                ) -> list[tuple[str, str]]:
    """Writes the stick's image at out (values already checked); returns each image's path on the
    stick and whether it was signed. epoch: the files' times (None: SOURCE_DATE_EPOCH's).
    conform: SquareConform on the stick and in its settings; driver: that driver in its target's
    folder, named in the settings."""
    epoch = stickimage.source_epoch() if epoch is None else epoch
    files = inputs(build, conform)
    if driver is not None:
        files.append((driver.on_stick, driver.path))
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    work = tempfile.mkdtemp(prefix="squarefill-stick-")
    temporary = None
    try:
        if key:
            files = signed_copies(files, key, work)
        layout: list[tuple[str, stickimage.Content]] = list(files)
        layout += [("SquareFill/settings.txt", settings_text(modes, wait, identity, conform,
                                                             driver and driver.name)),
                   ("SquareFill/README.txt", README.replace("\n", "\r\n").encode("ascii"))]
        handle, temporary = tempfile.mkstemp(prefix=".SquareFill-", suffix=".img",
                                             dir=os.path.dirname(os.path.abspath(out)))
        os.close(handle)
        stickimage.make(temporary, layout, epoch=epoch, size_mib=size_mib)
        os.chmod(temporary, 0o644)
        os.replace(temporary, out)
        temporary = None
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if temporary and os.path.exists(temporary):
            os.remove(temporary)
    return [(name, "signed and verified" if key and not sign.unsignable(path) else "unsigned")
            for name, path in files]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--out", default="build/stick/SquareFill.img")
    args = parser.parse_args()
    try:
        files = build_stick(args.build, args.out, *check_values(dict(os.environ)),
                            **check_extras(dict(os.environ)))
    except (Problem, sign.SignError, stickimage.StickError) as error:
        print(f"stick: {error}", file=sys.stderr)
        return 1
    start, sectors = stickimage.partition(args.out)
    size = os.path.getsize(args.out)
    print(f"stick: {args.out}: {size // (1024 * 1024)} MiB, GPT, one EFI system partition "
          f"(FAT32, {sectors * stickimage.SECTOR // (1024 * 1024)} MiB from sector {start})")
    unsigned = [name for name, state in files if state == "unsigned"]
    for name in stickimage.listing(args.out):
        print(f"  {name}")
    if len(unsigned) == len(files):
        print("stick: every image unsigned (KEY=... CERT=... signs them for Secure Boot)")
    else:
        print("stick: every image signed and verified" + (
            f" but {', '.join(unsigned)}: sbsign signs no images of their machine"
            if unsigned else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())

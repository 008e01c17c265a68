"""Secure Boot: the signing tool, and the verdicts of firmware that enforces Secure Boot.

    secureboot.py --arch x64 --image build/x64/SquareFill.efi --out build/e2e CASE

console: no boot; the parser of the boot manager's lines on lines seen.
signing: no boot, once for all targets; make sign's tool on each image given (what signing adds,
at each width of PE image), and its errors.
verdicts: one boot of the target's enforcing firmware with four disks, each with the image as its
removable-media loader: signed with the enrolled test key, unsigned, signed with a key the
firmware does not know, and signed and then changed in one byte of code. The boot manager tries
each disk in turn and prints one verdict per disk.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from squarefill import boot as efiboot  # noqa: E402
from squarefill import picture  # noqa: E402
from squarefill.targets import DISK_PATHS  # noqa: E402

from squarefill import sign  # noqa: E402
from checks import Failure, check, run_case  # noqa: E402

RUN_AND_FAILED = "FFFFFFFF"  # SquareFill started outside a shell returns -1
REFUSED = "Access Denied"


# -- the image's format ---------------------------------------------------------------------------
def pe_layout(data):
    """Offsets of the fields signing may change (checksum, security directory entry) and the file
    offset of the entry point."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[pe:pe + 4] == b"PE\0\0", "not a PE image")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    entry = struct.unpack_from("<I", data, optional + 16)[0]
    table = optional + optional_size
    for n in range(sections):
        size, address, _, raw = struct.unpack_from("<IIII", data, table + 40 * n + 8)
        if address <= entry < address + size:
            return {"checksum": optional + 64, "security": directories + 4 * 8,
                    "entry": raw + entry - address,
                    "kind": "PE32" if magic == 0x10B else "PE32+"}
    raise Failure("the entry point is in no section")


def changed_ranges(before, after):
    """The byte ranges that differ between two equally long byte strings."""
    ranges, start = [], None
    for i, (a, b) in enumerate(zip(before, after)):
        if a != b and start is None:
            start = i
        elif a == b and start is not None:
            ranges.append((start, i))
            start = None
    if start is not None:
        ranges.append((start, len(before)))
    return ranges


def sbverify(image, cert):
    return subprocess.run(["sbverify", "--cert", cert, image], capture_output=True).returncode == 0


# -- signing ---------------------------------------------------------------------------------------
def test_key(arch=None):
    """The test key the target's enforcing firmware trusts; for signing alone, any target's
    (any encrypted key pair serves there)."""
    rows = ([efiboot.TARGETS[arch]] if arch else []) + list(efiboot.TARGETS.values())
    key = next(row.secure.test_key for row in rows if row.secure)
    return key.key, key.cert, key.password.encode()


def case_signing(args):
    work = tempfile.mkdtemp(prefix="squarefill-sign-")
    try:
        signing_cases(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_signed_layout(source, work, mine_cert, other_cert, mine_key):
    """What signing adds to the image at source: a certificate table at the end, the checksum
    and the security directory, and nothing else; the signature verifies with its certificate
    only, and not once a byte of code changed. Returns the PE kind, for the message."""
    image = os.path.join(work, "layout-" + os.path.basename(os.path.dirname(source)) + ".efi")
    shutil.copyfile(source, image)
    output = sign.signed_name(image)
    [signed] = sign.sign([image], mine_key, mine_cert)
    check(signed == output, f"signed into {signed}, not {output}")
    with open(image, "rb") as f:
        unsigned = f.read()
    with open(output, "rb") as f:
        signed_data = f.read()
    layout = pe_layout(unsigned)
    allowed = [(layout["checksum"], layout["checksum"] + 4),
               (layout["security"], layout["security"] + 8)]
    check(len(signed_data) > len(unsigned), f"{source}: signing added nothing")
    for start, end in changed_ranges(unsigned, signed_data[:len(unsigned)]):
        check(any(a <= start and end <= b for a, b in allowed),
              f"{source}: signing changed bytes {start:#x}..{end:#x} of the image itself")
    directory, size = struct.unpack_from("<II", signed_data, layout["security"])
    check(directory >= len(unsigned) and directory + size == len(signed_data),
          f"{source}: the security directory ({directory:#x}, {size}) is not the appended table")
    check(sbverify(output, mine_cert), f"{source}: the signed image does not verify")
    check(not sbverify(output, other_cert), f"{source}: it verifies with another certificate")
    altered = bytearray(signed_data)
    altered[layout["entry"]] ^= 0xFF
    with open(output, "wb") as f:
        f.write(altered)
    check(not sbverify(output, mine_cert), f"{source}: a changed byte of code still verifies")
    os.remove(output)
    return layout["kind"]


def check_refused_machine(source, work, key, cert):
    """An image of a machine sbsign cannot sign is refused before any signing, in one line that
    names its machine, and nothing is written."""
    image = os.path.join(work, "refused-" + os.path.basename(os.path.dirname(source)) + ".efi")
    shutil.copyfile(source, image)
    try:
        sign.sign([image], key, cert)
        raise Failure(f"{source}: signed, though sbsign signs no images of its machine")
    except sign.SignError as error:
        said = str(error)
    check("\n" not in said and "PE machine 0x" in said, f"{source}: refused with {said!r}")
    check(not os.path.exists(sign.signed_name(image)), f"{source}: a signed file was left")
    print(f"refused: {said}")
    return image


def signing_cases(args, work):
    mine_key, mine_cert = sign.make_test_pair(os.path.join(work, "mine"))
    other_key, other_cert = sign.make_test_pair(os.path.join(work, "other"))
    check(os.stat(mine_key).st_mode & 0o777 == 0o600, "the test key pair's key is not 0600")
    kinds = [check_signed_layout(source, work, mine_cert, other_cert, mine_key)
             for source in args.image if not sign.unsignable(source)]
    print(f"what signing adds checked on {len(kinds)} images: {', '.join(kinds)}")
    refused = [check_refused_machine(source, work, mine_key, mine_cert)
               for source in filter(sign.unsignable, args.image)]
    image = os.path.join(work, "SquareFill.efi")
    shutil.copyfile(args.image[0], image)
    output = sign.signed_name(image)

    # Errors: a clear message, and nothing under the signed name nor left behind in its folder.
    not_a_cert = os.path.join(work, "mine", "test.key")
    wrong_passphrase = (test_key()[0], test_key()[1], b"not the passphrase")
    errors = [
        ("missing key", (os.path.join(work, "none.key"), mine_cert, None), "cannot read the key"),
        ("a folder as key", (work, mine_cert, None), "cannot read the key"),
        ("not a key", (mine_cert, mine_cert, None), "not a private key"),
        ("missing certificate", (mine_key, os.path.join(work, "none.crt"), None),
         "cannot read the certificate"),
        ("key as certificate", (mine_key, not_a_cert, None), "not a PEM certificate"),
        ("key of another certificate", (mine_key, other_cert, None), "does not match"),
        ("wrong passphrase", wrong_passphrase, "with the passphrase given"),
        ("encrypted, no passphrase, no terminal", test_key()[:2] + (None,), "encrypted"),
    ]
    for name, (key, cert, password), message in errors:
        try:
            with open(os.devnull) as null:
                saved, sys.stdin = sys.stdin, null
                try:
                    sign.sign([image], key, cert, password)
                finally:
                    sys.stdin = saved
            raise Failure(f"{name}: signing succeeded")
        except sign.SignError as error:
            check(message in str(error), f"{name}: the error says {str(error)!r}")
            print(f"{name}: {error}")
        check(not os.path.exists(output), f"{name}: an image was left under the signed name")
    try:
        sign.sign([os.path.join(work, "mine", "test.crt")], mine_key, mine_cert)
        raise Failure("a file that is not an image was signed")
    except sign.SignError as error:
        check("sbsign failed" in str(error), f"not an image: the error says {str(error)!r}")
    leftovers = [n for n in os.listdir(work) if n.startswith(".signing-")] + \
        [n for n in os.listdir(os.path.join(work, "mine")) if n.startswith(".signing-")]
    check(not leftovers, f"temporary files left behind: {leftovers}")

    # Encrypted keys: the firmware's test key, and one with a new passphrase that must reach
    # no command line (the test key's passphrase is also part of its file name).
    key, cert, password = test_key()
    sign.sign([image], key, cert, password)
    check(sbverify(output, cert), "signed with the test key, the image does not verify")
    phrase = b"phrase-" + os.urandom(6).hex().encode()
    encrypted = os.path.join(work, "mine", "encrypted.key")
    subprocess.run(["openssl", "pkey", "-in", mine_key, "-aes256", "-out", encrypted,
                    "-passout", "stdin"], input=phrase + b"\n", check=True)
    commands = []
    real_run = subprocess.run

    def recording_run(command, *a, **k):
        commands.append(list(command))
        return real_run(command, *a, **k)

    private = os.path.join(work, "tmp")
    os.makedirs(private)
    subprocess.run, tempfile.tempdir = recording_run, private
    try:
        sign.sign([image], encrypted, mine_cert, phrase)
    finally:
        subprocess.run, tempfile.tempdir = real_run, None
    check(sbverify(output, mine_cert), "signed with an encrypted key, the image does not verify")
    check(commands and not any(phrase in a.encode() for c in commands for a in c),
          "the passphrase was on a command line")
    check(os.listdir(private) == [], "the decrypted key was left behind")

    # make sign's own output names no secret: run it as make does. It signs what sbsign can and
    # names each image it left unsigned.
    os.remove(output)
    phrase_file = os.path.join(work, "mine", "phrase")
    with open(os.open(phrase_file, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
        f.write(phrase + b"\n")
    environment = dict(os.environ, KEY=encrypted, CERT=mine_cert, KEY_PASSWORD_FILE=phrase_file)
    result = subprocess.run([sys.executable, sign.__file__, image, *refused], env=environment,
                            capture_output=True, stdin=subprocess.DEVNULL)
    shown = result.stdout + result.stderr
    check(result.returncode == 0, "make sign with an encrypted key failed: " + shown.decode())
    for left in refused:
        check("left unsigned: sbsign signs no images of PE machine" in shown.decode()
              and left in shown.decode() and not os.path.exists(sign.signed_name(left)),
              f"make sign on {left}: {shown.decode()!r}")
    with open(mine_key, "rb") as f:
        body = [line for line in f.read().splitlines() if not line.startswith(b"-----")]
    check(phrase not in shown and not any(line in shown for line in body),
          "make sign's output shows the passphrase or the key")
    check(sbverify(output, mine_cert), "the image signed with the encrypted key does not verify")
    print("signed output differs only by the appended table, checksum and security directory; "
          "errors leave nothing behind; no secret on a command line or in the output")


# -- verdicts of the enforcing firmware ------------------------------------------------------------
DISKS = ["signed with the enrolled test key", "unsigned", "signed with an unenrolled key",
         "signed, then one byte of code changed"]
EXPECTED = [("accepted and run", RUN_AND_FAILED), ("refused", REFUSED), ("refused", REFUSED),
            ("refused", REFUSED)]


def verdict_images(args, work):
    key, cert, password = test_key(args.arch)
    images = []
    for n in range(3):
        images.append(os.path.join(work, f"image{n}.efi"))
        shutil.copyfile(args.image[0], images[-1])
    [enrolled] = sign.sign([images[0]], key, cert, password)
    other_key, other_cert = sign.make_test_pair(os.path.join(work, "unenrolled"))
    [unenrolled] = sign.sign([images[1]], other_key, other_cert)
    [changed] = sign.sign([images[2]], key, cert, password)
    with open(changed, "r+b") as f:
        data = bytearray(f.read())
        data[pe_layout(data)["entry"]] ^= 0xFF
        f.seek(0)
        f.write(data)
    check(sbverify(unenrolled, other_cert), "the unenrolled key's image does not verify with it")
    check(not sbverify(changed, cert), "the changed image still verifies")
    return [enrolled, args.image[0], unenrolled, changed]


def case_verdicts(args):
    target = efiboot.TARGETS[args.arch]
    work = tempfile.mkdtemp(prefix="squarefill-sb-")
    try:
        images = verdict_images(args, work)
        disks = [{f"EFI/BOOT/{target.loader}": Path(image)} for image in images]
        started = time.monotonic()
        with efiboot.booting(args.arch, mode="800x600", firmware=efiboot.firmware.enforcing(args.arch),
                          files=disks[0], disks=disks[1:], keep=args.out) as boot:
            on_disks, found = efiboot.wait_for_verdicts(boot, len(disks))
            seconds = time.monotonic() - started
            screen = boot.screendump()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    shell = [v for v in found if v.firmware_volume]
    for what, verdict in zip(DISKS, on_disks):
        print(f"{what}: {verdict.line}")
    for verdict in shell:
        print(f"built-in shell: {verdict.line}")
    for what, verdict, (kind, status) in zip(DISKS, on_disks, EXPECTED):
        check(verdict.summary().startswith(kind) and verdict.status == status,
              f"{what}: {verdict.summary()}, not {kind} with {status}")
    # The firmware says no more than this about Secure Boot: the shell it refuses to start.
    check(any(v.status == "Security Violation" and not v.accepted for v in shell),
          "the firmware did not refuse its own shell: is Secure Boot on?")
    for index, (x, y, colour) in enumerate(picture.squares(800, 600)):
        corners = [screen.pixel(x, y), screen.pixel(x + 99, y), screen.pixel(x, y + 99),
                   screen.pixel(x + 99, y + 99), screen.pixel(x + 50, y + 50)]
        check(corners.count(colour) < len(corners), f"square #{index} was painted")
    print(f"all {len(disks)} verdicts in one boot, {seconds:.1f} s from QEMU's start; "
          "no square on the screen")


# -- the boot manager's lines, as seen ------------------------------------------------------------
VIRTIO = "VenHw(837DCA9E-E874-4D82-B29A-23FE0E23D1E2,%s)"
SHELL = "Fv(64074AFE-340A-4BE6-94BA-91B5B4D0F71E)/FvFile(7C04A583-9E3E-4F1C-AD65-E05268D0B4D1)"
# Debian's AArch64 firmware with the four disks of case_verdicts, attached in its order: the
# manager tries the last-attached disk first.
AARCH64_CONSOLE = "".join(line + "\r\n" for line in [
    f'BdsDxe: loading Boot0001 "UEFI Misc Device" from {VIRTIO % "0038000A00000000"}',
    f'BdsDxe: failed to load Boot0001 "UEFI Misc Device" from {VIRTIO % "0038000A00000000"}: '
    'Access Denied',
    f'BdsDxe: loading Boot0002 "UEFI Misc Device 2" from {VIRTIO % "003A000A00000000"}',
    f'BdsDxe: failed to load Boot0002 "UEFI Misc Device 2" from {VIRTIO % "003A000A00000000"}: '
    'Access Denied',
    f'BdsDxe: loading Boot0003 "UEFI Misc Device 3" from {VIRTIO % "003C000A00000000"}',
    f'BdsDxe: failed to load Boot0003 "UEFI Misc Device 3" from {VIRTIO % "003C000A00000000"}: '
    'Access Denied',
    f'BdsDxe: loading Boot0004 "UEFI Misc Device 4" from {VIRTIO % "003E000A00000000"}',
    f'BdsDxe: starting Boot0004 "UEFI Misc Device 4" from {VIRTIO % "003E000A00000000"}',
    f'BdsDxe: failed to start Boot0004 "UEFI Misc Device 4" from {VIRTIO % "003E000A00000000"}: '
    'FFFFFFFF',
    f'BdsDxe: loading Boot0005 "EFI Internal Shell" from {SHELL}',
    f'BdsDxe: starting Boot0005 "EFI Internal Shell" from {SHELL}',
    f'BdsDxe: failed to start Boot0005 "EFI Internal Shell" from {SHELL}: Security Violation',
    "BdsDxe: No bootable option or device was found."])


def case_console(args):
    """The verdict parser on lines the firmware printed, and on an image that returns success
    (the manager goes on without a failure line) or is still running."""
    found = efiboot.verdicts(AARCH64_CONSOLE)
    on_disks = [next(v for v in found if re.search(DISK_PATHS["virtio-blk"](n, efiboot.TARGETS["aa64"]),
                                                   v.path))
                for n in range(4)]
    check([v.option for v in on_disks] == ["Boot0004", "Boot0003", "Boot0002", "Boot0001"],
          f"virtio disks 0 to 3 map to {[v.option for v in on_disks]}")
    summaries = [v.summary() for v in on_disks]
    check(summaries == ["accepted and run, returned FFFFFFFF"] + ["refused: Access Denied"] * 3,
          f"AArch64 verdicts: {summaries}")
    [shell] = [v for v in found if v.firmware_volume]
    check(not shell.accepted and shell.summary() == "refused: Security Violation",
          f"the shell: {shell.summary()}")
    disk = "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x%X,0xFFFF,0x0)"
    returned = (f'BdsDxe: loading Boot0001 "A" from {disk % 0}\r\n'
                f'BdsDxe: starting Boot0001 "A" from {disk % 0}\r\n'
                f'BdsDxe: loading Boot0002 "B" from {disk % 1}\r\n'
                f'BdsDxe: starting Boot0002 "B" from {disk % 1}\r\n')
    first, second = efiboot.verdicts(returned)
    check(first.done and first.accepted and first.status is None, "a success return is not done")
    check(not second.done, "a running image counts as judged")
    check(efiboot.of_disk([first, second], "x64", 1) is second, "SATA port 1 is not disk 1")
    print("AArch64 lines: disk 0 run, disks 1 to 3 refused; success return and running image")


CASES = {"signing": case_signing, "verdicts": case_verdicts, "console": case_console}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default=efiboot.DEFAULT_TARGET, choices=sorted(efiboot.TARGETS))
    parser.add_argument("--image", action="append", default=[],
                        help="an unsigned image (not for console; signing takes several)")
    parser.add_argument("--out", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    where = "all" if args.case == "signing" else args.arch
    args.out = os.path.join(args.out, where, "secureboot-" + args.case)
    os.makedirs(args.out, exist_ok=True)
    missing = [image for image in args.image if not os.path.exists(image)]
    if args.case != "console" and (missing or not args.image):
        print(f"FAIL: no image at {(missing or [None])[0]}: run make image")
        return 1
    return run_case(f"{where} secureboot {args.case}", CASES[args.case], args,
                    (efiboot.BootError, sign.SignError))


if __name__ == "__main__":
    sys.exit(main())

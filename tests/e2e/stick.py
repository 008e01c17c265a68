"""The stick end to end: make stick's image booted by the real firmware as a USB mass-storage
device, as a machine boots it, with SquareBoot as its removable-media loader.

    stick.py --arch x64 --build build --out build/e2e CASE
    stick.py --arch x64 --list     # the target's cases, one a line, with their usual seconds

plain-edk2-2025 (32-bit ARM, on Debian 13's EDK2 by its name): the stick attached behind another FAT disk that the boot manager tries first (a
startup.nsh, an EFI/BOOT/ folder without a loader, a decoy \\SquareFill\\ folder): SquareBoot runs
SquareFill in the start mode and powers the machine off; the results read off the image with
mtools say exact with status 0x0; the saved BMP is one of the screens QEMU showed and the
expected picture; make verify agrees; the other disk is unchanged byte for byte.
secure-accepted: the enforcing firmware and a stick signed with its test key: the same proof
(on IA32, X64 and AArch64 in place of plain).
secure-refused: the same stick but this target's SquareFill.efi unsigned, or changed after
signing: the loader runs, SquareFill is refused with the firmware's status and nothing is painted.
u-boot: the stick as a virtio disk on Debian's U-Boot (UBOOT_BUILDS says which build), which
starts SquareBoot with no typing (x64's boot leaves its countdown to run out; the others end it
with a key and type its default boot): with a graphics output the run is exact, its saved BMP is the
expected picture and one of QEMU's screens (a boot whose picture the firmware spoilt with a line
of its own is booted once more, and a second such boot fails); without one it is an error run with the no-graphics
line and no screen; either way results.json is on the stick, make verify agrees, no clean-up
error is printed, and the machine powers off where the firmware can (else the boot ends QEMU
after SquareBoot's last line).
rpi3 (AArch64): the Raspberry Pi 3 on Debian 12's U-Boot for it, the stick as its SD card: the
run in the board's one mode is exact in the format the firmware reports, both files are written
in place, the last line says the run is over and QEMU is ended then (no power-off); the saved BMP
is the expected picture; QEMU's screen is the saved one only with red and blue swapped back (the
firmware's misreported format: firmware/uboot.py), never as it is; make verify agrees.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from squarefill import boot as efiboot  # noqa: E402
from squarefill.cmd import run_stick  # noqa: E402
from squarefill.stick import screencheck  # noqa: E402
from squarefill.stick import build as stick  # noqa: E402
from squarefill.stick import image as stickimage  # noqa: E402
from squarefill.firmware import images, named_build  # noqa: E402
from squarefill.firmware.fetch import FetchError  # noqa: E402
from squarefill.stick import verify  # noqa: E402
from checks import Failure, check, run_case  # noqa: E402
from squarefill import picture  # noqa: E402
from squarefill.boot import autoboot, usbstick  # noqa: E402
from squarefill.stick import conformance  # noqa: E402
from conform import FAULTS, FINDINGS  # noqa: E402

WIDTH, HEIGHT = 640, 480  # the firmware's start mode in every case: the display's xres/yres
MODE = f"{WIDTH}x{HEIGHT}"
# SquareFill's pauses last 5 s: QEMU's screens are taken from a little before they end.
PAINTING = 4.5
DECOY_LINE = "DECOY startup.nsh ran"
# The firmware's refusal of an image under Secure Boot, at the target's width.
REFUSALS = {"Access Denied": 0xF, "Security Violation": 0x1A}
# What QEMU tells the firmware the machine is (its SMBIOS system structure), and what Debian's
# builds of the firmware say they are: SquareBoot must read both back.
MAKER, PRODUCT = "SquareFill Lab", "Stick Tester 7"
SMBIOS = ("-smbios", f"type=1,manufacturer={MAKER},product={PRODUCT}")
FIRMWARE_VENDOR, FIRMWARE_REVISION = "EDK II", "0x10000"
# The builds that name their vendor otherwise, by target and the Debian release they come from
# (Debian 13's RISC-V and LoongArch builds: their target rows' fetched_from).
VENDOR_BY_RELEASE = {("riscv64", "trixie"): "Debian distribution of EDK II",
                     ("loongarch64", "trixie"): "Debian distribution of EDK II"}
# What a build by name says it is in its SMBIOS BIOS structure (vendor, version), where that
# tells it from the other generation: Debian 12's 32-bit ARM build says "EFI Development Kit II /
# OVMF" 0.0.0 (its release date 02/06/2015), Debian 13's "EDK II" unknown (02/02/2022). The case
# names the build, and this table what that build must be, so a row that points edk2-2025 at
# Debian 12's files fails here.
BIOS_OF_BUILD = {("arm", "edk2-2025"): ("EDK II", "unknown")}
# How far the firmware's clock may be from the host's when SquareBoot reads it.
CLOCK_SLACK = datetime.timedelta(minutes=5)
# Firmware that keeps a clock of its own rather than reading the machine's: Debian 13's RISC-V
# build starts at its build's time (seen: 2025-11-08) at every boot.
OWN_CLOCK = {"riscv64"}
# How this target's SquareFill.efi is spoilt on the refused stick.
SPOILT = {"ia32": "unsigned", "x64": "changed after signing", "aa64": "unsigned"}


def status_text(arch: str, code: int) -> str:
    """An error status as SquareBoot writes it: 0x%X at the target's width."""
    wide = arch in ("x64", "aa64")
    return "0x%X" % ((1 << 63 if wide else 1 << 31) | code)


def other_disk(path: str) -> None:
    """The disk tried first: no loader, a script a shell would run, and a \\SquareFill\\ of its own
    whose settings and images break any run that uses them."""
    files: list[tuple[str, stickimage.Content]] = [
        ("startup.nsh", f"@echo -off\r\necho {DECOY_LINE}\r\n".encode()),
        ("EFI/BOOT/", b""),
        ("SquareFill/settings.txt", b"modes=decoy\r\nwait=0\r\n"),
        ("SquareFill/results/", b"")]
    files += [(f"SquareFill/{arch}/SquareFill.efi", b"MZ decoy, not an image")
              for arch in efiboot.TARGETS]
    stickimage.make(path, files, size_mib=16, partitioned=False)


def spoil(image: str, arch: str, how: str, unsigned: str) -> None:
    """This target's SquareFill.efi on the signed stick made unsigned, or one byte of its code
    changed after signing."""
    name = f"SquareFill/{arch}/SquareFill.efi"
    if how == "unsigned":
        with open(unsigned, "rb") as f:
            data = f.read()
    else:
        data = bytearray(stickimage.read_file(image, name))
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        entry = struct.unpack_from("<I", data, pe + 24 + 16)[0]
        sections, optional = struct.unpack_from("<H12xH", data, pe + 6)
        table = pe + 24 + optional
        for n in range(sections):
            size, address, _, raw = struct.unpack_from("<IIII", data, table + 40 * n + 8)
            if address <= entry < address + size:
                data[raw + entry - address] ^= 0xFF
                break
        data = bytes(data)
    stickimage.write_file(image, name, data)


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def squares_painted(screen: efiboot.Screen, width: int, height: int) -> list[int]:
    painted = []
    for index, (x, y, colour) in enumerate(picture.squares(width, height)):
        corners = [screen.pixel(x, y), screen.pixel(x + 99, y), screen.pixel(x, y + 99),
                   screen.pixel(x + 99, y + 99), screen.pixel(x + 50, y + 50)]
        if corners.count(colour) == len(corners):
            painted.append(index)
    return painted


def as_saved(screen: efiboot.Screen, saved: efiboot.Screen) -> str | None:
    """How QEMU's screen is the saved one: all over; but for one row of the console's text,
    where SquareBoot writes its verdict line once the screen is saved; or, taken at most 100 ms
    before the end (the last square and its 50 ms pause, and the one before), but for the last
    two squares' pixels. None: it is not."""
    if (screen.width, screen.height) != (saved.width, saved.height):
        return None
    wrong = (screen.pixels != saved.pixels).any(axis=2)
    rows = wrong.any(axis=1).nonzero()[0]
    if rows.size == 0:
        return "all over"
    top = picture.cursor_cell(saved.width, saved.height)[1]
    if len({(row - top) // picture.GLYPH_HEIGHT for row in rows}) == 1 and rows.min() >= top:
        return "but for the verdict line written over it after the save"
    owner = picture.owners(saved.width, saved.height)
    if (owner[wrong] >= picture.SQUARES - 2).all():
        return "but for the last squares, painted after it was taken"
    return None


def check_order(console: str) -> None:
    """The boot manager tried the other disk first (Not Found), then the stick. A firmware that
    says nothing of the options it loads (RISC-V's) shows the stick's turn by SquareBoot's start
    after the refusal, and no other option tried."""
    order = [v for v in efiboot.verdicts(console) if "/USB(" in v.path]
    first = bool(order) and usbstick.usb_port(0).search(order[0].path) and \
        order[0].status == "Not Found"
    if "BdsDxe: loading " in console:
        then_stick = len(order) >= 2 and usbstick.usb_port(1).search(order[1].path)
    else:
        then_stick = len(order) == 1 and order[0].end <= console.find("SquareBoot: start ")
    check(first and then_stick, "the boot manager did not try the other disk first (Not Found), "
          "then the stick: " + "; ".join(v.line for v in order))


def source_commit() -> str | None:
    """The commit the images were built from, as SquareBoot's build reads it."""
    top = os.path.join(os.path.dirname(__file__), "..", "..")
    done = subprocess.run(["git", "-C", top, "rev-parse", "--verify", "HEAD"],
                          capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


def check_machine(args: argparse.Namespace, data: dict, booted: datetime.datetime,
                  release: str | None = None, build: str | None = None) -> None:
    """results.json's machine: the firmware as Debian built it (release: the Debian release the
    build was fetched from, None: the machine's own; build: its name, where the case gave one),
    the SMBIOS names QEMU was given,
    a mode list with the start mode QEMU's display was set to, the firmware's clock near the
    host's (QEMU's clock starts at the host's UTC time), and SquareBoot's own commit."""
    machine = data.get("machine") or {}
    firmware = machine.get("firmware") or {}
    # The target as this run's QEMU runs it: whether its machine has SMBIOS tables differs.
    target = efiboot.machine(args.arch, efiboot.generation(args.arch))
    vendor = VENDOR_BY_RELEASE.get((args.arch, release), FIRMWARE_VENDOR)
    check((firmware.get("vendor"), firmware.get("revision")) == (vendor, FIRMWARE_REVISION),
          f"the firmware: {firmware}")
    check(str(firmware.get("uefi", "")).startswith("2."), f"the UEFI revision: {firmware}")
    if not target.smbios:
        # QEMU gives this machine no SMBIOS tables, and the firmware makes none.
        check(machine.get("smbios") is None, f"SMBIOS on {args.arch}: {machine.get('smbios')}")
    smbios = machine.get("smbios") or {}
    system = smbios.get("system") or {}
    bios = smbios.get("bios") or {}
    said = BIOS_OF_BUILD.get((args.arch, build or ""))
    check(said is None or (bios.get("vendor"), bios.get("version")) == said,
          f"the firmware's SMBIOS BIOS structure {bios}, not {build}'s {said}")
    check(not target.smbios or (system.get("manufacturer"), system.get("product")) ==
          (MAKER, PRODUCT),
          f"the SMBIOS system structure: {smbios}; problems: {machine.get('problems')}")
    check("serial_number" not in system and "uuid" not in system,
          f"serial numbers without identity=full: {system}")
    graphics = machine.get("graphics") or {}
    modes = {m.get("mode"): m for m in graphics.get("modes", [])}
    start = modes.get(graphics.get("start_mode"), {})
    # A Blt-only output (virtio-gpu) has no frame buffer to give.
    frame = 0 if start.get("format") == "BltOnly" else WIDTH * HEIGHT * 4
    check(len(modes) == graphics.get("max_mode") and start.get("size") == MODE and
          start.get("pixels_per_scan_line", 0) >= WIDTH and
          graphics.get("frame_buffer_bytes", -1) >= frame,
          f"the graphics output: start mode {start}, {len(modes)} modes of "
          f"{graphics.get('max_mode')}, frame buffer {graphics.get('frame_buffer_bytes')} bytes")
    try:
        clock = datetime.datetime.fromisoformat(machine.get("time") or "")
    except ValueError:
        clock = None
    check(clock is not None and (args.arch in OWN_CLOCK or abs(clock - booted) <= CLOCK_SLACK),
          f"the firmware's clock: {machine.get('time')}, the host's {booted:%Y-%m-%dT%H:%M:%S}")
    print(f"machine: {firmware.get('vendor')} {firmware.get('revision')}, {MAKER} {PRODUCT}, "
          f"{len(modes)} modes, start {start.get('size')}, clock {machine.get('time')}")


def stick_results(args: argparse.Namespace, image: str, work: str) -> tuple[str, dict]:
    """The results folder copied off the stick (one boot's, 001) and its results.json, with
    SquareBoot's settings checked."""
    results = run_stick.results_of(image, os.path.join(work, "copied"))
    check(results is not None and os.listdir(results) == ["001"],
          f"the stick's results folders: {results and os.listdir(results)}, not 001")
    assert results is not None
    with open(os.path.join(results, "001", "results.json"), "rb") as f:
        data = json.loads(f.read().decode("utf-8"))
    print("results.json:", json.dumps(data))
    check_settings(args, data)
    return results, data


def check_settings(args: argparse.Namespace, data: dict) -> None:
    """The stick's settings as SquareBoot read them, and the commit it was built from."""
    own = data.get("squareboot", {})
    settings = {k: own.get(k) for k in ("target", "modes", "wait", "identity")}
    check(settings == {"target": args.arch, "modes": "current", "wait": 0, "identity": "basic"},
          f"SquareBoot's settings in results.json: {own}")
    commit = source_commit()
    check(commit is None or own.get("commit") == commit,
          f"SquareBoot's commit {own.get('commit')}, the tree's {commit}")


# The stick's conformance checks, folded into the boot that proves the signed stick: SquareConform
# after the picture, x64's behind the fault driver (DRIVER=, signed with the rest), ia32's on the
# firmware as it is.
CONFORM_BOOTS = {"x64": "WrongOverlap", "ia32": None}


def conform_extras(arch: str, build: str) -> dict:
    if arch not in CONFORM_BOOTS:
        return {}
    fault = CONFORM_BOOTS[arch]
    driver = os.path.join(build, arch, "gopfault", f"GopFault-{fault}.efi")
    return {"conform": True, "driver": stick.parse_driver(driver) if fault else None}


def prove_conformance(args: argparse.Namespace, lines: list[str], results: str,
                      data: dict) -> None:
    """The conformance section and its results: today's findings of the firmware, and the fault
    driver's fault flagged by its own checks and by no other."""
    fault = CONFORM_BOOTS[args.arch]
    name = f"GopFault-{fault}.efi"
    driver = data.get("driver")
    if fault:
        check(driver == {"file": name, "started": True, "status": "0x0", "message": None},
              f"the driver in results.json: {driver}")
        check(f"SquareBoot: {args.arch} driver {name} started" in lines,
              f"no line of the driver's start: {lines}")
    else:
        check(driver is None, f"a driver in results.json: {driver}")
    found = conformance.read(os.path.join(results, "001"), "001", data)
    check(found is not None and found.problem is None and found.results is not None,
          f"the conformance section {data.get('conformance')}: "
          f"{found and found.problem}")
    assert found is not None
    failed = {c["id"] for c in found.failures}
    findings = FINDINGS[args.arch]
    wanted = set(findings) | (FAULTS[fault] if fault else set())
    check(failed == wanted, f"SquareConform on the stick fails {sorted(failed)}, not "
          f"{sorted(wanted)} (today's findings{' and the fault' if fault else ''})")
    for c in found.failures:
        check(c["id"] not in findings or findings[c["id"]] in c["seen"],
              f"{c['id']} (output {c['output']}) says {c['seen']!r}, not "
              f"{findings.get(c['id'])!r}")
    check(found.verdict == "does not conform" and
          any(line.startswith(f"SquareBoot: {args.arch} conformance does not conform (status ")
              and line.endswith("\\SquareFill\\results\\001\\conformance.json")
              for line in lines), f"SquareBoot's conformance line: {lines}")
    print(f"conformance on the stick: {found.summary()}; fails {sorted(failed)}")


def boot(args: argparse.Namespace, work: str, key=None, spoilt: str | None = None,
         build: str | None = None, conform: bool = False):
    """Makes the stick, boots its copy behind the other disk (on the EDK2 build of that name, the
    one a stick boots; Debian 12's of the target without one); returns the boot, the results
    folder copied off the stick, and whether the other disk stayed the same. conform: the
    target's conformance run of CONFORM_BOOTS after the picture, proven."""
    image = os.path.join(work, "SquareFill.img")
    stick.build_stick(args.build, image, "current", 0, key,
                      **(conform_extras(args.arch, args.build) if conform else {}))
    if spoilt:
        spoil(image, args.arch, spoilt, os.path.join(args.build, args.arch, "SquareFill.efi"))
    decoy, pristine = os.path.join(work, "other.img"), os.path.join(work, "other.pristine")
    other_disk(decoy)
    shutil.copyfile(decoy, pristine)
    firmware = images.named(build, args.arch, stick=True) if build else None
    if firmware:
        print(f"{build}: {firmware.describe()}")
    booted = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    result = usbstick.boot_stick(args.arch, image, display=args.display, mode=MODE,
                                 secure=key is not None, before=[decoy], timeout=120,
                                 keep=args.out, watch=0 if spoilt else PAINTING,
                                 extra=SMBIOS if efiboot.machine(
                                     args.arch, efiboot.generation(args.arch)).smbios else (),
                                 firmware=firmware)
    print("\n".join(result.firmware_lines() + result.lines()))
    check(result.problem is None, str(result.problem))
    check(result.exit_code == 0, f"QEMU exited with {result.exit_code}, not 0 (a shutdown)")
    print(f"QEMU's start to the verdict: {result.verdict_seconds or 0:.1f} s; to its power-off: "
          f"{result.seconds:.1f} s")
    check(DECOY_LINE not in result.console, "the other disk's startup.nsh ran")
    check_order(result.console)
    check(read(decoy) == read(pristine), "the other disk changed")
    results, data = stick_results(args, image, work)
    check(data.get("results_written") == "renamed",
          f"results.json written {data.get('results_written')}, not renamed into place")
    row = firmware.build if firmware and firmware.build else None
    check_machine(args, data, booted, row.suite if row else efiboot.TARGETS[args.arch].fetched_from,
                  build)
    check(len(data["runs"]) == 1, f"{len(data['runs'])} runs, not 1")
    if conform:
        prove_conformance(args, result.lines(), results, data)
    else:
        check(data.get("conformance") is None, f"conformance unasked: {data.get('conformance')}")
    return result, results, data["runs"][0]


def prove_saved_exact(args, mode: str, result, lines, results, shown: str = "") -> list[str]:
    """SquareBoot's lines for one exact run in mode; its saved screen the expected picture and
    one of QEMU's screens (shown: when they were taken); make verify agrees. Returns how the
    screens matched."""
    width, height = (int(n) for n in mode.split("x"))
    wanted = [f"SquareBoot: start {args.arch}, results \\SquareFill\\results\\001",
              f"SquareBoot: {args.arch}-{mode} exact status 0x0",
              f"SquareBoot: done {args.arch}, 1 run, 1 exact"]
    check(all(line in lines for line in wanted), f"SquareBoot's lines: {lines}")
    saved = screencheck.read_screen(os.path.join(results, "001", f"{args.arch}-{mode}.bmp"))
    verdict = screencheck.judge(saved)
    check(verdict.exact and saved == efiboot.Screen(picture.picture(width, height)),
          f"the saved screen: {verdict.text()}")
    matches = [m for m in (as_saved(screen, saved) for screen in result.screens) if m]
    if not matches:
        for n, screen in enumerate(result.screens):
            screen.write_png(os.path.join(args.out, f"qemu-{n}.png"))
        saved.write_png(os.path.join(args.out, "saved.png"))
        raise Failure(f"none of the {len(result.screens)} screens QEMU showed{shown} is the saved "
                      f"one; they are in {args.out}"
                      + (f"; screendumps failed: {result.screen_errors}" if result.screen_errors
                         else ""))
    status = verify.verify_results(results, "the stick", os.path.join(args.out, "verify"))
    check(status == verify.EXACT, f"make verify's check of the results: status {status}")
    return matches


def prove_exact(args, result, results, run) -> None:
    check_pauses(result, run)
    name = f"{args.arch}-{MODE}.bmp"
    expected = {"target": args.arch, "mode": MODE, "verdict": "exact", "status": "0x0",
                "screen": name, "screen_written": "renamed", "wrong_pixels": 0,
                "first_wrong": None}
    check(all(run.get(k) == v for k, v in expected.items()), f"the run: {run}, not {expected}")
    check(run.get("format") == efiboot.expected_format(args.display, MODE),
          f"pixel format {run.get('format')}")
    matches = prove_saved_exact(args, MODE, result, result.lines(), results,
                                " from just before SquareFill's end to the power-off")
    best = "all over" if "all over" in matches else matches[0]
    print(f"the saved {name} is the expected picture and QEMU's screen ({best}); "
          "make verify agrees")


# SquareBoot's clock is a count of 0.1 s timer events: a QEMU starved of its core loses them (a
# hold does, and so does a loaded machine: 3.5 s for a 5 s run at a load of 38 on 15 cores), so
# its seconds are judged when QEMU had most of a core, and then allowing a few lost.
FED = 0.9
TICKS_LOST = 0.2


def check_pauses(result, run) -> None:
    """The target's one paused launch whose duration is judged: the boot is not held (a held
    QEMU sees each pause end only when it runs again). From SquareBoot's start line to its run's
    line lasted at least the 5 s of pauses; the seconds SquareBoot wrote (SquareFill's load and
    run alone) are no more than the host saw and, where QEMU had its core, the pauses too."""
    check(not result.held, "the stick boot was held: neither its run's duration nor SquareBoot's "
          "seconds would say anything of the pauses")
    check(result.first_run is not None, "no span from SquareBoot's start line to its run's line")
    shortest, longest = result.first_run
    seconds, cores = run.get("seconds"), result.first_run_cores
    pauses = efiboot.PAUSES_SECONDS
    check(longest >= pauses, f"the run lasted {shortest:.2f} to {longest:.2f} s from SquareBoot's "
          "start line to its line, under the 5 s of pauses")
    check(isinstance(seconds, (int, float)) and 0 < seconds <= longest + 0.1,
          f"SquareBoot wrote seconds {seconds} for the run, more than the {longest:.2f} s seen")
    fed = cores is not None and cores >= FED
    check(not fed or seconds >= pauses - TICKS_LOST,
          f"SquareBoot wrote seconds {seconds} for the run, under the 5 s of pauses, with QEMU "
          f"on {cores:.2f} of a core")
    print(f"the run lasted {shortest:.2f} to {longest:.2f} s from SquareBoot's start line to its "
          f"line, QEMU on {cores or 0:.2f} of a core; SquareBoot wrote {seconds} s" +
          ("" if fed else ", not judged: QEMU was starved"))


def case_plain(args, build: str | None = None) -> None:
    with tempfile.TemporaryDirectory(prefix="squarefill-e2e-stick-") as work:
        prove_exact(args, *boot(args, work, build=build))


def test_key(arch: str):
    key = efiboot.TARGETS[arch].secure.test_key
    return key.key, key.cert, key.password.encode()


def case_secure_accepted(args) -> None:
    with tempfile.TemporaryDirectory(prefix="squarefill-e2e-stick-") as work:
        prove_exact(args, *boot(args, work, test_key(args.arch),
                                conform=args.arch in CONFORM_BOOTS))


def case_secure_refused(args) -> None:
    how = SPOILT[args.arch]
    with tempfile.TemporaryDirectory(prefix="squarefill-e2e-stick-") as work:
        result, results, run = boot(args, work, test_key(args.arch), spoilt=how)
        saved = os.listdir(os.path.join(results, "001"))
    statuses = {status_text(args.arch, code): name for name, code in REFUSALS.items()}
    check(run.get("verdict") == "refused" and run.get("status") in statuses and
          run.get("screen") is None, f"SquareFill.efi {how}: the run {run}")
    line = f"SquareBoot: {args.arch}-{MODE} refused status {run['status']}"
    check(line in result.lines(), f"no line {line!r}: {result.lines()}")
    check(saved == ["results.json"], f"files of the refused boot: {saved}")
    # SquareFill's pauses alone last 5 s: a refused run that takes less painted nothing; and no
    # screen QEMU showed (where the refusal lasted long enough to take one) has a square.
    check(isinstance(run.get("seconds"), (int, float)) and run["seconds"] < 1,
          f"the refused run lasted {run.get('seconds')} s")
    width, height = WIDTH, HEIGHT
    for screen in result.screens:
        painted = squares_painted(screen, width, height)
        check(not painted, f"squares {painted[:5]} painted although SquareFill was refused")
    print(f"SquareFill.efi {how}: refused with {run['status']} ({statuses[run['status']]}) in "
          f"{run['seconds']} s; no square on the {len(result.screens)} screens taken")


# One U-Boot boot a target, on the build that shows the most there: with a graphics output on
# ia32 (Debian 12's VESA, which puts nothing of its own on the screen), arm (Debian 13's: arm's
# images load and run) and riscv64 (Debian 13's S-mode build on bochs-display), exact pictures;
# Debian 12's without one on x64 and aa64 (the no-graphics line and an error run; x64's build
# cannot power off, aa64's can).
UBOOT_BUILDS = {"ia32": "u-boot", "x64": "u-boot", "aa64": "u-boot", "arm": "u-boot-2025",
                "riscv64": "u-boot-2025"}
# U-Boot's conformance checks, folded into its stick boot on ia32 (2023.01; the 2025.01 builds and
# the Pi fail the same one): VideoToVideo onto an overlapping rectangle below and right of its
# source is wrong, as a copy that reads rows it has already overwritten would be.
UBOOT_FINDINGS = {"ia32": {"blt.video-to-video.overlap-down"}}

# SquareBoot's lines that no run on U-Boot may print: a false clean-up error, or a file not saved.
UBOOT_FAULTS = ("not removed", "not written", "not saved")


# The one U-Boot boot whose autoboot countdown is left to run out, which proves that a stick boot
# needs no typing; every other boot ends the countdown with a key (boot/autoboot.py).
UBOOT_UNTOUCHED = "x64"


def check_countdown(result, untouched: bool = False) -> None:
    """The countdown ran out where it was to be left alone, and else was ended with a key (or,
    on a starved machine, first seen once it had run out)."""
    wanted = (autoboot.UNTOUCHED,) if untouched else (autoboot.KEYED, autoboot.LATE)
    check(result.countdown in wanted, f"U-Boot's countdown: {result.countdown}, not "
          f"{' or '.join(wanted)}")
    print(f"U-Boot's countdown: {result.countdown}")


# Boots of a U-Boot case at most: U-Boot warns over the picture when its guest is starved of the
# processor (two cores, four boots and a build), which a loaded machine makes likely twice running.
UBOOT_BOOTS = 3


def case_uboot(args) -> None:
    """A boot whose picture the firmware spoilt with a line of its own proves nothing either way:
    it is booted again, and the case fails when every one of UBOOT_BOOTS boots was spoilt."""
    firmware = images.named(UBOOT_BUILDS[args.arch], args.arch)
    assert firmware is not None and firmware.build is not None
    for attempt in range(1, UBOOT_BOOTS + 1):
        spoilt = boot_uboot(args, firmware)
        if spoilt is None:
            return
        check(attempt < UBOOT_BOOTS, f"the firmware printed {spoilt!r} over the picture in "
              f"each of {UBOOT_BOOTS} boots: the picture is not proven")
        print(f"the firmware printed {spoilt!r} over the picture mid-run: that boot proves "
              "nothing; booting again")


def uboot_watch(build) -> float:
    """When, after SquareBoot's start line, the picture may be complete: once the 5 s of pauses
    can have passed on the build's clock."""
    return 1.0 if build.fast_clock else 4.5


# From then on a screen every UBOOT_PACE s until the picture's square UBOOT_NEAR shows (the last
# 30 squares take 0.6 s of pauses on a clock 2.5 times fast), then as fast as they come.
UBOOT_PACE, UBOOT_NEAR = 0.25, 70


def shows_square(width: int, height: int, square: int):
    """Whether a screen shows the picture's square (in the firmware's colours): 9 in 10 of its
    pixels that no later square covers, a line of text aside."""
    owner = picture.owners(width, height)
    square = max(i for i in range(square + 1) if (owner == i).any())
    mask = owner == square
    colour = numpy.array(picture.squares(width, height)[square][2], numpy.uint8)
    return lambda screen: (screen.pixels[mask] == colour).all(axis=1).mean() >= 0.9


def boot_uboot(args, firmware) -> str | None:
    """One boot of the case; the firmware's own line where it spoilt the picture, else None
    once every check has held."""
    build = firmware.build
    display = build.default_display
    with tempfile.TemporaryDirectory(prefix="squarefill-e2e-stick-") as work:
        image = os.path.join(work, "SquareFill.img")
        stick.build_stick(args.build, image, "current", 0, None,
                          conform=args.arch in UBOOT_FINDINGS)
        # The whole picture shows from the last square to the summary, a few tenths of a second
        # once SquareBoot has judged and saved it: screens as fast as they come, from the end of
        # the pauses on. Not before: each screen holds QEMU's lock, and U-Boot's video refresh,
        # kept waiting, overran and printed its warning over the picture on a loaded machine.
        untouched = args.arch == UBOOT_UNTOUCHED
        mode = build.displays.get(display or "")
        near = mode and shows_square(*(int(side) for side in mode.split("x")), UBOOT_NEAR)
        result = usbstick.boot_stick(args.arch, image, timeout=120, keep=args.out,
                                     firmware=firmware,
                                     watch=uboot_watch(build) if display else None,
                                     key=not untouched, pace=UBOOT_PACE if near else 0.0,
                                     paced_until=near or None)
        print("\n".join(result.firmware_lines() + result.lines()))
        check(result.problem is None, str(result.problem))
        check_countdown(result, untouched)
        if build.can_shut_down:
            check(result.exit_code == 0 and not result.ended,
                  f"QEMU exited with {result.exit_code}, not 0 (a shutdown)")
        else:
            check(result.ended, "the boot did not end QEMU after SquareBoot's last line")
        lines = result.lines()
        faults = [line for line in lines if any(fault in line for fault in UBOOT_FAULTS)]
        check(not faults, f"SquareBoot's faults on U-Boot: {faults}")
        results, data = stick_results(args, image, work)
        check(data.get("machine", {}).get("firmware", {}).get("vendor") == "Das U-Boot",
              f"the firmware in results.json: {data.get('machine', {}).get('firmware')}")
        check(len(data["runs"]) == 1, f"{len(data['runs'])} runs, not 1")
        # U-Boot's file protocol cannot rename: each file is written in place.
        check(data.get("results_written") == "direct",
              f"results.json written {data.get('results_written')}, not direct")
        check(usbstick.RUN_OVER.search(result.console), "no last line before the shutdown")
        if args.arch in UBOOT_FINDINGS:
            found = conformance.read(os.path.join(results, "001"), "001", data)
            failed = found and {c["id"] for c in found.failures}
            check(found is not None and found.problem is None and
                  failed == UBOOT_FINDINGS[args.arch],
                  f"SquareConform on U-Boot: {found and found.summary()}, "
                  f"{found and found.problem}; fails {failed}, today's findings "
                  f"{UBOOT_FINDINGS[args.arch]}")
            print(f"conformance on U-Boot: {found.summary()}")
        run = data["runs"][0]
        if display is None:
            prove_no_graphics(args, lines, results, run)
        else:
            unasked = result.unasked_line()
            if unasked and run.get("verdict") == "wrong":
                return unasked
            prove_uboot_exact(args, build.displays[display], result, lines, results, run)
    print(f"QEMU's start to the verdict: {result.verdict_seconds:.1f} s; to the "
          f"{'power-off' if not result.ended else 'end'}: {result.seconds:.1f} s")
    return None


def prove_no_graphics(args, lines, results, run) -> None:
    expected = {"target": args.arch, "mode": "none", "verdict": "error", "screen": None,
                "message": "no graphics output"}
    check(all(run.get(k) == v for k, v in expected.items()), f"the run: {run}, not {expected}")
    wanted = [f"SquareBoot: start {args.arch}, results \\SquareFill\\results\\001",
              f"SquareBoot: {args.arch}-none error no graphics output",
              f"SquareBoot: done {args.arch}, 1 run, 0 exact"]
    check(all(line in lines for line in wanted), f"SquareBoot's lines: {lines}")
    check(os.listdir(os.path.join(results, "001")) == ["results.json"],
          f"files of a boot without graphics: {os.listdir(os.path.join(results, '001'))}")
    status = verify.verify_results(results, "the stick", os.path.join(args.out, "verify"))
    check(status == verify.NOT_EXACT, f"make verify's check of the error run: status {status}")


def prove_uboot_exact(args, mode: str, result, lines, results, run) -> None:
    name = f"{args.arch}-{mode}.bmp"
    expected = {"target": args.arch, "mode": mode, "verdict": "exact", "status": "0x0",
                "screen": name, "wrong_pixels": 0, "first_wrong": None, "format": "BGRX",
                "screen_written": "direct"}
    check(all(run.get(k) == v for k, v in expected.items()), f"the run: {run}, not {expected}")
    matches = prove_saved_exact(args, mode, result, lines, results)
    print(f"the saved {name} is the expected picture and QEMU's screen ({matches[0]}); "
          "make verify agrees")


# A board's own firmware, a build row of its family (U-Boot's rpi3), booting the stick as the
# board's storage: one boot each, on the target whose images it runs.
BOARD_BUILDS = {"aa64": "rpi3"}
BOARD_NEAR = 80
# The format U-Boot's graphics output reports, on every build here.
UBOOT_FORMAT = "BGRX"


def case_board(args, name: str) -> None:
    # Not held (throttle.py): held, the emulated board's painting took 35 s rather than 13 s of
    # the wall clock and saved 1 s of processor time. A screen every 0.5 s at most (pace) saves
    # 1.8 s of it (12.5 s in all, not 14.3), but once missed the whole picture (make test on 15
    # cores): as fast as they come from the picture's square BOARD_NEAR on (its last 20
    # squares, 1 s of pauses on the board's clock).
    firmware = images.named(name, args.arch, stick=True)
    assert firmware is not None and firmware.build is not None
    build = firmware.build
    mode = build.displays[build.default_display]
    print(f"{name}: {firmware.describe()}")
    with tempfile.TemporaryDirectory(prefix="squarefill-e2e-board-") as work:
        image = os.path.join(work, "SquareFill.img")
        stick.build_stick(args.build, image, "current", 0, None)
        width, height = (int(side) for side in mode.split("x"))
        result = usbstick.boot_stick(args.arch, image, timeout=120, keep=args.out,
                                     firmware=firmware, watch=PAINTING, pace=0.5,
                                     paced_until=shows_square(width, height, BOARD_NEAR))
        print("\n".join(result.firmware_lines() + result.lines()))
        check(result.problem is None, str(result.problem))
        check_countdown(result)
        check(build.can_shut_down or (result.ended and result.exit_code is None),
              "the boot did not end QEMU after SquareBoot's last line (this firmware cannot "
              f"power off; QEMU exited with {result.exit_code})")
        results, data = stick_results(args, image, work)
        check(len(data["runs"]) == 1, f"{len(data['runs'])} runs, not 1")
        [run] = data["runs"]
        expected = {"target": args.arch, "mode": mode, "format": UBOOT_FORMAT,
                    "verdict": "exact", "status": "0x0", "screen": f"{args.arch}-{mode}.bmp",
                    "screen_written": "direct", "wrong_pixels": 0}
        check(all(run.get(k) == v for k, v in expected.items()), f"the run: {run}, not {expected}")
        check(data.get("results_written") == "direct",
              f"results.json written {data.get('results_written')!r}, not in place")
        lines = result.lines()
        check(lines[-1:] == ["SquareBoot: run over; the machine may be switched off now"] and
              f"SquareBoot: {args.arch}-{mode} exact status 0x0" in lines,
              f"SquareBoot's lines: {lines}")
        saved = screencheck.read_screen(os.path.join(results, "001", run["screen"]))
        check(screencheck.judge(saved).exact and
              saved == efiboot.Screen(picture.picture(width, height)), "the saved screen")
        # The boot gives the screens in the firmware's colours; swapped again, as QEMU showed them.
        as_shown = [usbstick.as_meant(screen, build) for screen in result.screens]
        matches = [m for m in (as_saved(screen, saved) for screen in result.screens) if m]
        raw = [m for m in (as_saved(screen, saved) for screen in as_shown) if m]
        if not matches:
            for n, screen in enumerate(result.screens):
                screen.write_png(os.path.join(args.out, f"qemu-{n}.png"))
            raise Failure(f"none of the {len(result.screens)} screens QEMU showed is the saved "
                          "one" + (" with red and blue swapped back" if build.shown_swapped
                                   else "") + f"; they are in {args.out}")
        check(not raw or not build.shown_swapped,
              "QEMU's screen, as it is, is the saved one: the swap is gone (the firmware's format "
              "or QEMU's pixel order changed): see firmware/uboot.py")
        status = verify.verify_results(results, "the stick", os.path.join(args.out, "verify"))
        check(status == verify.EXACT, f"make verify's check of the results: status {status}")
        print(f"the saved {run['screen']} is the expected picture and QEMU's screen with red and "
              f"blue swapped back ({matches[0]}), and not without; make verify agrees")
    print(f"QEMU's start to the verdict: {result.verdict_seconds or 0:.1f} s; to SquareBoot's "
          f"last line, where QEMU was ended: {result.seconds:.1f} s")


# The plain firmware's boot only where no enforcing firmware is: elsewhere the accepted boot,
# behind the same other disk, proves all that a plain boot would, with Secure Boot on (the same
# firmware code on IA32 and AArch64; X64's enforcing build adds SMM), and the suite keeps within
# its 2-core budget.
PLAIN_PROVEN_UNDER_SECURE_BOOT = ("ia32", "x64", "aa64")
# The plain boot's firmware build by name where it is not Debian 12's: 32-bit ARM's stick boots
# Debian 13's EDK2 (Debian 12's is proven on the stick by the other targets).
PLAIN_BUILD = {"arm": "edk2-2025"}


def cases_of(arch: str) -> dict:
    cases = {}
    if arch not in PLAIN_PROVEN_UNDER_SECURE_BOOT:
        build = PLAIN_BUILD.get(arch)
        cases["plain" + (f"-{build}" if build else "")] = (
            lambda args, b=build: case_plain(args, b), 12)
    if arch in BOARD_BUILDS:
        cases[BOARD_BUILDS[arch]] = (lambda args, n=BOARD_BUILDS[arch]: case_board(args, n), 10)
    if efiboot.TARGETS[arch].secure is not None:
        cases["secure-accepted"] = (case_secure_accepted, 12)
        cases["secure-refused"] = (case_secure_refused, 8)
    if arch in UBOOT_BUILDS:
        graphics = named_build(UBOOT_BUILDS[arch], arch).displays
        cases["u-boot"] = (case_uboot, 7 if graphics else 3)
    return cases


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default=efiboot.DEFAULT_TARGET, choices=sorted(efiboot.TARGETS))
    parser.add_argument("--build", help="make image's folder: every target's images")
    parser.add_argument("--out")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    cases = cases_of(args.arch)
    if args.list:
        print("\n".join(f"{name} {cost}" for name, (_, cost) in cases.items()))
        return 0
    if args.case not in cases or not args.build or not args.out:
        parser.error(f"give --build, --out and one of: {', '.join(cases)}")
    args.display = efiboot.TARGETS[args.arch].default_display
    args.out = os.path.join(args.out, args.arch, "stick-" + args.case)
    os.makedirs(args.out, exist_ok=True)
    try:
        stick.inputs(args.build)
    except stick.Problem as error:
        print(f"FAIL: {error}")
        return 1
    return run_case(f"{args.arch} stick {args.case}", cases[args.case][0], args,
                    (efiboot.BootError, stick.Problem, stickimage.StickError,
                     screencheck.ScreenError, KeyError, ValueError, FetchError))


if __name__ == "__main__":
    sys.exit(main())

"""Boots Debian's OVMF firmware under QEMU into its UEFI Shell and drives it.

Each Boot runs in a temporary folder of its own: a FAT folder for the shell (with startup.nsh),
a copy of the firmware's variable store, the serial log and the QMP socket. Nothing outlives it.
"""

import glob
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import zlib

FIRMWARE = {
    "ia32": {
        "qemu": "qemu-system-i386",
        "code": "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
        "vars": "/usr/share/OVMF/OVMF32_VARS_4M.fd",
        "machine": ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"],
        "package": "ovmf-ia32",
        "loader": "BOOTIA32.EFI",
    },
    "x64": {
        "qemu": "qemu-system-x86_64",
        "code": "/usr/share/OVMF/OVMF_CODE_4M.fd",
        "vars": "/usr/share/OVMF/OVMF_VARS_4M.fd",
        "machine": ["-machine", "q35"],
        "package": "ovmf",
        "loader": "BOOTX64.EFI",
    },
}

COUNTDOWN = "Press ESC in"
ANSI_ESCAPE = re.compile(r"\x1b(\[[0-9;?=]*[A-Za-z]|[()][0-9A-Za-z])")


class BootError(Exception):
    """The firmware could not be booted or did not get where it was asked to."""


def missing_packages(arch):
    fw = FIRMWARE[arch]
    missing = []
    if shutil.which(fw["qemu"]) is None:
        missing.append("qemu-system-x86")
    if not (os.path.exists(fw["code"]) and os.path.exists(fw["vars"])):
        missing.append(fw["package"])
    return missing


def has_window_display():
    """Whether QEMU can open a window: Debian ships its gtk display in qemu-system-gui."""
    return bool(glob.glob("/usr/lib/*/qemu/ui-gtk.so"))


def parse_mode(mode):
    match = re.fullmatch(r"(\d+)x(\d+)", mode or "")
    if not match:
        raise ValueError(f"MODE must look like 800x600, not {mode!r}")
    return int(match.group(1)), int(match.group(2))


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


class Boot:
    """One firmware boot. Use as a context manager; files() lands in the FAT folder."""

    def __init__(self, arch="ia32", mode=None, gop=True, window=False, files=None, keep=None):
        if arch not in FIRMWARE:
            raise ValueError(f"ARCH must be one of {', '.join(FIRMWARE)}, not {arch!r}")
        self.arch, self.mode, self.gop, self.window = arch, mode, gop, window
        self.files = files or {}
        self.keep = keep
        self.dir = None
        self.process = None
        self.qmp = None

    # -- life cycle --------------------------------------------------------------------------
    def __enter__(self):
        missing = missing_packages(self.arch)
        if missing:
            raise BootError("missing: " + " ".join(missing) +
                            " (install with: apt-get install " + " ".join(missing) + ")")
        fw = FIRMWARE[self.arch]
        self.dir = tempfile.mkdtemp(prefix="squarefill-")
        self.esp = os.path.join(self.dir, "esp")
        os.makedirs(self.esp)
        for name, content in self.files.items():
            path = os.path.join(self.esp, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if isinstance(content, str) and os.path.exists(content):
                shutil.copyfile(content, path)
            else:
                with open(path, "wb") as f:
                    f.write(content if isinstance(content, bytes) else content.encode())
        self.vars = os.path.join(self.dir, "vars.fd")
        shutil.copyfile(fw["vars"], self.vars)
        self.serial_path = os.path.join(self.dir, "serial.log")
        self.qmp_path = os.path.join(self.dir, "qmp.sock")

        command = [fw["qemu"], *fw["machine"], "-m", "256",
                   "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={fw['code']}",
                   "-drive", f"if=pflash,format=raw,unit=1,file={self.vars}",
                   "-drive", f"file=fat:rw:{self.esp},format=raw",
                   "-net", "none", "-serial", f"file:{self.serial_path}",
                   "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
                   "-display", "gtk" if self.window else "none", "-vga", "none"]
        # TCG everywhere: KVM here offers no System Management Mode, which the IA32 build needs.
        command += ["-accel", "tcg"]
        if self.gop:
            command += ["-device", "VGA" + (",xres=%d,yres=%d" % parse_mode(self.mode)
                                            if self.mode else "")]
        self.log = open(os.path.join(self.dir, "qemu.log"), "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self._connect_qmp()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        if self.process and self.process.poll() is None:
            try:
                self.command("quit")
            except (OSError, BootError):
                pass
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.qmp:
            self.qmp.close()
            self.qmp = None
        if getattr(self, "log", None):
            self.log.close()
        if self.dir:
            if self.keep:
                os.makedirs(self.keep, exist_ok=True)
                for name in ("serial.log", "qemu.log"):
                    src = os.path.join(self.dir, name)
                    if os.path.exists(src):
                        shutil.copyfile(src, os.path.join(self.keep, name))
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    # -- QMP -----------------------------------------------------------------------------------
    def _connect_qmp(self):
        deadline = time.monotonic() + 10
        while True:
            if self.process.poll() is not None:
                raise BootError("QEMU exited at once: " + self._qemu_log_tail())
            try:
                self.qmp = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.qmp.connect(self.qmp_path)
                break
            except OSError:
                self.qmp.close()
                self.qmp = None
                if time.monotonic() > deadline:
                    raise BootError("no QMP socket from QEMU")
                time.sleep(0.05)
        self.qmp_file = self.qmp.makefile("rwb")
        self._qmp_read()  # greeting
        self.command("qmp_capabilities")

    def _qmp_read(self):
        while True:
            line = self.qmp_file.readline()
            if not line:
                raise BootError("QEMU closed its QMP socket")
            message = json.loads(line)
            if "event" not in message:
                return message

    def command(self, name, **arguments):
        request = {"execute": name}
        if arguments:
            request["arguments"] = arguments
        self.qmp_file.write(json.dumps(request).encode() + b"\n")
        self.qmp_file.flush()
        reply = self._qmp_read()
        if "error" in reply:
            raise BootError(f"QMP {name}: {reply['error'].get('desc')}")
        return reply.get("return")

    def send_key(self, key):
        self.command("human-monitor-command", **{"command-line": f"sendkey {key}"})

    def screendump(self, png=None):
        path = os.path.join(self.dir, "screen.ppm")
        self.command("screendump", filename=path)
        screen = Screen.read_ppm(path)
        if png:
            screen.write_png(png)
        return screen

    # -- serial console ------------------------------------------------------------------------
    def serial(self):
        try:
            with open(self.serial_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def console(self):
        """The serial log as plain text: without the terminal's escape sequences."""
        return ANSI_ESCAPE.sub("", self.serial())

    def serial_tail(self, lines=25):
        return "\n".join(self.console().replace("\r", "").splitlines()[-lines:])

    def _qemu_log_tail(self):
        try:
            with open(os.path.join(self.dir, "qemu.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")[-2000:]
        except OSError:
            return ""

    def wait_for(self, pattern, timeout, after=0, raw=False):
        """Waits until the plain console text (or with raw, the serial log as it is) matches
        pattern past offset after; returns the match and the time it was first seen."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            match = regex.search(self.serial() if raw else self.console(), after)
            if match:
                return match, time.monotonic()
            if self.process.poll() is not None:
                raise BootError(f"QEMU exited while waiting for {pattern!r}\n" + self.serial_tail())
            if time.monotonic() > deadline:
                raise BootError(f"timed out after {timeout:.0f} s waiting for {pattern!r}; "
                                "serial log ends:\n" + self.serial_tail())
            time.sleep(0.01)

    def skip_countdown(self, timeout=120):
        """Waits for the shell's startup.nsh countdown and ends it with a key press."""
        match, _ = self.wait_for(COUNTDOWN, timeout)
        self.send_key("ret")
        return match.end()


STATUS_MARK = "SF-STATUS"
BEGIN_MARK = "SF-BEGIN"
END_MARK = "SF-END"
HOLD_SECONDS = 3
PAUSES_SECONDS = 100 * 0.05  # what one launch of SquareFill waits in Stall


def capture_script(image="SquareFill.efi", arguments=""):
    """A startup.nsh that clears the screen, runs the image once, keeps its status and then stays
    silent for a while, so that the final screen can be captured before the shell writes on it."""
    command = f"{image} {arguments}".strip()
    return "\r\n".join(["@echo -off", "fs0:", "cls", command, "set SFSTATUS %lasterror%",
                         f"stall {HOLD_SECONDS * 1000000}", f"echo {STATUS_MARK} %SFSTATUS%", ""])


def timing_script(launches=1, image="SquareFill.efi"):
    """A startup.nsh that brackets each launch with a line before and a line after it."""
    lines = ["@echo -off", "fs0:"]
    for n in range(launches):
        lines += [f"echo {BEGIN_MARK} {n}", image, f"echo {END_MARK} {n} %lasterror%"]
    return "\r\n".join(lines + [""])


def timed_launches(boot, count, timeout=120):
    """Follows timing_script's launches on the serial console: per launch, the seconds from the
    shell's line before it to the line after it, the status and what the application printed."""
    results = []
    at = boot.skip_countdown()
    for n in range(count):
        begin, began = boot.wait_for(rf"{BEGIN_MARK} {n}\r\n", timeout, at)
        end, ended = boot.wait_for(rf"{END_MARK} {n} (\S+)\r\n", timeout, begin.end())
        results.append((ended - began, end.group(1), boot.console()[begin.end():end.start()]))
        at = end.end()
    return results


class Capture:
    """What one captured launch showed: the status the shell saw, the settled final screen and
    the screens taken while the application ran, with their times since the screen was cleared."""

    def __init__(self, status, final, during):
        self.status, self.final, self.during = status, final, during


def capture_launch(boot, timeout=120, poll=0.25, settle=1.0, least_seconds=PAUSES_SECONDS):
    """Runs capture_script's launch: waits for the shell to clear the screen, then captures
    screens until one has stayed unchanged for settle seconds, least_seconds after the clear.
    A running application paints every 50 ms, so a screen that stays put means it has returned."""
    boot.skip_countdown()
    after = boot.serial().find(COUNTDOWN)
    _, cleared = boot.wait_for(r"\x1b\[2J", timeout, after=after, raw=True)
    deadline = cleared + timeout
    during, previous, since = [], None, None
    while True:
        time.sleep(poll)
        now = time.monotonic()
        screen = boot.screendump()
        if STATUS_MARK in boot.console():
            raise BootError("the shell wrote again before the screen settled; serial log ends:\n"
                            + boot.serial_tail())
        if previous is not None and screen.rgb == previous.rgb:
            if now - since >= settle and now - cleared >= least_seconds:
                break
        else:
            since = now
            during.append((now - cleared, screen))
        if now > deadline:
            raise BootError("the screen did not settle; serial log ends:\n" + boot.serial_tail())
        previous = screen
    match, _ = boot.wait_for(STATUS_MARK + r" (\S+)", HOLD_SECONDS + 30)
    return Capture(match.group(1), screen, during)

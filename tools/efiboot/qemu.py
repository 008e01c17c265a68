"""One firmware boot under QEMU: its own temporary folder with a FAT folder for the shell (with
startup.nsh), a copy of the firmware's variable store, the serial port (a socket for keys, a log
of all it carried) and the QMP socket. Nothing outlives it but what keep= asks for.

Where the target row knows its built-in shell, the copy of the store gets boot options first, so
that the boot manager starts the shell with no countdown (-delay 0) and, before it, optionally an
image of the disk straight from the boot manager, without a shell.
"""

import fcntl
import glob
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

from . import bootoptions
from .errors import BootError
from .screen import Screen
from .targets import DISPLAYS, TARGETS
from .varstore import VarStore

COUNTDOWN = "Press ESC in"
SHELL_BANNER = "UEFI Interactive Shell"
NO_SHELL_OPTION, SHELL_OPTION = 0x0100, 0x0101
NO_SHELL_FAILED = r"BdsDxe: failed to start Boot%04X [^\r\n]*: ([0-9A-F]+)\r\n" % NO_SHELL_OPTION
ANSI_ESCAPE = re.compile(r"\x1b(\[[0-9;?=]*[A-Za-z]|[()][0-9A-Za-z])")


def plain(text):
    """Console text without the terminal's escape sequences."""
    return ANSI_ESCAPE.sub("", text)


def missing_packages(arch):
    target = TARGETS[arch]
    missing = []
    if shutil.which(target["qemu"]) is None:
        missing.append(target["qemu_package"])
    if not (os.path.exists(target["code"]) and os.path.exists(target["vars"])):
        missing.append(target["package"])
    return missing


def has_window_display():
    """Whether QEMU can open a window: Debian ships its gtk display in qemu-system-gui."""
    return bool(glob.glob("/usr/lib/*/qemu/ui-gtk.so"))


def parse_mode(mode):
    match = re.fullmatch(r"(\d+)x(\d+)", mode or "")
    if not match:
        raise ValueError(f"MODE must look like 800x600, not {mode!r}")
    return int(match.group(1)), int(match.group(2))


def display_arguments(display, mode):
    """QEMU's options for one display device (None: no display device, so no graphics output)."""
    if display is None:
        return []
    row = DISPLAYS[display]
    device = row["device"]
    if mode and row["xres"]:
        device += ",xres=%d,yres=%d" % parse_mode(mode)
    return ["-device", device]


def formatted_store(arch):
    """A template of the target's variable store that holds a store to write boot options into.
    Some firmware ships an erased template and formats it at its first boot (Debian's ARM builds
    do): there one boot with no disk formats a copy, kept for later boots under the temporary
    folder, per firmware build."""
    target = TARGETS[arch]
    with open(target["vars"], "rb") as f:
        try:
            VarStore.find(f.read())
            return target["vars"]
        except BootError:
            pass
    stamp = "-".join(f"{os.stat(target[k]).st_size}-{os.stat(target[k]).st_mtime_ns}"
                     for k in ("code", "vars"))
    cache = os.path.join(tempfile.gettempdir(), f"squarefill-stores-{os.getuid()}")
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, f"{arch}-{stamp}.fd")
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(path):
            with Boot(arch, gop=False, fast=False) as boot:
                boot.wait_for(SHELL_BANNER, 300)
                boot.stop()
                shutil.copyfile(boot.vars, path + ".new")
            VarStore.read(path + ".new")
            os.replace(path + ".new", path)
    return path


class Boot:
    """One firmware boot. Use as a context manager; files() lands in the FAT folder."""

    def __init__(self, arch="ia32", mode=None, gop=True, window=False, files=None, keep=None,
                 display=None, no_shell=None, fast=True):
        if arch not in TARGETS:
            raise ValueError(f"ARCH must be one of {', '.join(TARGETS)}, not {arch!r}")
        self.arch, self.mode, self.window = arch, mode, window
        self.target = TARGETS[arch]
        self.display = (display or self.target["default_display"]) if gop else None
        self.files = files or {}
        self.keep = keep
        # Without the shell's device path (a firmware of the user's), the countdown is pressed away.
        self.fast = fast and bool(self.target.get("shell"))
        if no_shell and not self.fast:
            raise ValueError("a start without a shell needs the target's shell path: fast boot")
        self.no_shell = no_shell
        self.dir = None
        self.process = None
        self.qmp = None
        self.looks = []

    # -- life cycle --------------------------------------------------------------------------
    def __enter__(self):
        missing = missing_packages(self.arch)
        if missing:
            raise BootError("missing: " + " ".join(missing) +
                            " (install with: apt-get install " + " ".join(missing) + ")")
        fw = self.target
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
        shutil.copyfile(formatted_store(self.arch) if self.fast else fw["vars"], self.vars)
        if self.fast:
            self._write_boot_options()
        self.serial_path = os.path.join(self.dir, "serial.log")
        self.serial_socket = os.path.join(self.dir, "serial.sock")
        self.qmp_path = os.path.join(self.dir, "qmp.sock")

        # The serial port's socket takes keys; its log keeps everything the port carried.
        serial = (f"socket,id=serial0,path={self.serial_socket},server=on,wait=off,"
                  f"logfile={self.serial_path}")
        command = [fw["qemu"], *fw["machine"], "-m", "256",
                   "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={fw['code']}",
                   "-drive", f"if=pflash,format=raw,unit=1,file={self.vars}",
                   "-drive", f"file=fat:rw:{self.esp},format=raw",
                   "-net", "none", "-chardev", serial, "-serial", "chardev:serial0",
                   "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
                   "-display", "gtk" if self.window else "none", "-vga", "none"]
        # TCG everywhere: KVM here offers no System Management Mode, which the IA32 build needs.
        command += ["-accel", "tcg"]
        command += display_arguments(self.display, self.mode)
        self.log = open(os.path.join(self.dir, "qemu.log"), "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self._connect_qmp()
        return self

    def _write_boot_options(self):
        options = []
        if self.no_shell:
            options.append((NO_SHELL_OPTION, "SquareFill without a shell",
                            bootoptions.file_path("\\" + self.no_shell.replace("/", "\\")), b""))
        options.append((SHELL_OPTION, "UEFI Shell, no countdown", bytes.fromhex(self.target["shell"]),
                        bootoptions.shell_arguments("-delay 0")))
        bootoptions.write_boot_options(self.vars, options)

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        self.stop()
        if self.dir:
            if self.keep:
                os.makedirs(self.keep, exist_ok=True)
                for name in ("serial.log", "qemu.log"):
                    src = os.path.join(self.dir, name)
                    if os.path.exists(src):
                        shutil.copyfile(src, os.path.join(self.keep, name))
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def stop(self):
        """Quits QEMU, which leaves the variable store written; the folder stays until close."""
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

    def press_return(self):
        """Presses Return on the console: a key of QEMU's keyboard, or, where the firmware reads
        no keyboard by default (ARM), a carriage return on the serial port."""
        if self.target["key"] == "qmp":
            self.send_key("ret")
        else:
            self.type_serial(b"\r")

    def type_serial(self, data):
        """Types on the serial port, which the firmware's console reads on every target."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as port:
            port.connect(self.serial_socket)
            port.sendall(data)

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
        return plain(self.serial())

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
            text = self.look()
            match = regex.search(text if raw else plain(text), after)
            if match:
                return match, time.monotonic()
            if self.process.poll() is not None:
                raise BootError(f"QEMU exited while waiting for {pattern!r}\n" + self.serial_tail())
            if time.monotonic() > deadline:
                raise BootError(f"timed out after {timeout:.0f} s waiting for {pattern!r}; "
                                "serial log ends:\n" + self.serial_tail())
            time.sleep(0.01)

    def look(self):
        """The serial log, noting when it was read and how long it was: per length seen, the end
        of the first read and the start of the last read that found it that long."""
        started = time.monotonic()
        data = self.serial()
        ended = time.monotonic()
        if self.looks and self.looks[-1][2] == len(data):
            self.looks[-1][1] = started
        else:
            self.looks.append([ended, started, len(data)])
        return data

    def arrival(self, end):
        """The times between which the serial log's first end characters were complete, from the
        looks taken while waiting on it: after the start of the last read that found it
        shorter, before the end of the first read that found it long enough."""
        after = max((last for _, last, length in self.looks if length < end), default=None)
        before = min((first for first, _, length in self.looks if length >= end), default=None)
        return after, before

    def skip_countdown(self, timeout=120):
        """Waits for the shell's startup.nsh countdown and ends it with a key press."""
        match, _ = self.wait_for(COUNTDOWN, timeout)
        self.press_return()
        return match.end()

    def start_script(self, timeout=120):
        """Lets the shell run startup.nsh: at once in a fast boot, else after a key ends the
        countdown."""
        if not self.fast:
            self.skip_countdown(timeout)

    def no_shell_status(self, timeout=120):
        """The status the boot manager reports for the no-shell image, which it starts first;
        None when the shell started with no failure reported before it."""
        match, _ = self.wait_for(NO_SHELL_FAILED + "|" + SHELL_BANNER, timeout)
        return match.group(1)



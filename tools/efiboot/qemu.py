"""One firmware boot under QEMU: its own temporary folder with a FAT folder for the shell (with
startup.nsh), a copy (or a snapshot) of the firmware's variable store, the serial port (a socket
for keys, a log of all it carried) and the QMP socket. Nothing outlives it but what keep= asks
for.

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
from .targets import DISPLAYS, START_MODE_VARIABLE, TARGETS
from .varstore import BOOTSERVICE_ACCESS, NON_VOLATILE, RUNTIME_ACCESS, VarStore

COUNTDOWN = "Press ESC in"
SHELL_BANNER = "UEFI Interactive Shell"
SHELL_PROMPT = "Shell> "
NOTHING_TO_BOOT = "No bootable option or device was found"
NO_SHELL_OPTION, SHELL_OPTION = 0x0100, 0x0101
NO_SHELL_FAILED = r"BdsDxe: failed to start Boot%04X [^\r\n]*: ([0-9A-F]+)\r\n" % NO_SHELL_OPTION
ANSI_ESCAPE = re.compile(r"\x1b(\[[0-9;?=]*[A-Za-z]|[()][0-9A-Za-z])")


def plain(text):
    """Console text without the terminal's escape sequences."""
    return ANSI_ESCAPE.sub("", text)


def missing_packages(arch, secure=False, own_firmware=False):
    target = TARGETS[arch]
    missing = []
    if shutil.which(target["qemu"]) is None:
        missing.append(target["qemu_package"])
    if secure:
        row = target["secure"]
        files = [row["code"], row["vars"], row["test_key"]["key"], row["test_key"]["cert"]]
        if not all(os.path.exists(f) for f in files):
            missing += row["packages"]
    elif not own_firmware and not (os.path.exists(target["code"]) and os.path.exists(target["vars"])):
        missing.append(target["package"])
    return missing


def secure_firmware(arch):
    """The row with the firmware that enforces Secure Boot: code, variable store template and
    machine options."""
    target = TARGETS[arch]
    if "secure" not in target:
        raise ValueError(f"no Secure Boot firmware for {arch}")
    return target["secure"]


def qemu_file(path):
    """A path as the value of QEMU's file= option: absolute, so that no prefix of it can name a
    block protocol ("nbd:", "fat:"), with each ',' doubled, as QEMU's option syntax escapes it."""
    path = os.path.abspath(path)
    if any(c in path for c in "\0\n\r"):
        raise ValueError(f"unusable path {path!r}")
    return path.replace(",", ",,")


def user_firmware(code, vars_path=None):
    """The firmware a user built or was given: its code image and, when it has one apart, the
    template of its variable store. Both are checked to be readable files."""
    for name, path in (("FIRMWARE", code), ("VARS", vars_path)):
        if path is not None and not os.path.isfile(path):
            raise ValueError(f"{name}={path}: no such file")
    return {"code": os.path.abspath(code), "vars": vars_path and os.path.abspath(vars_path)}


def has_window_display():
    """Whether QEMU can open a window: Debian ships its gtk display in qemu-system-gui."""
    return bool(glob.glob("/usr/lib/*/qemu/ui-gtk.so"))


def parse_mode(mode):
    match = re.fullmatch(r"(\d+)x(\d+)", mode or "")
    if not match:
        raise ValueError(f"MODE must look like 800x600, not {mode!r}")
    return int(match.group(1)), int(match.group(2))


def display_arguments(display, mode):
    """QEMU's options for one display device (None: no display device, so no graphics output).
    The mode goes into xres/yres where the device has them; else write_start_mode sets it."""
    if display is None:
        return []
    row = DISPLAYS[display]
    device = row["device"]
    if mode and row["xres"]:
        device += ",xres=%d,yres=%d" % parse_mode(mode)
    return ["-device", device]


# How a FAT folder is attached, the index-th from 0: a disk of x86's q35 (IDE on its AHCI
# ports), a virtio disk on ARM's virt machine.
DISKS = {
    "ide": lambda folder, index: ["-drive", f"file=fat:rw:{folder},format=raw"],
    "virtio-blk": lambda folder, index: [
        "-drive", f"if=none,id=esp{index},format=raw,file=fat:rw:{folder}",
        "-device", f"virtio-blk-device,drive=esp{index}"],
}


def usb_arguments(images):
    """Raw disk images as USB mass-storage devices on an XHCI controller of their own; the boot
    manager tries them in this order. Their ids are ours: q35 names its own drives."""
    if not images:
        return []
    arguments = ["-device", "qemu-xhci,id=sticks"]
    for number, image in enumerate(images):
        arguments += ["-drive", f"if=none,id=stick{number},format=raw,file={image}",
                      "-device", f"usb-storage,bus=sticks.0,drive=stick{number}"]
    return arguments


def write_folder(folder, files):
    for name, content in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(content, str) and os.path.exists(content):
            shutil.copyfile(content, path)
        else:
            with open(path, "wb") as f:
                f.write(content if isinstance(content, bytes) else content.encode())


def write_start_mode(path, mode):
    """Sets the firmware's start-mode variable in the variable store of the image at path."""
    width, height = parse_mode(mode)
    store = VarStore.read(path)
    name, guid = START_MODE_VARIABLE
    store.set(name, guid, NON_VOLATILE | BOOTSERVICE_ACCESS | RUNTIME_ACCESS,
              width.to_bytes(4, "little") + height.to_bytes(4, "little"))
    store.write(path)


MEMORY_TYPE_INFORMATION = ("MemoryTypeInformation", "4c19049f-4137-4dd3-9c10-8b97a83ffdfa")


def write_memory_bins(path, bins):
    """Gives the store at path the firmware's memory bins, unless it has some already."""
    store = VarStore.read(path)
    if store.get(*MEMORY_TYPE_INFORMATION) is not None:
        return
    data = b"".join(kind.to_bytes(4, "little") + pages.to_bytes(4, "little")
                    for kind, pages in bins)
    store.set(*MEMORY_TYPE_INFORMATION, NON_VOLATILE | BOOTSERVICE_ACCESS, data)
    store.write(path)


def mode_route(arch, display, mode):
    """How a mode reaches the display: "xres" (the device's own xres/yres), "variable" (the
    firmware's start-mode variable, where the target's firmware reads it) or "shell" (the
    test-only helper sets it there); None without a mode or a display."""
    if not (mode and display):
        return None
    if DISPLAYS[display]["xres"]:
        return "xres"
    return "variable" if TARGETS[arch].get("start_mode_variable", True) else "shell"


def check_display(arch, display, own_firmware=False):
    """A device the target's firmware does not drive is refused: the run would show nothing.
    With a firmware of the user's own, it may well drive it, so any known device goes."""
    if display not in DISPLAYS:
        raise ValueError(f"DISPLAY must be one of {', '.join(DISPLAYS)}, not {display!r}")
    drives = TARGETS[arch]["displays"]
    if display not in drives and not own_firmware:
        raise ValueError(f"DISPLAY={display}: the {arch} firmware gives no graphics output on "
                         f"{DISPLAYS[display]['device']}; it drives {', '.join(drives)}")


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
            with Boot(arch, gop=False, fast=False, copy_vars=True) as boot:
                boot.wait_for(SHELL_BANNER, 300)
                boot.stop()
                shutil.copyfile(boot.vars, path + ".new")
            VarStore.read(path + ".new")
            os.replace(path + ".new", path)
    return path


class Boot:
    """One firmware boot. Use as a context manager; files lands in the FAT folder, each of disks
    (more such dicts) in a FAT folder of its own, attached after it in that order. secure boots
    the target's firmware that enforces Secure Boot with the test key enrolled. With copy_vars the
    boot runs on its own copy of the variable store, at self.vars (the default comes from the
    target row). A fast boot (Debian's firmware, where the row knows its shell) starts the shell
    with no countdown; no_shell names an image of the FAT folder the boot manager starts first,
    without a shell. usb: raw disk images attached as USB mass-storage devices, in that order,
    before every other disk; with files None, there is no FAT folder at all."""

    def __init__(self, arch="ia32", mode=None, gop=True, window=False, files=None, keep=None,
                 display=None, firmware=None, secure=False, disks=(), copy_vars=None,
                 no_shell=None, fast=True, usb=()):
        if arch not in TARGETS:
            raise ValueError(f"ARCH must be one of {', '.join(TARGETS)}, not {arch!r}")
        self.arch, self.mode, self.window = arch, mode, window
        self.target = TARGETS[arch]
        self.secure, self.disks = secure, list(disks)
        self.own_firmware = firmware is not None
        if secure:
            self.firmware = secure_firmware(arch)
        else:
            self.firmware = firmware or {"code": self.target["code"], "vars": self.target["vars"]}
        self.display = (display or self.target["default_display"]) if gop else None
        if self.display:
            check_display(arch, self.display, own_firmware=firmware is not None)
        if mode:
            parse_mode(mode)
        self.folder = files is not None or not usb
        self.files = files or {}
        self.usb = [qemu_file(image) for image in usb]
        self.keep = keep
        self.copy_vars = self.target.get("copy_vars", True) if copy_vars is None else copy_vars
        # Without the shell's device path (a firmware of the user's), the countdown is pressed away.
        self.fast = (fast and bool(self.target.get("shell")) and not self.own_firmware
                     and not secure)
        if no_shell and not self.fast:
            raise ValueError("a start without a shell needs the target's shell path: fast boot")
        self.no_shell = no_shell
        self.dir = None
        self.process = None
        self.qmp = None
        self.looks = []
        self._serial = (0, "", "")  # the serial log's size, text and plain text when last read

    # -- life cycle --------------------------------------------------------------------------
    def __enter__(self):
        try:
            return self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        missing = missing_packages(self.arch, self.secure, self.own_firmware)
        if missing:
            raise BootError("missing: " + " ".join(missing) +
                            " (install with: apt-get install " + " ".join(missing) + ")")
        fw = self.firmware
        self.dir = tempfile.mkdtemp(prefix="squarefill-")
        self.esp = os.path.join(self.dir, "esp")
        os.makedirs(self.esp)
        write_folder(self.esp, self.files)
        folders = [self.esp] if self.folder else []
        for number, files in enumerate(self.disks, 1):
            folders.append(os.path.join(self.dir, f"disk{number}"))
            os.makedirs(folders[-1])
            write_folder(folders[-1], files)
        start_mode = mode_route(self.arch, self.display, self.mode) == "variable"
        # A user's store is never written (a copy is), nor is a template; the 64 MiB ARM stores
        # run from a snapshot unless something must be written into them.
        if self.copy_vars or self.own_firmware or start_mode or self.fast:
            # A firmware without a separate store is one image of code and vars: it runs from a
            # writable copy, which holds the store.
            self.vars = os.path.join(self.dir, "vars.fd" if fw["vars"] else "firmware.fd")
            template = fw["vars"] or fw["code"]
            if not self.own_firmware and not self.secure and (start_mode or self.fast):
                template = formatted_store(self.arch)
            shutil.copyfile(template, self.vars)
            vars_file, snapshot = self.vars, ""
            if self.fast:
                self._write_boot_options()
                if self.target.get("memory_bins"):
                    write_memory_bins(self.vars, self.target["memory_bins"])
        else:
            self.vars = None
            vars_file, snapshot = fw["vars"], ",snapshot=on"
        if start_mode:
            try:
                write_start_mode(self.vars, self.mode)
            except BootError as error:
                raise BootError(f"MODE={self.mode} on {self.display} needs the firmware's "
                                f"start-mode variable, but {fw['vars'] or fw['code']}: {error}")
        self.serial_path = os.path.join(self.dir, "serial.log")
        self.serial_socket = os.path.join(self.dir, "serial.sock")
        self.qmp_path = os.path.join(self.dir, "qmp.sock")

        # The serial port's socket takes key presses; its log keeps everything the console wrote.
        serial = (f"socket,id=serial0,path={self.serial_socket},server=on,wait=off,"
                  f"logfile={self.serial_path}")
        flash = [f"if=pflash,format=raw,unit=0,file={qemu_file(vars_file)}"]
        if fw["vars"]:
            flash = [f"if=pflash,format=raw,unit=0,readonly=on,file={qemu_file(fw['code'])}",
                     f"if=pflash,format=raw,unit=1,file={qemu_file(vars_file)}{snapshot}"]
        command = [self.target["qemu"], *fw.get("machine", self.target["machine"]), "-m", "256"]
        for drive in flash:
            command += ["-drive", drive]
        attach = DISKS[self.target["disk"]]
        command += usb_arguments(self.usb)
        command += [*[a for index, folder in enumerate(folders)
                      for a in attach(qemu_file(folder), index)],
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
            return
        self.type_serial(b"\r")

    def type_serial(self, data):
        """Types on the serial port, which the firmware's console reads on every target."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as port:
            port.connect(self.serial_socket)
            port.sendall(data)

    def screendump(self, png=None, device=None):
        # Uncompressed: a PNG costs QEMU four times the processor time, and the tests take many.
        path = os.path.join(self.dir, "screen.ppm")
        arguments = {"device": device} if device else {}
        self.command("screendump", filename=path, format="ppm", **arguments)
        screen = Screen.read(path)
        if png:
            screen.write_png(png)
        return screen

    # -- serial console ------------------------------------------------------------------------
    def serial(self):
        """The serial log so far. The log only grows: while its size stays, the last read holds."""
        try:
            size = os.stat(self.serial_path).st_size
        except FileNotFoundError:
            self._serial = (0, "", "")
            return ""
        if size != self._serial[0]:
            with open(self.serial_path, "rb") as f:
                data = f.read()
            self._serial = (len(data), data.decode("utf-8", "replace"), None)
        return self._serial[1]

    def console(self):
        """The serial log as plain text: without the terminal's escape sequences."""
        text = self.serial()
        size, _, console = self._serial
        if console is None:
            console = plain(text)
            self._serial = (size, text, console)
        return console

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
            match = regex.search(text if raw else self.console(), after)
            if match:
                return match, time.monotonic()
            if self.process.poll() is not None:
                raise BootError(f"QEMU exited while waiting for {pattern!r}\n" + self.serial_tail())
            if time.monotonic() > deadline:
                raise BootError(f"timed out after {timeout:.0f} s waiting for {pattern!r}; "
                                "serial log ends:\n" + self.serial_tail())
            time.sleep(0.01)

    def skip_countdown(self, timeout=120):
        """Waits for the shell's startup.nsh countdown and ends it with a key press. A shell that
        prompts without one did not find or run startup.nsh; no shell at all is said so too."""
        try:
            match, _ = self.wait_for(f"{COUNTDOWN}|{SHELL_PROMPT}|{NOTHING_TO_BOOT}", timeout)
        except BootError as error:
            if "timed out" not in str(error):
                raise
            shell = SHELL_BANNER in self.console()
            raise BootError(("the UEFI Shell started but did not offer to run startup.nsh"
                             if shell else "the firmware did not reach a UEFI Shell") +
                            f" within {timeout:.0f} s; serial log ends:\n" + self.serial_tail())
        if match.group(0) == NOTHING_TO_BOOT:
            raise BootError("the firmware did not reach a UEFI Shell: it found nothing to boot; "
                            "serial log ends:\n" + self.serial_tail())
        if match.group(0) == SHELL_PROMPT:
            raise BootError("the UEFI Shell did not run startup.nsh: it prompts for commands; "
                            "serial log ends:\n" + self.serial_tail())
        self.press_return()
        return match.end()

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

"""One firmware boot under QEMU, planned first (a BootPlan: checked, typed, no QEMU yet), then run
in its own temporary folder: the disks, the variable store it runs on, the serial port (a socket
for keys, a log of all it carried) and the QMP socket. Nothing outlives it but the logs that
keep= asks for.

    with Boot(plan("x64", files={"startup.nsh": script})) as boot:
        boot.serial.wait_for("SF-DONE", 60)

A new kind of disk (a USB stick image, say) is a class with the Disk protocol's attach method,
given in disks=.
"""

import fcntl
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import IO, TYPE_CHECKING, Mapping, Sequence, Union

from ..firmware import images as firmwares
from .command import Disk, FatFolder, Sockets, flash_arguments, qemu_command
from ..errors import BootError
from ..firmware.edk2.varstore import VarStore
from ..firmware.images import Firmware
from ..firmware import qemu as qemus
from ..firmware.qemu import Qemu
from .folders import Files
from ..modes import Mode, mode_route, parse_mode
from ..firmware.debian import missing_packages
from .qmp import Qmp
from .serial import SerialLog
from .tpm import Tpm
from ..firmware.edk2.countdown import SHELL_BANNER
from ..firmware.edk2.store import write_fast_start, write_memory_bins, write_start_mode
from ..targets import DISPLAYS, TARGETS, DisplayRow, TargetRow, one_of
from .. import stops

if TYPE_CHECKING:
    from .screen import Screen

DEFAULT = "default"  # display=DEFAULT: the target row's default display
QUIT_SECONDS = 5.0  # for QEMU's answer to quit, and then for its end


@dataclass(frozen=True)
class BootPlan:
    """What a boot runs. display None: no display device, so no graphics output. fast: the copy
    of the store gets boot options that start the shell with no countdown (-delay 0), and, with
    no_shell, first the image of that name on the first disk, straight from the boot manager.
    copy_vars: the boot runs on its own copy of the store (else a snapshot of the template, where
    nothing must be written into it). qemu: the QEMU generation it runs on, whose view of the
    target row target is (qemu.machine)."""
    target: TargetRow
    firmware: Firmware
    disks: tuple[Disk, ...]
    display: DisplayRow | None
    mode: Mode | None
    fast: bool
    no_shell: str | None
    copy_vars: bool
    qemu: Qemu
    window: bool = False
    keep: str | None = None
    extra: tuple[str, ...] = ()  # more of QEMU's options (the machine's SMBIOS names, say)

    @property
    def arch(self) -> str:
        return self.target.name

    @property
    def start_mode(self) -> bool:
        """Whether the mode goes into the store's start-mode variable."""
        display = self.display.name if self.display else None
        return mode_route(self.arch, display, self.mode and str(self.mode),
                          self.firmware.writes_store) == "variable"


def check_display(arch: str, display: str, own_firmware: bool = False) -> DisplayRow:
    """A device the target's firmware does not drive is refused: the run would show nothing.
    With a firmware of the user's own, it may well drive it, so any known device goes."""
    if display not in DISPLAYS:
        raise ValueError(f"DISPLAY={display}: not a graphics device: use {one_of(list(DISPLAYS))}")
    drives = TARGETS[arch].displays
    if display not in drives and not own_firmware:
        raise ValueError(f"DISPLAY={display}: the {arch} firmware gives no graphics output on "
                         f"{DISPLAYS[display].device}: use {one_of(drives)}")
    return DISPLAYS[display]


def check_arch(arch: str) -> TargetRow:
    if arch not in TARGETS:
        raise ValueError(f"ARCH={arch}: not a target: use {one_of(list(TARGETS))}")
    return TARGETS[arch]


def plan(arch: str, *, files: Files | None = None,
         disks: Sequence[Union[Disk, Mapping[str, Union[Path, bytes]]]] = (),
         display: str | None = DEFAULT, mode: str | None = None, firmware: Firmware | None = None,
         no_shell: str | None = None, fast: bool = True, copy_vars: bool | None = None,
         window: bool = False, keep: str | None = None, qemu: str | None = None) -> BootPlan:
    """A checked plan: files land on the first disk, a FAT folder; each of disks (a Disk, or the
    files of another FAT folder) is attached after it, in order. firmware: Debian's build of the
    target by default. A fast boot needs Debian's own firmware, whose shell's path the row
    knows; elsewhere the countdown is pressed away. qemu: QEMU=qemu (None: the environment's, else
    the default generation)."""
    check_arch(arch)
    generation = qemus.generation(arch, qemu)
    target = qemus.machine(arch, generation)
    firmware = firmware or firmwares.debian(arch)
    if display == DEFAULT:
        display = target.default_display
    row = check_display(arch, display, firmware.own) if display else None
    fast = fast and bool(firmware.shell) and firmware.kind == "debian"
    if no_shell and not fast:
        raise ValueError("a start without a shell needs the target's shell path: fast boot")
    attached = tuple(FatFolder(d) if isinstance(d, Mapping) else d for d in disks)
    return BootPlan(target, firmware, (FatFolder(files or {}), *attached), row,
                    parse_mode(mode) if mode else None, fast, no_shell,
                    target.copy_vars if copy_vars is None else copy_vars, generation, window, keep)


def start_qemu(command: list[str], log: IO[bytes]) -> "subprocess.Popen[bytes]":
    """QEMU (or its TPM), its output into log. It is killed when the thread that started it
    ends, however the driver ends (SIGKILL too), and never outlives it: a QEMU left stopped by a
    hold or spinning in the firmware would hold its core and its files."""
    parent = os.getpid()
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT,
                            preexec_fn=lambda: stops.on_parent_death(signal.SIGKILL, parent))


class Boot:
    """One boot of a plan; use as a context manager. self.vars is the copy of the store it runs
    on (None on a snapshot); self.serial its serial log."""

    def __init__(self, plan: BootPlan) -> None:
        if not isinstance(plan, BootPlan):
            raise TypeError("Boot takes a BootPlan: Boot(plan(arch, ...)), or booting(arch, ...)")
        self.plan = plan
        self.arch = plan.arch
        self.target = plan.target
        self.fast = plan.fast
        self.dir: str | None = None
        self.vars: str | None = None
        self.process: subprocess.Popen[bytes] | None = None
        self.qmp: Qmp | None = None
        self.tpm: Tpm | None = None
        self._qemu_log = None

    # -- life cycle --------------------------------------------------------------------------
    def __enter__(self) -> "Boot":
        try:
            self._start()
            return self
        except BaseException:
            self.close()
            raise

    def __exit__(self, *exc: object) -> bool:
        self.close()
        return False

    def _start(self) -> None:
        plan = self.plan
        missing = missing_packages(self.arch, plan.firmware.secure, plan.firmware.own,
                                   plan.firmware.build, plan.qemu.needs_installed)
        if missing:
            raise BootError("missing: " + " ".join(missing) +
                            " (install with: apt-get install " + " ".join(missing) + ")")
        self.dir = tempfile.mkdtemp(prefix="squarefill-")
        disks = [a for index, disk in enumerate(plan.disks)
                 for a in disk.attach(self.dir, index, plan.target)]
        store, snapshot = self._prepare_store()
        sockets = Sockets(os.path.join(self.dir, "serial.log"),
                          os.path.join(self.dir, "serial.sock"), os.path.join(self.dir, "qmp.sock"))
        self.serial_socket = sockets.serial
        command = qemu_command(plan.target, plan.firmware,
                               flash_arguments(plan.target, plan.firmware, store, snapshot,
                                               self.dir), disks, sockets,
                               plan.display, plan.mode, plan.window, plan.qemu) + list(plan.extra)
        self._qemu_log = open(os.path.join(self.dir, "qemu.log"), "wb")
        if plan.firmware.tpm:
            self.tpm = Tpm(self.dir, self._qemu_log, start_qemu)
            command += self.tpm.qemu_options()
        self.process = start_qemu(command, self._qemu_log)
        self.serial = SerialLog(sockets.serial_log, self.running, self.cpu_seconds)
        self.qmp = Qmp(sockets.qmp, self.running, self.qemu_log_tail)

    def _prepare_store(self) -> tuple[str, bool]:
        """The store the boot runs on, and whether as a snapshot of the template."""
        plan, fw = self.plan, self.plan.firmware
        assert self.dir is not None
        if fw.started_as_image:  # one image, no variable store
            return fw.code, True
        # The 64 MiB ARM stores run from a snapshot unless something must be written into them.
        if not (plan.copy_vars or fw.own or plan.start_mode or plan.fast):
            assert fw.vars is not None
            return fw.vars, True
        self.vars = os.path.join(self.dir, "vars.fd" if fw.vars else "firmware.fd")
        template = fw.vars or fw.code
        if fw.kind == "debian" and (plan.start_mode or plan.fast):
            template = formatted_store(self.arch, fw, plan.qemu)
        shutil.copyfile(template, self.vars)
        if plan.fast:
            assert fw.shell is not None
            write_fast_start(self.vars, fw.shell, plan.no_shell)
            if fw.memory_bins:
                write_memory_bins(self.vars, fw.memory_bins)
        if plan.start_mode:
            assert plan.mode is not None and plan.display is not None
            try:
                write_start_mode(self.vars, plan.mode)
            except BootError as error:
                raise BootError(f"MODE={plan.mode} on {plan.display.name} needs the firmware's "
                                f"start-mode variable, but {template}: {error}")
        return self.vars, False

    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def cpu_seconds(self) -> float:
        """The processor time QEMU has used so far (0 once it is gone)."""
        try:
            assert self.process is not None
            with open(f"/proc/{self.process.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, AssertionError, IndexError, ValueError):
            return 0.0

    def close(self) -> None:
        self.stop()
        if self.dir:
            if self.plan.keep:
                os.makedirs(self.plan.keep, exist_ok=True)
                for name in ("serial.log", "qemu.log"):
                    src = os.path.join(self.dir, name)
                    if os.path.exists(src):
                        shutil.copyfile(src, os.path.join(self.plan.keep, name))
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def stop(self) -> None:
        """Quits QEMU, which leaves the variable store written; the folder stays until close.
        A QEMU that does not answer (none yet, as a boot stopped at its start; or one hung: QEMU
        7.2 was seen to take a quit early in a boot and never end) gets SIGTERM, which it takes
        as a quit too, and SIGKILL when that does not end it either. A command being stopped
        waits a little only."""
        if self.process and self.process.poll() is None:
            patience = QUIT_SECONDS / 20 if stops.stopped() else QUIT_SECONDS
            try:
                if self.qmp:
                    self.qmp.socket.settimeout(patience)
                self.command("quit")
                self.process.wait(patience)
            except (OSError, BootError, subprocess.TimeoutExpired):
                self.process.terminate()
            try:
                self.process.wait(patience)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.qmp:
            self.qmp.close()
            self.qmp = None
        if self.tpm:
            self.tpm.stop()
            self.tpm = None
        if self._qemu_log:
            self._qemu_log.close()
            self._qemu_log = None

    def qemu_log_tail(self) -> str:
        try:
            assert self.dir is not None
            with open(os.path.join(self.dir, "qemu.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")[-2000:]
        except (OSError, AssertionError):
            return ""

    # -- the machine ---------------------------------------------------------------------------
    def command(self, name: str, **arguments: object) -> object:
        if self.qmp is None:
            raise BootError("no QMP connection")
        return self.qmp.command(name, **arguments)

    def send_key(self, key: str) -> None:
        if self.qmp is None:
            raise BootError("no QMP connection")
        self.qmp.human(f"sendkey {key}")

    def press_return(self) -> None:
        """Presses Return on the console: a key of QEMU's keyboard, or, where the firmware reads
        no keyboard by default (ARM), a carriage return on the serial port."""
        if self.target.key == "qmp":
            self.send_key("ret")
        else:
            self.type_serial(b"\r")

    def type_serial(self, data: bytes, echoed: float = 0.0) -> None:
        """Types on the serial port, which the firmware's console reads on every target. QEMU
        drops what the guest has not read yet when the port is closed, and a console may take
        one byte at a time: with echoed, the port stays open until the log has grown by as many
        bytes as were typed (each echoed), for up to that many seconds."""
        size = len(self.serial.text())
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as port:
            port.connect(self.serial_socket)
            port.sendall(data)
            deadline = time.monotonic() + echoed
            while len(self.serial.text()) < size + len(data) and time.monotonic() < deadline \
                    and self.running():
                time.sleep(0.005)

    def screendump(self, png: str | None = None, device: str | None = None) -> "Screen":
        from .screen import Screen
        assert self.dir is not None
        # Uncompressed: a PNG costs QEMU four times the processor time, and the tests take many.
        path = os.path.join(self.dir, "screen.ppm")
        arguments = {"device": device} if device else {}
        self.command("screendump", filename=path, format="ppm", **arguments)
        screen = Screen.read(path)
        if png:
            screen.write_png(png)
        return screen


def booting(arch: str, **options: object) -> Boot:
    """Boot(plan(arch, **options))."""
    return Boot(plan(arch, **options))  # type: ignore[arg-type]


def formatted_store(arch: str, firmware: Firmware, qemu: Qemu | None = None) -> str:
    """A template of the variable store of a Debian EDK2 build of the target that holds a store to
    write boot options into. Some firmware ships an erased template and formats it at its first
    boot (Debian's ARM builds do): there one boot with no disk formats a copy, kept for later
    boots under the temporary folder, per firmware build."""
    assert firmware.vars is not None
    with open(firmware.vars, "rb") as f:
        try:
            VarStore.find(f.read())
            return firmware.vars
        except BootError:
            pass
    stamp = "-".join(f"{os.stat(p).st_size}-{os.stat(p).st_mtime_ns}"
                     for p in (firmware.code, firmware.vars))
    cache = os.path.join(tempfile.gettempdir(), f"squarefill-stores-{os.getuid()}")
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, f"{arch}-{firmware.name or 'edk2'}-{stamp}.fd")
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(path):
            with Boot(plan(arch, display=None, fast=False, copy_vars=True,
                           firmware=firmware, qemu=qemu.name if qemu else None)) as boot:
                boot.serial.wait_for(SHELL_BANNER, 300)
                boot.stop()
                assert boot.vars is not None
                shutil.copyfile(boot.vars, path + ".new")
            VarStore.read(path + ".new")
            os.replace(path + ".new", path)
    return path

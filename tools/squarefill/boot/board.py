"""A board of the boards table booting the stick as its SD card under QEMU's model of it, as
usbstick's machines boot it from USB: SquareBoot runs, judges and saves, and the boot ends at
its last line (a board that cannot power off) or when QEMU exits."""

from __future__ import annotations

import fcntl
import os
import re
import shutil
import subprocess
import tempfile
import time
from contextlib import ExitStack
from pathlib import Path

from ..errors import BootError
from ..firmware import boards, fetch
from ..firmware.builds import cache_folder
from ..targets import TARGETS
from .command import qemu_file
from .qmp import Qmp
from .screen import Screen
from .serial import SerialLog
from .throttle import Throttle
from .usbstick import RUN_LINE, SQUAREBOOT, StickRun

# SquareBoot's last line, for firmware whose shutdown does nothing.
OVER = re.compile(r"SquareBoot: run over")


def kernel(board: boards.Board) -> Path:
    """The board's firmware, fetched into the build folder's cache once."""
    folder = cache_folder()
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        got = fetch.Cache(folder, board.suite).fetch(board.package, board.package_arch)
    path = got.path(board.kernel)
    if not path.is_file():
        raise fetch.FetchError(f"{board.package} {got.version} has no {board.kernel}")
    return path


def as_sd_card(image: str) -> None:
    """QEMU's SD card takes only a power-of-two size: the image grows (sparse) to the next one."""
    size = os.path.getsize(image)
    os.truncate(image, 1 << max(size - 1, 1).bit_length())


def as_meant(screen: Screen, board: boards.Board) -> Screen:
    """QEMU's screen in the firmware's own colours: red and blue swapped back where the board
    shows them swapped."""
    return Screen(screen.pixels[:, :, ::-1]) if board.shown_swapped else screen


def command(board: boards.Board, firmware: Path, image: str, folder: str) -> list[str]:
    serial = (f"socket,id=console0,path={folder}/serial.sock,server=on,wait=off,"
              f"logfile={folder}/serial.log")
    return [TARGETS[board.target].qemu, *board.machine, "-kernel", qemu_file(str(firmware)),
            *board.serial_before, "-chardev", serial, "-serial", "chardev:console0",
            "-drive", f"if=sd,format=raw,file={qemu_file(image)}",
            "-qmp", f"unix:{folder}/qmp.sock,server=on,wait=off", "-display", "none",
            # The board's four cores in one host thread: the firmware runs on one and leaves the
            # others spinning, which would cost three more host cores (38 s of processor time for
            # a 15 s boot, 11 s so).
            "-accel", "tcg,thread=single"]


def boot_stick(name: str, image: str, timeout: float = 120, keep: str | None = None,
               watch: float | None = None, held: bool = False) -> StickRun:
    """Boots image (grown to an SD card's size) on board NAME; screens, watch and held as
    usbstick.boot_stick's. The screens are as the firmware meant them (as_meant)."""
    board = boards.BOARDS[name]
    firmware = kernel(board)
    as_sd_card(image)
    folder = tempfile.mkdtemp(prefix="squarefill-board-")
    log = open(os.path.join(folder, "qemu.log"), "wb")
    started = time.monotonic()
    process = subprocess.Popen(command(board, firmware, image, folder), stdin=subprocess.DEVNULL,
                               stdout=log, stderr=subprocess.STDOUT)
    screens: list[Screen] = []
    errors: list[str] = []
    problem = None
    try:
        def running() -> bool:
            return process.poll() is None

        def qemu_log() -> str:
            with open(os.path.join(folder, "qemu.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")[-2000:]

        serial = SerialLog(os.path.join(folder, "serial.log"), running, lambda: 0.0)
        qmp = Qmp(os.path.join(folder, "qmp.sock"), running, qemu_log)
        loader_started = None
        with ExitStack() as holding:
            while running():
                console = serial.console()
                if loader_started is None and SQUAREBOOT.search(console):
                    loader_started = time.monotonic()
                    if held:
                        holding.enter_context(Throttle(process.pid))
                ran = RUN_LINE.search(console)
                if ran:
                    holding.close()
                if watch is not None and loader_started and \
                        time.monotonic() >= loader_started + watch:
                    try:
                        screen = as_meant(Screen(_dump(qmp, folder).pixels), board)
                        if not screens or screen != screens[-1]:
                            screens.append(screen)
                    except (BootError, OSError) as error:
                        errors.append(str(error))
                if OVER.search(console):
                    break
                if time.monotonic() > started + timeout:
                    problem = f"SquareBoot did not end its run within {timeout:.0f} s"
                    break
                if not (watch is not None and loader_started and not ran):
                    time.sleep(0.05)
        seconds = time.monotonic() - started
        exit_code = process.poll()
        console = serial.console()
        if problem:
            problem += "; serial log ends:\n" + serial.tail()
        qmp.close()
    finally:
        if process.poll() is None:
            process.terminate()
            process.wait(10)
        log.close()
        if keep:
            os.makedirs(keep, exist_ok=True)
            for name_ in ("serial.log", "qemu.log"):
                if os.path.exists(os.path.join(folder, name_)):
                    shutil.copy(os.path.join(folder, name_), keep)
        shutil.rmtree(folder, ignore_errors=True)
    return StickRun(seconds, exit_code, console, screens, problem, tuple(errors), held=held)


def _dump(qmp: Qmp, folder: str) -> Screen:
    path = os.path.join(folder, "screen.ppm")
    qmp.command("screendump", filename=path, format="ppm")
    return Screen.read(path)

"""An emulated TPM 1.2 for one boot (Debian's swtpm), in the boot's own folder.

Debian 12's x86 EDK2 builds look for a TPM at its fixed window (0xFED40000) at every boot, and
where nothing is there they read that window, and the ACPI timer, in a busy loop until their
timeout: 1.1 processor-seconds of each boot on QEMU, nearly half of its time to the shell. A
TPM 1.2 answers the probe at once; a TPM 2.0 costs more than the loop. The firmware measures
what it loads into the TPM and changes nothing else it shows.
"""

import os
import subprocess
import time
from typing import IO, Callable

from ..errors import BootError
from .command import qemu_file

SOCKET = "tpm.sock"


class Tpm:
    """swtpm on a control socket in folder; it ends with the QEMU that uses it (--terminate),
    and stop() ends it in any case."""

    def __init__(self, folder: str, log: IO[bytes],
                 start: Callable[[list[str], IO[bytes]], "subprocess.Popen[bytes]"]) -> None:
        self.socket = os.path.join(folder, SOCKET)
        os.makedirs(os.path.join(folder, "tpm"))
        # swtpm's options have no way to quote a comma (a TMPDIR may hold one): in its folder, its
        # paths are names alone.
        self.process = start(["env", "-C", folder, "swtpm", "socket", "--tpmstate", "dir=tpm",
                              "--ctrl", f"type=unixio,path={SOCKET}", "--terminate"], log)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise BootError("swtpm did not start its TPM (see qemu.log)")
            time.sleep(0.005)

    def qemu_options(self) -> list[str]:
        return ["-chardev", f"socket,id=tpmchr,path={qemu_file(self.socket)}",
                "-tpmdev", "emulator,id=tpm0,chardev=tpmchr", "-device", "tpm-tis,tpmdev=tpm0"]

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

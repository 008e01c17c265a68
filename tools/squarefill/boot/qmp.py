"""A client of QEMU's machine protocol (QMP) on its Unix socket: commands and their replies,
events skipped."""

import json
import socket
import time
from typing import Any, Callable

from ..errors import BootError


class Qmp:
    def __init__(self, path: str, running: Callable[[], bool], qemu_log: Callable[[], str],
                 timeout: float = 10) -> None:
        """Connects to the socket at path, which QEMU opens soon after its start."""
        deadline = time.monotonic() + timeout
        while True:
            if not running():
                raise BootError("QEMU exited at once: " + qemu_log())
            self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.socket.connect(path)
                break
            except OSError:
                self.socket.close()
                if time.monotonic() > deadline:
                    raise BootError("no QMP socket from QEMU")
                time.sleep(0.05)
        self.file = self.socket.makefile("rwb")
        self._read()  # greeting
        self.command("qmp_capabilities")

    def _read(self) -> dict[str, Any]:
        while True:
            line = self.file.readline()
            if not line:
                raise BootError("QEMU closed its QMP socket")
            message = json.loads(line)
            if "event" not in message:
                return message

    def command(self, name: str, **arguments: Any) -> Any:
        request: dict[str, Any] = {"execute": name}
        if arguments:
            request["arguments"] = arguments
        self.file.write(json.dumps(request).encode() + b"\n")
        self.file.flush()
        reply = self._read()
        if "error" in reply:
            raise BootError(f"QMP {name}: {reply['error'].get('desc')}")
        return reply.get("return")

    def human(self, line: str) -> Any:
        """A command of QEMU's human monitor, such as sendkey."""
        return self.command("human-monitor-command", **{"command-line": line})

    def close(self) -> None:
        try:
            self.file.close()
        except OSError:
            pass  # QEMU is gone (a guest that powered off): a command left unsent has no reader
        finally:
            self.socket.close()

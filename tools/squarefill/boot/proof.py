"""One checked run: boot, have the test-only helper write the graphics mode, run SquareFill as a
marked launch, and compare the final screen with the expected picture, pixel for pixel but for
the cursor cell."""

import os
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING

from .boot import Boot, plan
from ..errors import BootError
from ..firmware.images import Firmware
from ..modes import mode_route
from .shell import HELPER, GraphicsMode, Launch, LaunchResult, follow_launches, launch_problems
from .shell import launch_script
from ..targets import DISPLAYS, TARGETS, expected_format

if TYPE_CHECKING:
    from ..picture import Comparison

PICTURES = ("screen", "expected", "actual", "difference")


@dataclass(frozen=True)
class RunResult:
    """What one checked run showed; ok is the verdict, problem says why not (the first problem
    found). first_wrong: (square, corner, expected colour, colour shown)."""
    arch: str
    display: str
    mode: str | None
    expected_format: str | None
    seconds: float
    capture: LaunchResult | None = None
    problem: str | None = None
    comparison: "Comparison | None" = None
    first_wrong: tuple[int, tuple[int, int], tuple[int, int, int], tuple[int, int, int]] | None = None
    pictures: dict[str, str] = field(default_factory=dict)

    @property
    def ok(self) -> bool:
        return self.problem is None

    @property
    def graphics(self) -> GraphicsMode | None:
        return self.capture.graphics if self.capture else None

    @property
    def status(self) -> str | None:
        return self.capture.status if self.capture else None


def clear_pictures(out: str) -> None:
    """Removes an earlier run's pictures from out: a run that takes none leaves none."""
    for name in PICTURES:
        path = os.path.join(out, f"{name}.png")
        if os.path.exists(path):
            os.remove(path)


def prove(arch: str, image: str, helper: str, display: str | None = None,
          mode: str | None = None, firmware: Firmware | None = None, out: str | None = None,
          window: bool = False, arguments: str = "", held: bool = False,
          driver: str | None = None) -> RunResult:
    """Runs and checks; never raises for what the firmware did, only records it. With out, the
    final screen lands there as screen.png, and on a wrong picture expected, actual and
    difference PNGs too, with the serial and QEMU logs. held: as for follow_launches."""
    display = display or TARGETS[arch].default_display
    expected = None
    if firmware is None or not firmware.own:
        expected = expected_format(display, mode or DISPLAYS[display].start)
    in_shell = mode_route(arch, display, mode,
                          firmware.writes_store if firmware else True) == "shell"
    launch = Launch("the launch", mode=mode if in_shell else None, arguments=arguments, info=True)
    # driver: a UEFI driver the shell loads and starts first (DRIVER=); a refusal ends the run.
    own = Path(driver).name if driver else ""
    drivers = ((own if own.lower() not in ("squarefill.efi", HELPER.lower()) else "driver.efi",)
               if driver else ())
    files = {"SquareFill.efi": Path(image), HELPER: Path(helper),
             "startup.nsh": launch_script([launch], drivers=drivers)}
    if driver:
        files[drivers[0]] = Path(driver)
    if out:
        clear_pictures(out)
    started = time.monotonic()
    try:
        with Boot(plan(arch, mode=mode, display=display, firmware=firmware, window=window,
                       files=files, keep=out)) as boot:
            [capture] = follow_launches(boot, [launch], held=held, drivers=drivers)
    except BootError as error:
        return RunResult(arch, display, mode, expected, time.monotonic() - started,
                         problem=str(error))
    seconds = time.monotonic() - started
    problems, comparison, first_wrong, pictures = _check(mode, expected, capture, out)
    return RunResult(arch, display, mode, expected, seconds, capture,
                     problems[0] if problems else None, comparison, first_wrong, pictures)


def _check(mode: str | None, expected: str | None, capture: LaunchResult, out: str | None):
    problems: list[str] = []
    pictures: dict[str, str] = {}
    graphics, screen = capture.graphics, capture.final
    assert screen is not None
    if out:
        os.makedirs(out, exist_ok=True)
        pictures["screen"] = os.path.join(out, "screen.png")
        screen.write_png(pictures["screen"])
    if graphics is None:
        return ["the firmware gives no graphics output on this device"], None, None, pictures
    if mode and f"{graphics.width}x{graphics.height}" != mode:
        problems.append(f"the firmware started in {graphics.width}x{graphics.height}, not {mode}")
    if (screen.width, screen.height) != (graphics.width, graphics.height):
        problems.append(f"the screen is {screen.width}x{screen.height}, but the graphics mode "
                        f"{graphics.width}x{graphics.height}")
        return problems, None, None, pictures
    if expected and graphics.format != expected:
        problems.append(f"pixel format {graphics.format}, not {expected}")
    from ..picture import Comparison
    comparison = Comparison(screen, graphics.text)
    first_wrong = None
    if not comparison.ok:
        first_wrong = comparison.first_wrong_square()
        if out:
            pictures.update(comparison.write_pictures(out))
        problems.append(comparison.describe())
    problems += launch_problems(capture)
    return problems, comparison, first_wrong, pictures

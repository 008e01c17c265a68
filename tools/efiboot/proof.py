"""One checked run: boot, have the test-only helper write the graphics mode, run SquareFill as a
marked launch, and compare the final screen with the expected picture, pixel for pixel but for
the cursor cell."""

import os
import time

from .errors import BootError
from .picture import Comparison
from .qemu import Boot, mode_route
from .shell import HELPER, Launch, follow_launches, launch_problems, launch_script
from .targets import DISPLAYS, TARGETS, expected_format


class Result:
    """What one run showed; ok is the verdict, problem says why not."""

    def __init__(self, arch, display, mode):
        self.arch, self.display, self.mode = arch, display, mode
        self.graphics = None  # the GraphicsMode the helper printed
        self.expected_format = None
        self.status = None
        self.capture = None
        self.comparison = None
        self.problem = None
        self.first_wrong = None
        self.seconds = None
        self.pictures = {}

    @property
    def ok(self):
        return self.problem is None

    def fail(self, problem):
        if self.problem is None:
            self.problem = problem


def prove(arch, image, helper, display=None, mode=None, firmware=None, out=None, window=False,
          arguments=""):
    """Runs and checks; never raises for what the firmware did, only records it. With out, the
    final screen lands there as screen.png, and on a wrong picture expected, actual and
    difference PNGs too, with the serial and QEMU logs."""
    display = display or TARGETS[arch]["default_display"]
    result = Result(arch, display, mode)
    if firmware is None:
        result.expected_format = expected_format(display, mode or DISPLAYS[display]["start"])
    in_shell = mode_route(arch, display, mode) == "shell"
    launch = Launch("the launch", mode=mode if in_shell else None, arguments=arguments, info=True)
    files = {"SquareFill.efi": image, HELPER: helper, "startup.nsh": launch_script([launch])}
    started = time.monotonic()
    try:
        with Boot(arch, mode=mode, display=display, firmware=firmware, window=window, files=files,
                  keep=out) as boot:
            [result.capture] = follow_launches(boot, [launch])
            result.capture.launch_seconds = result.capture.seconds
    except BootError as error:
        result.fail(str(error))
        return result
    finally:
        result.seconds = time.monotonic() - started
    _check(result, result.capture, out)
    return result


def _check(result, capture, out):
    result.status = capture.status
    graphics = result.graphics = capture.graphics
    screen = capture.final
    if out:
        os.makedirs(out, exist_ok=True)
        result.pictures["screen"] = os.path.join(out, "screen.png")
        screen.write_png(result.pictures["screen"])
    if graphics is None:
        result.fail("the firmware gives no graphics output on this device")
        return
    if result.mode and f"{graphics.width}x{graphics.height}" != result.mode:
        result.fail(f"the firmware started in {graphics.width}x{graphics.height}, not {result.mode}")
    if (screen.width, screen.height) != (graphics.width, graphics.height):
        result.fail(f"the screen is {screen.width}x{screen.height}, but the graphics mode "
                    f"{graphics.width}x{graphics.height}")
        return
    if result.expected_format and graphics.format != result.expected_format:
        result.fail(f"pixel format {graphics.format}, not {result.expected_format}")
    comparison = result.comparison = Comparison(screen, graphics.text)
    if not comparison.ok:
        result.first_wrong = comparison.first_wrong_square()
        if out:
            result.pictures.update(comparison.write_pictures(out))
        result.fail(comparison.describe())
    for problem in launch_problems(capture):
        result.fail(problem)

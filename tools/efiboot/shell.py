"""startup.nsh scripts and the followers of what they launch, on the serial console and the
screen.

A marked launch: the shell echoes BEGIN, clears the screen (the test-only helper may set a graphics
mode then, and write the graphics output's mode on the serial port) and runs the image; the helper
then writes DONE on the serial port itself, never on the screen, and waits for a key. The host sees
DONE the moment the image has returned, takes the final screen (nothing has drawn since), types the
key, and the shell echoes END with the statuses of the image, of the helper's wait and of the step
before the image.
"""

import re
import time

from .errors import BootError
from .qemu import COUNTDOWN, plain
from .targets import PIXEL_FORMATS

BEGIN_MARK = "SF-BEGIN"
DONE_MARK = "SF-DONE"
END_MARK = "SF-END"
HELPER = "TestHelper.efi"
GOP_MARK = "SF-GOP"  # the line the helper's info command writes
GOP_LINE = re.compile(GOP_MARK + r" mode=(\d+)/(\d+) size=(\d+)x(\d+) format=(\d+) "
                      r"masks=([0-9A-F]{8}),([0-9A-F]{8}),([0-9A-F]{8}),([0-9A-F]{8}) stride=(\d+)"
                      r" text=(\d+)x(\d+)\r\n")
GOP_NONE = re.compile(GOP_MARK + r" none [^\r\n]*\r\n")
PAUSES_SECONDS = 100 * 0.05  # what one launch of SquareFill waits in Stall


class Launch:
    """One launch in a script: its name for messages, the graphics mode the helper sets first
    (None: keep the mode), the command line's arguments, whether screens are taken while it runs
    (poll, in seconds between them), and whether the helper writes the graphics mode first
    (info)."""

    def __init__(self, name, mode=None, arguments="", poll=None, info=False):
        self.name, self.mode, self.arguments, self.poll = name, mode, arguments, poll
        self.info = info


class GraphicsMode:
    """What the helper's info wrote: the graphics output's current mode and the text console's
    size."""

    def __init__(self, match):
        values = match.groups()
        self.mode, self.modes, self.width, self.height, fmt = (int(v) for v in values[:5])
        self.format = PIXEL_FORMATS[fmt] if fmt < len(PIXEL_FORMATS) else f"format {fmt}"
        self.masks = tuple(int(v, 16) for v in values[5:9])
        self.stride = int(values[9])
        self.text = (int(values[10]), int(values[11]))

    def describe(self):
        masks = f" (masks {', '.join('%08X' % m for m in self.masks)})" if self.format == "BitMask" else ""
        return f"{self.width}x{self.height} {self.format}{masks}"


def graphics_mode(text):
    """The helper's info line in text, and text without it: a GraphicsMode, or None when it found
    no graphics output; raises when the helper wrote no such line."""
    match = GOP_LINE.search(text)
    if match:
        return GraphicsMode(match), text[:match.start()] + text[match.end():]
    match = GOP_NONE.search(text)
    if match:
        return None, text[:match.start()] + text[match.end():]
    raise BootError("the helper wrote no graphics mode")


def launch_script(launches, image="SquareFill.efi", helper=HELPER):
    """A startup.nsh that runs each launch marked, as the module says. The helper sets a mode
    after the clear, right before the image: the text console keeps the geometry of the mode it
    started in, so a clear after a change to a smaller mode would not clear; the mode change
    itself leaves the screen black, and nothing writes on it until the image has run."""
    lines = ["@echo -off", "fs0:"]
    for n, launch in enumerate(launches):
        lines += [f"echo {BEGIN_MARK} {n}", "cls"]
        if launch.mode:
            lines.append(f"{helper} mode {launch.mode}")
        lines.append(f"set SFP{n} %lasterror%")
        if launch.info:
            lines.append(f"{helper} info")
        lines += [f"{image} {launch.arguments}".strip(),
                  f"set SFS{n} %lasterror%", f"{helper} mark {DONE_MARK} {n}",
                  f"echo {END_MARK} {n} %SFS{n}% %lasterror% %SFP{n}%"]
    return "\r\n".join(lines + [""])


class Result:
    """What one marked launch showed. seconds: from BEGIN to DONE as seen; at_most and at_least: the
    longest and the shortest it can have been, given when the serial log was read. prepared: the
    status of the step right before the image (the clear, or the helper setting the mode); status:
    the image's; marked: the helper's (0x0: it got the key); text: what the console got between
    BEGIN and DONE (but for the helper's info line); graphics: the GraphicsMode the helper wrote,
    when asked; final: the screen at DONE; during: (seconds since BEGIN, screen) taken while it ran,
    when the launch asked for them."""

    def __init__(self, launch, **fields):
        self.launch = launch
        self.__dict__.update(fields)


BOOT_TIMEOUT = 300  # seconds to the first launch: the firmware boots first, however loaded


def follow_launches(boot, launches, at=0, timeout=60, screens=True):
    """Follows launch_script's launches on the raw serial log, past offset at; returns a Result
    per launch. Any deadline is a failure; timeout is per step and already generous, and the
    first launch may wait for the firmware's boot as long as BOOT_TIMEOUT."""
    boot.start_script(max(timeout, BOOT_TIMEOUT))
    results = []
    for n, launch in enumerate(launches):
        try:
            first = max(timeout, BOOT_TIMEOUT) if n == 0 else timeout
            result, at = _follow(boot, n, launch, at, first, screens)
        except BootError as error:
            raise BootError(f"{launch.name}: {error}") from None
        results.append(result)
    if boot.fast and COUNTDOWN in boot.console():
        raise BootError("the shell counted down: the boot option that skips it did not take")
    return results


def _follow(boot, n, launch, at, timeout, screens):
    """One launch of follow_launches: its Result and the log offset after its END."""
    begin, _ = boot.wait_for(rf"{BEGIN_MARK} {n}\r\n", timeout, at, raw=True)
    begin_after, begin_seen = boot.arrival(begin.end())
    during = []
    if launch.poll and screens:
        done = _poll_screens(boot, rf"{DONE_MARK} {n}\r\n", begin.end(), begin_seen,
                             launch.poll, timeout, during)
    else:
        done, _ = boot.wait_for(rf"{DONE_MARK} {n}\r\n", timeout, begin.end(), raw=True)
    _, done_seen = boot.arrival(done.end())
    final = boot.screendump() if screens else None
    boot.type_serial(b"\r")
    end, _ = boot.wait_for(rf"{END_MARK} {n} (\S+) (\S+) (\S+)\r\n", timeout, done.end(),
                           raw=True)
    text = plain(boot.serial()[begin.end():done.start()])
    graphics = None
    if launch.info:
        graphics, text = graphics_mode(text)
    done_after, _ = boot.arrival(done.end())
    return Result(launch, seconds=done_seen - begin_seen, graphics=graphics,
                  at_most=done_seen - begin_after if begin_after else float("inf"),
                  at_least=done_after - begin_seen if done_after else 0.0,
                  prepared=end.group(3), status=end.group(1), marked=end.group(2),
                  text=text, final=final, during=during), end.end()


def launch_problems(result, text="", paused=True):
    """What a marked launch got wrong, in order: the step before it (the clear, or the helper
    setting the mode), the helper's wait for its key, the image's status, what it wrote (text is
    what it should have), and its duration: with paused, at least the 5 s of pauses (on the
    longest it can have lasted); without, shorter than them (on the shortest)."""
    step = "the helper setting the mode" if result.launch.mode else "cls"
    problems = []
    if result.prepared != "0x0":
        problems.append(f"the step right before it ({step}) returned {result.prepared}")
    if result.marked != "0x0":
        problems.append(f"the helper got no key after it: {result.marked}")
    if result.status != "0x0":
        problems.append(f"status {result.status}, not 0x0")
    if result.text != text:
        problems.append(f"the application wrote {result.text!r}, not {text!r}")
    if paused and result.at_most < PAUSES_SECONDS:
        problems.append(f"it lasted {result.seconds:.3f} s (at most {result.at_most:.3f}), "
                        "under the 5 s of pauses")
    # A loaded machine may stretch the rest, so the bound is the pauses themselves.
    if not paused and result.at_least >= PAUSES_SECONDS:
        problems.append(f"it took {result.seconds:.2f} s (at least {result.at_least:.2f}): "
                        "it paused")
    return problems


def _poll_screens(boot, pattern, after, began, poll, timeout, during):
    """Takes a screen every poll seconds until pattern shows on the raw log; returns its match.
    The last screens may already be final: the helper loads before it writes DONE."""
    regex = re.compile(pattern)
    deadline = time.monotonic() + timeout
    next_screen = 0.0
    while True:
        match = regex.search(boot.look(), after)
        if match:
            return match
        now = time.monotonic()
        if now >= next_screen:
            during.append((now - began, boot.screendump()))
            next_screen = now + poll
        if boot.process.poll() is not None or now > deadline:
            raise BootError(f"QEMU exited or {timeout:.0f} s passed waiting for {pattern!r}; "
                            "serial log ends:\n" + boot.serial_tail())
        time.sleep(0.01)


def timing_script(launches=1, image="SquareFill.efi"):
    """A startup.nsh that brackets each launch with a line before and a line after it."""
    lines = ["@echo -off", "fs0:"]
    for n in range(launches):
        lines += [f"echo {BEGIN_MARK} {n}", image, f"echo {END_MARK} {n} %lasterror%"]
    return "\r\n".join(lines + [""])


def timed_launches(boot, count, timeout=120):
    """Follows timing_script's launches on the serial console: per launch, the seconds from the
    shell's line before it to the line after it, the status and what the application printed."""
    boot.start_script(timeout)
    results, at = [], 0
    for n in range(count):
        begin, began = boot.wait_for(rf"{BEGIN_MARK} {n}\r\n", timeout, at)
        end, ended = boot.wait_for(rf"{END_MARK} {n} (\S+)\r\n", timeout, begin.end())
        results.append((ended - began, end.group(1), boot.console()[begin.end():end.start()]))
        at = end.end()
    return results

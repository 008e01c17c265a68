"""Opens a page in Debian's headless chromium: the DOM after load (with its scripts run) and a
screenshot. Each call has a fresh profile folder and no network or update traffic."""

import os
import shutil
import subprocess
import tempfile

FLAGS = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--hide-scrollbars"]


def chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


def _run(page, extra, timeout):
    program = chromium()
    if program is None:
        raise FileNotFoundError("no chromium (Debian package chromium)")
    profile = tempfile.mkdtemp(prefix="squarefill-chromium-")
    try:
        command = [program, *FLAGS, f"--user-data-dir={profile}",
                   # Lets the page's load handler run before the DOM is taken.
                   "--virtual-time-budget=5000", *extra, "file://" + os.path.abspath(page)]
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")  # chromium refuses to run as root with its sandbox
        done = subprocess.run(command, capture_output=True, timeout=timeout, cwd=profile)
        return done
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def dump_dom(page, timeout=60, screenshot=None):
    """The DOM after load; with screenshot (PNG, width, height), a screenshot of the same load
    too, which saves a second start of chromium."""
    extra = ["--dump-dom"]
    if screenshot is not None:
        png, width, height = screenshot
        extra += [f"--screenshot={os.path.abspath(png)}", f"--window-size={width},{height}"]
    done = _run(page, extra, timeout)
    if done.returncode != 0 or not done.stdout:
        raise RuntimeError(f"chromium failed ({done.returncode}): "
                           + done.stderr.decode("utf-8", "replace")[-800:])
    if screenshot is not None and not os.path.exists(screenshot[0]):
        raise RuntimeError(f"chromium wrote no screenshot ({done.returncode}): "
                           + done.stderr.decode("utf-8", "replace")[-800:])
    return done.stdout.decode("utf-8", "replace")

"""make farm's jobs (each target's qemu job, with and without a display device, and the board's)
against LAVA's own job schema, strictly. Skips (exit 77) where lava-common is not installed:
make test does not install it; make farm-test does (it comes with lava-dispatcher)."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from squarefill.farm import lavajob  # noqa: E402

SCHEMA = "/usr/share/lava-common/lava-schema.py"


def main() -> int:
    if not os.path.exists(SCHEMA):
        print(f"skipped: no {SCHEMA} (Debian's lava-common; make farm-test installs it)")
        return 77
    with tempfile.TemporaryDirectory(prefix="squarefill-farm-") as folder:
        paths = lavajob.write_jobs(folder, "https://lab.example/squarefill/SquareFill.img",
                                   "0" * 64, "uefi-board")
        for arch in lavajob.TARGETS:
            paths.append(os.path.join(folder, f"qemu-{arch}-no-graphics.yaml"))
            with open(paths[-1], "w") as f:
                f.write(lavajob.dump(lavajob.qemu_job(arch, "file:///srv/s.img", graphics=False)))
        checked = subprocess.run(["/usr/bin/python3", SCHEMA, "job", "--strict", *paths],
                                 capture_output=True, text=True)
        print(checked.stdout + checked.stderr, end="")
        print(f"{len(paths)} jobs: lava-schema.py job --strict exited {checked.returncode}")
        return 0 if checked.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

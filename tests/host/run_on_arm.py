"""Runs a 32-bit ARM PE image on a bare Cortex-A15 under QEMU, without firmware: the image is
loaded as it is at its preferred base (it is linked with file alignment equal to section
alignment, so nothing moves), the processor starts at its entry point and the image ends QEMU
through semihosting. Exits with the image's verdict.

    run_on_arm.py QEMU IMAGE
"""

import struct
import subprocess
import sys


def main():
    qemu, image = sys.argv[1:3]
    with open(image, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    entry, base = struct.unpack_from("<I", data, pe + 24 + 16)[0], struct.unpack_from(
        "<I", data, pe + 24 + 28)[0]
    command = [qemu, "-machine", "virt", "-cpu", "cortex-a15", "-m", "256", "-nographic",
               "-net", "none", "-monitor", "none", "-serial", "none",
               "-semihosting-config", "enable=on,target=native",
               "-device", f"loader,file={image},addr={base:#x},force-raw=on",
               "-device", f"loader,addr={base + entry:#x},cpu-num=0"]
    try:
        return subprocess.run(command, timeout=60).returncode
    except subprocess.TimeoutExpired:
        print("the image did not end QEMU within 60 s")
        return 1


if __name__ == "__main__":
    sys.exit(main())

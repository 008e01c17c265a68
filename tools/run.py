"""make run: boots the OVMF firmware under QEMU into its UEFI Shell, launches SquareFill.efi from
a FAT folder, prints the status the shell reports and writes the final screen as a PNG. The
test-only helper beside it marks the end of the launch, so the final screen is taken at once."""

import argparse
import os
import sys

import efiboot


def run_with_graphics(args, result):
    os.makedirs(args.out, exist_ok=True)
    png = os.path.join(args.out, "screen.png")
    result.final.write_png(png)
    print(f"SquareFill returned status {result.status} "
          f"on a {result.final.width}x{result.final.height} screen")
    print(f"final screen: {png}")


def run_without_graphics(result):
    print("SquareFill printed:")
    for line in result.text.replace("\r", "").splitlines():
        print("  " + line)
    print(f"SquareFill returned status {result.status}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default="ia32", choices=sorted(efiboot.TARGETS))
    parser.add_argument("--image", required=True)
    parser.add_argument("--helper", required=True, help="the test-only TestHelper.efi")
    parser.add_argument("--mode", default="", help="WxH, such as 1024x768; empty: the default")
    parser.add_argument("--gop", default="yes", choices=["yes", "none"])
    parser.add_argument("--window", default="0")
    parser.add_argument("--out", default="build/run")
    parser.add_argument("--timeout", type=float, default=180)
    args = parser.parse_args()

    for path in (args.image, args.helper):
        if not os.path.exists(path):
            print(f"run: no image at {path}", file=sys.stderr)
            return 1
    gop = args.gop != "none"
    try:
        mode = args.mode or None
        if mode:
            efiboot.parse_mode(mode)
        launch = efiboot.Launch("SquareFill")
        files = {"SquareFill.efi": args.image, efiboot.HELPER: args.helper,
                 "startup.nsh": efiboot.launch_script([launch])}
        window = args.window not in ("", "0")
        if window and not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
            print("run: WINDOW=1 needs a display; running without a window", file=sys.stderr)
            window = False
        if window and not efiboot.has_window_display():
            print("run: this QEMU has no window display: install qemu-system-gui;"
                  " running without a window", file=sys.stderr)
            window = False
        with efiboot.Boot(args.arch, mode=mode, gop=gop, window=window, files=files) as boot:
            print(f"booting {efiboot.TARGETS[args.arch]['code']} "
                  f"({'mode ' + mode if mode else 'default mode' if gop else 'no graphics output'})")
            [result] = efiboot.follow_launches(boot, [launch], timeout=args.timeout, screens=gop)
        if gop:
            run_with_graphics(args, result)
        else:
            run_without_graphics(result)
        status = result.status
    except (efiboot.BootError, ValueError) as error:
        print(f"run: {error}", file=sys.stderr)
        return 1
    return 0 if status == "0x0" else 3


if __name__ == "__main__":
    sys.exit(main())

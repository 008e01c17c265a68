"""make run: boots the UEFI firmware under QEMU into its UEFI Shell, launches SquareFill.efi from
a FAT folder, prints the status the shell reports and writes the final screen as a PNG."""

import argparse
import os
import sys

import efiboot


def run_with_graphics(args, boot):
    capture = efiboot.capture_launch(boot)
    os.makedirs(args.out, exist_ok=True)
    png = os.path.join(args.out, "screen.png")
    capture.final.write_png(png)
    print(f"SquareFill returned status {capture.status} "
          f"on a {capture.final.width}x{capture.final.height} screen")
    print(f"final screen: {png}")
    return capture.status


def run_without_graphics(args, boot):
    [(_, status, text)] = efiboot.timed_launches(boot, 1, args.timeout)
    print("SquareFill printed:")
    for line in text.replace("\r", "").splitlines():
        print("  " + line)
    print(f"SquareFill returned status {status}")
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default="ia32", choices=sorted(efiboot.TARGETS))
    parser.add_argument("--image", required=True)
    parser.add_argument("--mode", default="", help="WxH, such as 1024x768; empty: the default")
    parser.add_argument("--gop", default="yes", choices=["yes", "none"])
    parser.add_argument("--window", default="0")
    parser.add_argument("--out", default="build/run")
    parser.add_argument("--timeout", type=float, default=180)
    args = parser.parse_args()

    if not os.path.exists(args.image):
        print(f"run: no image at {args.image}", file=sys.stderr)
        return 1
    gop = args.gop != "none"
    try:
        mode = args.mode or None
        if mode:
            efiboot.parse_mode(mode)
        script = efiboot.capture_script() if gop else efiboot.timing_script(1)
        files = {"SquareFill.efi": args.image, "startup.nsh": script}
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
            status = run_with_graphics(args, boot) if gop else run_without_graphics(args, boot)
    except (efiboot.BootError, ValueError) as error:
        print(f"run: {error}", file=sys.stderr)
        return 1
    return 0 if status == "0x0" else 3


if __name__ == "__main__":
    sys.exit(main())

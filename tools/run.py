"""make run: boots the UEFI firmware under QEMU into its UEFI Shell, launches SquareFill.efi from
a FAT folder, prints the status the shell reports and writes the final screen as a PNG.
With --secureboot: boots the firmware that enforces Secure Boot with the signed image as the
removable-media loader and prints the firmware's verdict on it."""

import argparse
import os
import shutil
import sys
import tempfile

import efiboot
import sign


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


REFUSALS = {
    "Access Denied": "its signature is not from a key in the firmware's db (unsigned, signed with "
                     "another key, changed after signing, or its key is in dbx)",
    "Security Violation": "the firmware's security policy forbids starting it",
    "Not Found": "the firmware found no loader on the disk",
    "Unsupported": "the image is not for this firmware's target",
    "Load Error": "the image is damaged",
}


def test_signed(args, folder):
    """The image signed, for this run only, with the test key the test firmware trusts."""
    key = efiboot.TARGETS[args.arch]["secure"]["test_key"]
    image = os.path.join(folder, "SquareFill.efi")
    shutil.copyfile(args.image, image)
    [signed] = sign.sign([image], key["key"], key["cert"], key["password"].encode())
    print(f"no KEY given: {args.image} signed for this run only with Debian's test key "
          f"{key['cert']}, which this firmware trusts (a test fixture: never ship an image "
          "signed with it)")
    return signed


def run_secure(args):
    """One boot of the enforcing firmware with the image as the disk's loader; its verdict."""
    target = efiboot.TARGETS[args.arch]
    folder = tempfile.mkdtemp(prefix="squarefill-run-")
    try:
        image = test_signed(args, folder) if args.test_sign else args.image
        verdict = boot_secure(args, target, image)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    report_secure(args, target, verdict)
    return 0 if verdict.accepted else 3


def boot_secure(args, target, image):
    files = {f"EFI/BOOT/{target['loader']}": image}
    with efiboot.Boot(args.arch, mode=args.mode or None, files=files, secure=True,
                      window=args.window not in ("", "0")) as boot:
        print(f"booting {target['secure']['code']} with {target['secure']['vars']} "
              f"(Secure Boot on, Debian's test key enrolled)")
        [verdict], _ = efiboot.wait_for_verdicts(boot, 1, args.timeout)
    return verdict


def report_secure(args, target, verdict):
    loader = f"EFI/BOOT/{target['loader']}"
    image = "the test-signed image" if args.test_sign else args.image
    if verdict.accepted:
        print(f"accepted and run: the firmware started {image} as {loader}; it returned "
              f"{verdict.status or 'success'}" +
              (" (-1), as SquareFill does outside a shell" if verdict.status == "FFFFFFFF" else ""))
    else:
        why = REFUSALS.get(verdict.status, "")
        print(f"refused: {verdict.status}" + (f": {why}" if why else ""))
    print(f"  firmware: {verdict.line}")
    print("Debian's test firmware does not start its own UEFI Shell under Secure Boot (Security "
          "Violation), so SquareFill has no shell to paint in here: the squares are for a machine "
          "whose shell is signed too.")
    if not verdict.accepted and verdict.status == "Access Denied":
        key = target["secure"]["test_key"]
        print(f"This firmware trusts only Debian's test key: sign with KEY={key['key']} "
              f"CERT={key['cert']} (its published passphrase: {key['password']}) to see it "
              "accepted (or leave KEY out), or enrol your certificate in your machine's db.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", default="ia32", choices=sorted(efiboot.TARGETS))
    parser.add_argument("--image", required=True)
    parser.add_argument("--mode", default="", help="WxH, such as 1024x768; empty: the default")
    parser.add_argument("--gop", default="yes", choices=["yes", "none"])
    parser.add_argument("--window", default="0")
    parser.add_argument("--out", default="build/run")
    parser.add_argument("--timeout", type=float, default=180)
    parser.add_argument("--secureboot", action="store_true")
    parser.add_argument("--test-sign", action="store_true",
                        help="with --secureboot: sign the image with the firmware's test key first")
    args = parser.parse_args()

    if not os.path.exists(args.image):
        print(f"run: no image at {args.image}", file=sys.stderr)
        return 1
    if args.secureboot:
        try:
            return run_secure(args)
        except (efiboot.BootError, ValueError, sign.SignError) as error:
            print(f"run: {error}", file=sys.stderr)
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

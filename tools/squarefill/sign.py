"""make sign: signs each built image for Secure Boot with a key and its certificate, into
SquareFill.signed.efi beside it, and verifies the signature against that certificate.

    sign.py [--key KEY --cert CERT] [--password-file FILE] --keys-dir build/keys IMAGE...

KEY, CERT and KEY_PASSWORD_FILE may also come from the environment (make passes them so, never
through a shell). Without a key it makes (once) a throwaway test pair in --keys-dir. An encrypted
key is decrypted into this process's memory only: openssl and sbsign read it from a pipe, so it is
never written to a file. Its passphrase comes from the first line of --password-file or, in a
terminal, from openssl's prompt. The passphrase and the key never reach a command line or the
output.
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

TEST_SUBJECT = "/CN=SquareFill throwaway test key/"


class SignError(Exception):
    pass


# The PE machines sbsign signs (Debian 12's sbsigntool 0.9.4: IA32, X64, ARM Thumb-2, AArch64,
# RISC-V 64); it refuses any other image ("Invalid PE header magic"), LoongArch 64's among them.
SIGNED_MACHINES = {0x014C, 0x8664, 0x01C2, 0xAA64, 0x5064}

# Where a command names the key file: the pipe that holds the key.
KEY_FILE = object()
# A pipe holds this much before a write blocks; a private key in PEM is a few kilobytes.
PIPE_BYTES = 65536


def secret_pipe(data):
    """A pipe's read end already holding data, its write end closed: a file a child reads as
    /dev/fd/N without the data ever touching a disk."""
    if len(data) >= PIPE_BYTES:
        raise SignError(f"a key of {len(data)} bytes: larger than a private key")
    read, write = os.pipe()
    try:
        os.write(write, data)
    finally:
        os.close(write)
    return read


def run(command, password=None, prompt=False, key=None, capture=None):
    """Runs command; password (bytes) reaches openssl through a pipe it reads as -passin fd:N;
    key (bytes) through a pipe whose name replaces KEY_FILE in the command."""
    command = list(command)
    fds = []
    try:
        if password is not None:
            fds.append(secret_pipe(password + b"\n"))
            command += ["-passin", f"fd:{fds[-1]}"]
        if key is not None:
            fds.append(secret_pipe(key))
            command = [f"/dev/fd/{fds[-1]}" if a == KEY_FILE else a for a in command]
        return subprocess.run(command, pass_fds=fds,
                              stdout=subprocess.PIPE if capture or not prompt else None,
                              stderr=None if prompt else subprocess.PIPE,
                              stdin=None if prompt else subprocess.DEVNULL)
    finally:
        for fd in fds:
            os.close(fd)


def readable(path, what):
    if not path:
        raise SignError(f"no {what} given")
    try:
        with open(path, "rb") as f:
            return f.read(4096)
    except OSError as error:
        raise SignError(f"cannot read the {what} {path}: {error.strerror}") from None


def read_password_file(path):
    try:
        with open(path, "rb") as f:
            lines = f.read().splitlines()
    except OSError as error:
        raise SignError(f"cannot read the passphrase file {path}: {error.strerror}") from None
    return lines[0] if lines else b""


def plain_key(key, password=None):
    """The private key as unencrypted PEM, in memory only (openssl writes it to a pipe)."""
    head = readable(key, "key")
    convert = ["openssl", "pkey", "-in", key]
    if password is not None:
        result = run(convert, password)
        if result.returncode != 0 or not result.stdout:
            raise SignError(f"cannot read the private key {key} with the passphrase given "
                            "(a wrong passphrase, or not a private key)")
        return result.stdout
    # An empty passphrase opens an unencrypted key and fails on an encrypted one, without a prompt.
    result = run(convert, b"")
    if result.returncode == 0 and result.stdout:
        return result.stdout
    if b"ENCRYPTED" not in head:
        raise SignError(f"{key} is not a private key openssl can read")
    if not sys.stdin.isatty():
        raise SignError(f"{key} is encrypted: put its passphrase in a file only you can read and "
                        "give it as KEY_PASSWORD_FILE=FILE, or run this in a terminal to type it")
    print(f"sign: {key} is encrypted; openssl asks for its passphrase", file=sys.stderr)
    result = run(convert, prompt=True, capture=True)
    if result.returncode != 0 or not result.stdout:
        raise SignError(f"cannot decrypt the private key {key}")
    return result.stdout


def public_key(command, key=None):
    result = run(command, key=key)
    return result.stdout.strip() if result.returncode == 0 else None


def check_pair(plain, cert):
    readable(cert, "certificate")
    cert_key = public_key(["openssl", "x509", "-in", cert, "-noout", "-pubkey"])
    if cert_key is None:
        raise SignError(f"{cert} is not a PEM certificate (a DER one converts with: "
                        "openssl x509 -inform der -in FILE -out FILE.pem)")
    if public_key(["openssl", "pkey", "-in", KEY_FILE, "-pubout"], plain) != cert_key:
        raise SignError("the key does not match the certificate: it is not the key the "
                        f"certificate {cert} was made for")


def subject(cert):
    result = run(["openssl", "x509", "-in", cert, "-noout", "-subject", "-nameopt", "oneline"])
    return result.stdout.decode().strip().removeprefix("subject=").strip()


def make_test_pair(folder):
    """A new key pair for tests; the key file is made under umask 077 and is the owner's only."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    key, cert = os.path.join(folder, "test.key"), os.path.join(folder, "test.crt")
    old = os.umask(0o077)
    try:
        result = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
                      "-days", "3650", "-subj", TEST_SUBJECT, "-keyout", key, "-out", cert])
    finally:
        os.umask(old)
    if result.returncode != 0:
        raise SignError("openssl could not make a key pair: " + result.stderr.decode().strip())
    os.chmod(key, 0o600)
    return key, cert


def unsignable(image):
    """Why sbsign cannot sign image (its PE machine), or None; a file that is no PE image is
    left to sbsign to refuse."""
    try:
        with open(image, "rb") as f:
            head = f.read(4096)
        pe, = struct.unpack_from("<I", head, 0x3C)
        signature, machine = struct.unpack_from("<4sH", head, pe)
    except (OSError, struct.error):
        return None
    if head[:2] != b"MZ" or signature != b"PE\0\0" or machine in SIGNED_MACHINES:
        return None
    return f"sbsign signs no images of PE machine {machine:#06x}: {image}"


def signed_name(image):
    stem, ext = os.path.splitext(image)
    return stem + ".signed" + ext


def sign_image(image, plain, cert, output, mode=0o644):
    """Signs image into output through a temporary file beside it, renamed only once the
    signature verifies: output is never an unsigned or half-written image."""
    folder = os.path.dirname(os.path.abspath(output))
    handle, temporary = tempfile.mkstemp(prefix=".signing-", suffix=".efi", dir=folder)
    os.close(handle)
    try:
        result = run(["sbsign", "--key", KEY_FILE, "--cert", cert, "--output", temporary, image],
                     key=plain)
        if result.returncode != 0:
            raise SignError(f"sbsign failed on {image}: " + result.stderr.decode().strip())
        result = run(["sbverify", "--cert", cert, temporary])
        if result.returncode != 0:
            raise SignError(f"the signed {image} does not verify: "
                            + (result.stderr or result.stdout).decode().strip())
        os.chmod(temporary, mode)
        os.replace(temporary, output)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


def sign(images, key, cert, password=None):
    """Signs each image with key and cert; returns the signed files."""
    if not images:
        raise SignError("no image to sign")
    for image in images:
        readable(image, "image")
        if unsignable(image):
            raise SignError(unsignable(image))
    plain = plain_key(key, password)
    check_pair(plain, cert)
    umask = os.umask(0o022)
    os.umask(umask)
    outputs = []
    for image in images:
        outputs.append(signed_name(image))
        sign_image(image, plain, cert, outputs[-1], 0o666 & ~umask)
    return outputs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--key", default=os.environ.get("KEY") or None)
    parser.add_argument("--cert", default=os.environ.get("CERT") or None)
    parser.add_argument("--password-file", default=os.environ.get("KEY_PASSWORD_FILE") or None)
    parser.add_argument("--keys-dir", default="build/keys")
    parser.add_argument("images", nargs="+")
    args = parser.parse_args()
    try:
        if args.key is None:
            if args.cert or args.password_file:
                raise SignError("CERT or KEY_PASSWORD_FILE given without KEY")
            key, cert = (os.path.join(args.keys_dir, n) for n in ("test.key", "test.crt"))
            if os.path.exists(key) and os.path.exists(cert):
                print(f"sign: no KEY given: using the throwaway test key pair in {args.keys_dir}/ "
                      "(no firmware trusts it unless you enrol its certificate)")
            else:
                key, cert = make_test_pair(args.keys_dir)
                print(f"sign: no KEY given: made a throwaway test key pair in {args.keys_dir}/ "
                      "(no firmware trusts it unless you enrol its certificate)")
        else:
            key, cert = args.key, args.cert
            if not cert:
                raise SignError("KEY given without CERT, the certificate that goes with it")
        password = read_password_file(args.password_file) if args.password_file else None
        left = {image: unsignable(image) for image in args.images if unsignable(image)}
        for output in sign([i for i in args.images if i not in left], key, cert, password):
            print(f"signed and verified: {output}")
        for why in left.values():
            print(f"left unsigned: {why}")
        print(f"signer: {subject(cert)}")
    except SignError as error:
        print(f"sign: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

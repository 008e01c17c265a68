class BootError(Exception):
    """The firmware could not be booted or did not get where it was asked to."""


# Low bits of the error statuses a shell reports for an image it could not run (and the boot
# manager names): here, where boot/loader.py reads them without loading firmware/edk2/, whose
# family reads the boot manager's lines through loader.py.
STATUS_NAMES = {0x1: "Load Error", 0x3: "Unsupported", 0xE: "Not Found",
                0x1A: "Security Violation", 0xF: "Access Denied"}

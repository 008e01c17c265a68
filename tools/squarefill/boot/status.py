"""The statuses the firmware reports for an image it could not run, by name."""

# Low bits of the error statuses a shell or a boot manager reports for an image it could not run.
STATUS_NAMES = {0x1: "Load Error", 0x3: "Unsupported", 0xE: "Not Found",
                0x1A: "Security Violation", 0xF: "Access Denied"}


def status_text(status: str) -> str:
    """0x80000003 as "0x80000003 (Unsupported)", where the code is one an image gets refused
    with."""
    try:
        value = int(status, 16)
    except ValueError:
        return status
    error = value >> 31 == 1 or value >> 63 == 1  # the high bit at 32 or 64 bits
    name = STATUS_NAMES.get(value & 0xFF) if error else None
    return f"{status} ({name})" if name else status

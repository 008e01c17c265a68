class BootError(Exception):
    """The firmware could not be booted or did not get where it was asked to."""


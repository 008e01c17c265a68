"""The firmware families behind one small interface, looked up by name: how a family starts the
test, what it prints when it is loaded and when it has nothing to boot, whether it can power the
machine off. The base class holds the defaults; a family is one module under firmware/ whose
FAMILY subclasses it, and one row in FAMILIES. Debian's builds of them (debian) and the firmware
a boot runs, checked (images), live beside them."""

import importlib
from typing import Optional


class Family:
    """A firmware family's ways; the defaults are a firmware that needs nothing written before it
    boots, runs its script at once and can power off."""

    name = ""
    countdown: Optional[str] = None  # the prompt a key press ends before the script runs
    shell_banner: Optional[str] = None  # what it prints once its shell is loaded
    nothing_to_boot: Optional[str] = None  # what it prints when it finds nothing to start
    can_shut_down = True
    writes_variable_store = False  # its start mode and boot options go into a variable store


FAMILIES = {"edk2": ".edk2"}  # name: module, relative to this package


def family(name: str) -> type[Family]:
    """The family named; a name not in FAMILIES is refused with the names there are."""
    if name not in FAMILIES:
        raise KeyError(f"no firmware family {name!r}: one of {', '.join(sorted(FAMILIES))}")
    found: type[Family] = importlib.import_module(FAMILIES[name], __name__).FAMILY
    return found

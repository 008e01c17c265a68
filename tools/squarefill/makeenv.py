"""The environment of a make that a tool or a test starts. A make hands its children its own
command line in MAKEFLAGS (JOBS=4 of `make test JOBS=4`, -n, its jobserver) and its depth in
MAKELEVEL; a make started under it would take those as given to itself: a `make test` started
by a test of `make test` would run the whole suite again, inside itself, without end."""

import os
from typing import Mapping

INHERITED = ("MAKEFLAGS", "MFLAGS", "GNUMAKEFLAGS", "MAKELEVEL", "MAKEOVERRIDES")


def clean(base: Mapping[str, str] | None = None, *, drop: tuple[str, ...] = (),
          **given: str) -> dict[str, str]:
    """base (this process's environment by default) less what a make above hands on and the
    names in drop, with given set."""
    environment = dict(os.environ if base is None else base)
    for name in (*INHERITED, *drop):
        environment.pop(name, None)
    environment.update(given)
    return environment

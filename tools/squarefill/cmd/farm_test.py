"""make farm-test: the LAVA jobs run by a local dispatcher (farm/dispatch.py)."""

import sys

from ..farm.dispatch import main

if __name__ == "__main__":
    sys.exit(main())

"""make farm-test: the LAVA jobs run by a local dispatcher (farm/dispatch.py)."""

import sys

from ..farm.dispatch import main
from .. import stops

if __name__ == "__main__":
    stops.exit_on_stop()
    sys.exit(main())

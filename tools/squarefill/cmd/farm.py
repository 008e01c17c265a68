"""make farm: the LAVA jobs, written by farm/lavajob.py."""

import sys

from ..farm.lavajob import main
from .. import stops

if __name__ == "__main__":
    stops.exit_on_stop()
    sys.exit(main())

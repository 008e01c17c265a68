"""make farm: the LAVA jobs, written by farm/lavajob.py."""

import sys

from ..farm.lavajob import main

if __name__ == "__main__":
    sys.exit(main())

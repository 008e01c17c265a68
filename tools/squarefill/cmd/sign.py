"""make sign: the images signed by sign.py."""

import sys

from ..sign import main
from .. import stops

if __name__ == "__main__":
    stops.exit_on_stop()
    sys.exit(main())

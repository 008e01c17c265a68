"""make stick: the stick image, built by stick/build.py."""

import sys

from ..stick.build import main
from .. import stops

if __name__ == "__main__":
    stops.exit_on_stop()
    sys.exit(main())

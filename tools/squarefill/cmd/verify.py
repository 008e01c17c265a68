"""make verify: a stick's results judged by stick/verify.py."""

import sys

from ..stick.verify_command import main
from .. import stops

if __name__ == "__main__":
    stops.exit_on_stop()
    sys.exit(main())

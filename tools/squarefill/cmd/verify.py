"""make verify: a stick's results judged by stick/verify.py."""

import sys

from ..stick.verify_command import main

if __name__ == "__main__":
    sys.exit(main())

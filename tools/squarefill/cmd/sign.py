"""make sign: the images signed by sign.py."""

import sys

from ..sign import main

if __name__ == "__main__":
    sys.exit(main())

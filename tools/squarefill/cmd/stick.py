"""make stick: the stick image, built by stick/build.py."""

import sys

from ..stick.build import main

if __name__ == "__main__":
    sys.exit(main())

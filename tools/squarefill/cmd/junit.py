"""JUnit files merged by farm/junit.py (tools/test.sh's last step)."""

import sys

from ..farm.junit import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

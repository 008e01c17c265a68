"""JUnit files merged by farm/junit.py (tools/test.sh's last step)."""

import sys

from ..farm.junit import main
from .. import stops

if __name__ == "__main__":
    stops.exit_on_stop()
    sys.exit(main(sys.argv[1:]))

"""The target table's facts for the Makefile, CMake and tools/install-deps.sh, which read them
here rather than repeat them. Needs nothing but Python itself.

    facts.py make                # default=ia32 and the targets, for the Makefile
    facts.py json                # the target rows as JSON, for CMake's string(JSON)
    facts.py missing PURPOSE...  # the Debian packages missing for those purposes, one a line
    facts.py packages            # every package any purpose needs
    facts.py purposes            # the purposes' names
    facts.py llvm                # the newest LLVM release a target row names (19), or nothing
    facts.py stick-firmware ARCH FIRMWARE  # "1" when make run boots the stick on that firmware
"""

import dataclasses
import json
import sys

from squarefill.targets import DEFAULT_TARGET, TARGETS, one_of


def main(argv: list[str]) -> int:
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    what, rest = argv[0], argv[1:]
    if what == "make":
        print(" ".join([f"default={DEFAULT_TARGET}", *TARGETS]))
        return 0
    if what == "json":
        rows = {arch: dataclasses.asdict(row) for arch, row in TARGETS.items()}
        print(json.dumps({"default": DEFAULT_TARGET, "targets": rows, "order": list(TARGETS)}))
        return 0
    # The package table brings every firmware family with it: every make, and every CMake
    # configure, asks one of the two above and needs only the target rows.
    from squarefill.firmware import debian as packages
    if what == "missing":
        if "all" in rest:
            rest = list(packages.PURPOSES)
        unknown = [p for p in rest if p not in packages.PURPOSES]
        if unknown:
            print(f"install-deps: unknown purpose '{unknown[0]}': use "
                  f"{one_of(list(packages.PURPOSES) + ['all'])}", file=sys.stderr)
            return 2
        needs = [need for purpose in rest for need in packages.PURPOSES[purpose]]
        print("\n".join(packages.missing(needs)))
    elif what == "packages":
        print("\n".join(packages.every_package()))
    elif what == "llvm":
        print(packages.newest_llvm() or "")
    elif what == "purposes":
        print(" ".join(packages.PURPOSES))
    elif what == "stick-firmware" and len(rest) == 2:
        from squarefill.options import stick_firmware
        print("1" if stick_firmware({"ARCH": rest[0], "FIRMWARE": rest[1]}) else "")
    else:
        print(f"facts.py: unknown question {what!r}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

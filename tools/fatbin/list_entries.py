#!/usr/bin/env python3
"""Usage: tools/fatbin/list_entries.py FILE

Prints the entries of the fat binaries in FILE (a fat binary, or a program or library with an
.nv_fatbin section) as one JSON array, walked by the tools' own reader (sass90lib), which the
tests hold up against the library's walker on the same files.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sass90"))
import sass90lib  # noqa: E402


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        blob = sass90lib.fatbin_blob(data)
    except sass90lib.ElfError as error:
        print("list_entries: %s: %s" % (sys.argv[1], error), file=sys.stderr)
        return 1
    json.dump(list(sass90lib.fatbin_entries(blob)), sys.stdout)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())

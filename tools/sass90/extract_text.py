#!/usr/bin/env python3
"""Usage: extract_text.py CUBIN OUT_DIR

Writes the bytes of every kernel text section (.text.*) of a cubin into OUT_DIR/SECTION.bin,
the form the reference disassembler reads (nvdisasm -b SM90 -hex FILE).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sass90lib as L  # noqa: E402


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        secs = L.cubin_text_sections(data)
    except L.ElfError as e:
        sys.exit("error: %s: %s" % (sys.argv[1], e))
    os.makedirs(sys.argv[2], exist_ok=True)
    for name, body in secs:
        path = os.path.join(sys.argv[2], name.replace("/", "_") + ".bin")
        with open(path, "wb") as f:
            f.write(body)
        print("%s %d" % (path, len(body) // L.WORD_BYTES))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Lists message ids found in the given text files.

For every hexadecimal status id of the system's message families it prints the
id, whether host/catalogue_table.inc already has an entry for it, and the
places where the id occurs with a window of surrounding text. Used by hand
while filling the message catalogue; it writes nothing.

    tools/catalogue_ids.py [--missing] [--ids-only] [--window N] FILE...
"""
import argparse
import os
import re
import sys

FAMILIES = ("867fd", "843fe8", "803fc", "8c7fe8", "87ffc0")
ID_RE = re.compile(r"0x(?:%s)[0-9a-f]+\b" % "|".join(FAMILIES), re.IGNORECASE)
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host",
                     "catalogue_table.inc")
TABLE_RE = re.compile(r"\{0x([0-9a-fA-F]{8})u,")


def table_ids():
    try:
        with open(TABLE, encoding="utf-8") as f:
            return {m.group(1).lower() for m in TABLE_RE.finditer(f.read())}
    except OSError:
        return set()


def collect(paths, window):
    found = {}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for m in ID_RE.finditer(text):
            key = m.group(0).lower()
            if len(key) != 10:
                continue  # family prefixes written on their own
            start = max(0, m.start() - window)
            end = min(len(text), m.end() + window)
            snippet = " ".join(text[start:end].split())
            line = text.count("\n", 0, m.start()) + 1
            found.setdefault(key, []).append((os.path.basename(path), line, snippet))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="+")
    parser.add_argument("--missing", action="store_true", help="only ids without an entry")
    parser.add_argument("--ids-only", action="store_true", help="print the ids alone")
    parser.add_argument("--window", type=int, default=220, help="characters of text around an id")
    args = parser.parse_args()

    have = table_ids()
    found = collect(args.files, args.window)
    shown = 0
    for key in sorted(found):
        present = key[2:] in have
        if args.missing and present:
            continue
        shown += 1
        if args.ids_only:
            print(key)
            continue
        print("=== %s%s (%d places)" % (key, " [in table]" if present else "", len(found[key])))
        seen = set()
        for name, line, snippet in found[key]:
            if snippet in seen:
                continue
            seen.add(snippet)
            print("  %s:%d: ...%s..." % (name, line, snippet))
    missing = sum(1 for k in found if k[2:] not in have)
    print("# %d ids, %d without an entry, %d shown" % (len(found), missing, shown), file=sys.stderr)


if __name__ == "__main__":
    main()

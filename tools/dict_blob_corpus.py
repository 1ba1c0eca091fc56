#!/usr/bin/env python3
"""Writes the seed corpus of the dictionary blob fuzzer: small blobs in
both byte orders, laid out as the blob format describes (header of 44
bytes, 80-byte node records of twenty 32-bit fields, texts behind them)."""
import os
import struct
import sys

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "fuzz", "dict_blob_corpus")


def descriptor(order):
    code = 1 if order == "<" else 2
    return b"GXDR" + bytes([code, 8, 1, code]) + bytes(16)


def node(order, role, index, name, fmt="", label="", extra=b"", kind=1, width=8):
    enc = "utf-16-le" if order == "<" else "utf-16-be"
    fields = [2, kind, role, 73, 0, index, len(name), len(fmt), 0x300, width, 12, 0, 0,
              len(extra), 0, 0, 0, len(label), 0, 0]
    rec = struct.pack(order + "20I", *[f & 0xFFFFFFFF for f in fields])
    return rec + name.encode(enc) + fmt.encode(enc) + label.encode(enc) + extra


def blob(order, nodes, flags=0):
    body = b"".join(nodes)
    total = 44 + len(body)
    return descriptor(order) + struct.pack(order + "qiiI", total, len(nodes), 2, flags) + body


def main():
    os.makedirs(OUT, exist_ok=True)
    for order, tag in (("<", "le"), (">", "be")):
        seeds = {
            "empty": blob(order, []),
            "one": blob(order, [node(order, 0, 1, "age")]),
            "odd": blob(order, [node(order, 0, 3, "alpha", "$F", "The alpha", b"\x09\x08\x07"),
                                node(order, 6, -4, "b", extra=b"\x01", kind=0),
                                node(order, 3, 0x7FFFFFFF, "\uffff\u0001", kind=0)]),
            "dups": blob(order, [node(order, 0, 1, "same")] * 3, flags=1),
        }
        for name, data in seeds.items():
            with open(os.path.join(OUT, f"{name}_{tag}.bin"), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())

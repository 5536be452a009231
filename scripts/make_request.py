#!/usr/bin/env python3
"""Writes archive request files for vemra-zip.

A request file is the magic b"QZWZIP1\\n", a big-endian 32-bit entry count, the root
folder name, then a source path and an entry name for each entry; every string is a
big-endian 32-bit length followed by that many bytes.

As a program:
    make_request.py OUT [--root NAME] SRC ENTRY [SRC ENTRY ...]

As a module (tests import it):
    build_request(root, [(source, entry), ...]) -> bytes
    request_string(text) -> bytes
"""

import argparse
import os
import struct
import sys

MAGIC = b"QZWZIP1\n"
MAX_ENTRIES = 1000
MAX_STRING_BYTES = 1048576


def _as_bytes(text):
    return os.fsencode(text) if isinstance(text, str) else bytes(text)


def request_string(text):
    """One request string: big-endian length, then the bytes (no terminator)."""
    data = _as_bytes(text)
    return struct.pack(">I", len(data)) + data


def build_request(root, entries, count=None):
    """The bytes of a request file.

    root: the root folder name (b"" for none); entries: (source path, entry name) pairs.
    Strings may be bytes or str (str is encoded as file names are, so undecodable
    bytes survive). Nothing is checked here, so tests can build refused files too;
    count, when given, is written in place of len(entries).
    """
    entries = list(entries)
    parts = [MAGIC, struct.pack(">I", len(entries) if count is None else count),
             request_string(root)]
    for source, entry in entries:
        parts.append(request_string(source))
        parts.append(request_string(entry))
    return b"".join(parts)


def write_request(path, root, entries):
    with open(path, "wb") as out:
        out.write(build_request(root, entries))


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Write a vemra-zip request file.",
        usage="%(prog)s OUT [--root NAME] SRC ENTRY [SRC ENTRY ...]")
    parser.add_argument("out", metavar="OUT", help="request file to write")
    parser.add_argument("--root", default="",
                        help="root folder name: the archive starts with NAME/ (default: none)")
    parser.add_argument("pairs", metavar="SRC ENTRY", nargs="+",
                        help="source path on disk and its entry name in the archive")
    args = parser.parse_args(argv)

    if len(args.pairs) % 2 != 0:
        parser.error("every SRC needs an ENTRY")
    entries = list(zip(args.pairs[0::2], args.pairs[1::2]))
    if len(entries) > MAX_ENTRIES:
        parser.error("at most %d entries" % MAX_ENTRIES)
    for text in [args.root] + args.pairs:
        data = _as_bytes(text)
        if len(data) > MAX_STRING_BYTES or b"\0" in data:
            parser.error("strings are at most %d bytes, without NUL" % MAX_STRING_BYTES)
    write_request(args.out, args.root, entries)
    return 0


if __name__ == "__main__":
    sys.exit(main())

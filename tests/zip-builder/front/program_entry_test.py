#!/usr/bin/env python3
"""vemra-zip's command line and request-file checks, run on the built program.

Usage: program_entry_test.py VEMRA_ZIP [unittest arguments]
"""

import concurrent.futures
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "scripts"))
import make_request  # noqa: E402

VEMRA_ZIP = None

VERSION_LINE = b"vemra-zip/3 ISA-L/2.31.1 level=0 minizip-ng/4.2.2 scan=overlapped workers=4\n"
ERROR_LINE = re.compile(rb"^ZIP_ERROR phase=([a-z_]+) code=(-?\d+) errno=(-?\d+)$")


def run(args, argv0=None):
    return subprocess.run([argv0 or VEMRA_ZIP] + list(args), executable=VEMRA_ZIP,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


def run_all(argument_lists):
    """Runs the program once per argument list, side by side (start-up dominates)."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        return list(pool.map(run, argument_lists))


class ProgramEntryTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.source = self.path("source.txt")
        with open(self.source, "wb") as f:
            f.write(b"hello\n")

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def assert_error(self, result, phase):
        """Exactly one error line with this phase and code -1, nothing on stdout, exit 1."""
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        match = ERROR_LINE.match(lines[0])
        self.assertIsNotNone(match, result.stderr)
        self.assertEqual(match.group(1), phase.encode())
        self.assertEqual(match.group(2), b"-1")
        self.assertTrue(result.stderr.endswith(b"\n"))
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.returncode, 1)

    def assert_silent_failure(self, result):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, b"", b""))

    def run_requests(self, cases):
        """Writes each named request file and runs the program on it; name -> result."""
        argument_lists = []
        for number, data in enumerate(cases.values()):
            request = self.path("request%d.bin" % number)
            with open(request, "wb") as f:
                f.write(data)
            argument_lists.append([self.path("out%d.zip" % number), request])
        return dict(zip(cases, run_all(argument_lists)))

    def test_version_prints_one_line_and_nothing_else(self):
        result = run(["--version"])
        self.assertEqual(result.stdout, VERSION_LINE)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)

    def test_wrong_argument_lists(self):
        cases = [
            [],
            ["--VERSION"],
            ["--version "],
            ["-version"],
            ["out.zip"],
            [""],
            ["a", "b", "c"],
            ["--version", "a", "b"],
        ]
        for args, result in zip(cases, run_all(cases)):
            with self.subTest(args=args):
                self.assert_error(result, "arguments")

    def test_version_with_a_second_argument_is_an_output_path(self):
        self.assert_error(run(["--version", self.path("missing.bin")]), "request_open")

    def test_argument_that_is_not_utf8_ends_quietly(self):
        # The platform hands such a byte to wmain as an unpaired surrogate.
        cases = [
            ([b"--version\xff"], None),
            ([b"out\x80.zip", b"req.bin"], None),
            ([b"out.zip", b"req\xc0\xaf.bin"], None),
            (["--version"], b"vemra-zip\xfe"),
        ]
        for args, argv0 in cases:
            with self.subTest(args=args, argv0=argv0):
                self.assert_silent_failure(run(args, argv0))

    def test_request_file_that_cannot_be_opened(self):
        os.mkdir(self.path("folder"))
        for name in ["missing.bin", "folder"]:
            with self.subTest(name):
                self.assert_error(run([self.path("out.zip"), self.path(name)]), "request_open")

    def test_request_header_failures(self):
        good = make_request.build_request(b"", [(self.source, b"a.txt")])
        magic = make_request.MAGIC
        cases = {
            "empty file": b"",
            "7 bytes": magic[:7],
            "magic only": magic,
            "short count": magic + b"\x00\x00\x01",
            "count 0": magic + struct.pack(">I", 0) + good[12:],
            "count 1001": make_request.build_request(
                b"", [(self.source, b"e%d" % i) for i in range(1001)]),
            "little-endian count 1": magic + b"\x01\x00\x00\x00" + good[12:],
        }
        for position in range(len(magic)):
            changed = bytearray(good)
            changed[position] ^= 0x01
            cases["magic byte %d off" % position] = bytes(changed)
        for name, result in self.run_requests(cases).items():
            with self.subTest(name):
                self.assert_error(result, "request_format")

    def test_unreadable_root_name_ends_quietly(self):
        header = make_request.MAGIC + struct.pack(">I", 1)
        entry = make_request.request_string(self.source) + make_request.request_string(b"a")
        cases = {
            "file ends in the length": header + b"\x00\x00",
            "file ends in the name": header + struct.pack(">I", 10) + b"abc",
            "0x00 in the name": header + make_request.request_string(b"ro\0ot") + entry,
            "one byte over 1 MiB": header + make_request.request_string(b"r" * 1048577) + entry,
        }
        for name, result in self.run_requests(cases).items():
            with self.subTest(name):
                self.assert_silent_failure(result)

    def test_request_entry_failures(self):
        src = self.source.encode()
        complete = make_request.build_request(b"Root", [(src, b"a.txt"), (src, b"b.txt")])
        cases = {
            "file ends after the root name": make_request.build_request(b"Root", [], count=1),
            "second entry missing": make_request.build_request(b"", [(src, b"a")], count=2),
            "file ends in the source path": complete[:-len(b"b.txt") - 4 - 3],
            "file ends in an entry name length": complete[:-len(b"b.txt") - 1],
            "file ends in the entry name": complete[:-1],
            "0x00 in a source path": make_request.build_request(b"", [(src + b"\0", b"a")]),
            "0x00 in an entry name": make_request.build_request(b"", [(src, b"a\0b")]),
            "source path over 1 MiB": make_request.build_request(b"", [(b"s" * 1048577, b"a")]),
            "entry name over 1 MiB": make_request.build_request(b"", [(src, b"n" * 1048577)]),
        }
        for name, result in self.run_requests(cases).items():
            with self.subTest(name):
                self.assert_error(result, "request_entry")

    def test_valid_requests_pass_the_checks(self):
        # What the run then does is the run driver's; here only the reading must succeed.
        src = self.source.encode()
        cases = {
            "1 entry": make_request.build_request(b"", [(src, b"a.txt")]),
            "1000 entries": make_request.build_request(
                b"Root", [(src, b"e%04d.txt" % i) for i in range(1000)]),
            "trailing bytes": make_request.build_request(b"", [(src, b"a.txt")]) + b"\0junk" * 9,
            "entry name of 1 MiB": make_request.build_request(b"", [(src, b"n" * 1048576)]),
            "empty strings": make_request.build_request(b"", [(b"", b"")]),
        }
        for name, result in self.run_requests(cases).items():
            with self.subTest(name):
                for line in result.stderr.splitlines():
                    match = ERROR_LINE.match(line)
                    if match:
                        self.assertFalse(match.group(1).startswith(b"request_"), line)
                        self.assertNotEqual(match.group(1), b"arguments", line)


class MakeRequestTest(unittest.TestCase):
    def test_layout(self):
        # Written out by hand from the format: magic, count, root, then source/entry pairs.
        expected = (b"QZWZIP1\n" + b"\x00\x00\x00\x02" + b"\x00\x00\x00\x04Root" +
                    b"\x00\x00\x00\x03a/b" + b"\x00\x00\x00\x01b" +
                    b"\x00\x00\x00\x00" + b"\x00\x00\x00\x02\xc3\xa9")
        self.assertEqual(
            make_request.build_request(b"Root", [(b"a/b", b"b"), (b"", "\u00e9")]), expected)

    def test_command_line_writes_the_same_bytes(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "r.bin")
            subprocess.run([sys.executable, make_request.__file__, out, "--root", "Top",
                            "src/a", "a", "src/b", "b"], check=True)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), make_request.build_request(
                    b"Top", [(b"src/a", b"a"), (b"src/b", b"b")]))


if __name__ == "__main__":
    VEMRA_ZIP = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])

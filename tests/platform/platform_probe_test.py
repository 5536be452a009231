"""The platform layer against independent sources of truth: Python's UTF-8 and UTF-16
codecs for the conversions and the entry point, os.lstat for what enumeration reports, and
strace for the system calls that enumeration and reading cost (skipped without strace).

Usage: platform_probe_test.py PATH_OF_platform_probe
"""

import datetime
import os
import random
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

PROBE = None
NO_UNICODE_TRANSLATION = "E1113"
LONE_SURROGATE = re.compile("[\ud800-\udfff]")
# FILETIME counts 100 ns ticks from 1601-01-01; the offset comes from the calendar here.
EPOCH_TICKS = (
    datetime.datetime(1970, 1, 1) - datetime.datetime(1601, 1, 1)
) // datetime.timedelta(microseconds=1) * 10


def units_of(text):
    """UTF-16 code units of a str that may hold lone surrogates, dotted hex."""
    data = text.encode("utf-16-le", "surrogatepass")
    units = [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]
    return ".".join("%04x" % unit for unit in units) or "-"


def run(*arguments, **options):
    return subprocess.run([PROBE, *arguments], capture_output=True, check=False, **options)


class Conversions(unittest.TestCase):
    def setUp(self):
        self.random = random.Random(20240611)

    def byte_strings(self):
        # Bytes that sit at the edges of the UTF-8 ranges, mixed with plain ones.
        interesting = [0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                       0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5,
                       0xF8, 0xFE, 0xFF]
        for _ in range(4000):
            length = self.random.randint(1, 8)
            yield bytes(self.random.choice(interesting) if self.random.random() < 0.8
                        else self.random.randint(0, 255) for _ in range(length))
        yield "caf\u00e9 \u20ac \U0001F600 \U0010FFFF".encode()

    def convert(self, command, samples):
        """(sample, strict answer, lax answer) for each sample, a list of byte or unit values."""
        lines = "".join(".".join("%x" % value for value in sample) + "\n" for sample in samples)
        result = run(command, input=lines.encode())
        self.assertEqual(0, result.returncode, result.stderr)
        answers = [line.split(" ") for line in result.stdout.decode().splitlines()]
        self.assertEqual(len(samples), len(answers))
        return [(sample, strict, lax) for sample, (strict, lax) in zip(samples, answers)]

    def test_decoding_agrees_with_python(self):
        for sample, strict, lax in self.convert("decode", list(self.byte_strings())):
            try:
                expected_strict = units_of(sample.decode("utf-8"))
            except UnicodeDecodeError:
                expected_strict = NO_UNICODE_TRANSLATION
            with self.subTest(sample=sample.hex()):
                self.assertEqual(expected_strict, strict)
                self.assertEqual(units_of(sample.decode("utf-8", "replace")), lax)

    def test_encoding_agrees_with_python(self):
        choices = [0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xE9, 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDC80,
                   0xDFFF, 0xE000, 0xFFFD, 0xFFFF]
        samples = [[self.random.choice(choices) for _ in range(self.random.randint(1, 6))]
                   for _ in range(3000)]
        for sample, strict, lax in self.convert("encode", samples):
            raw = b"".join(unit.to_bytes(2, "little") for unit in sample)
            # surrogatepass pairs what forms a pair and keeps the rest as lone surrogates.
            text = raw.decode("utf-16-le", "surrogatepass")
            if LONE_SURROGATE.search(text):
                expected_strict = NO_UNICODE_TRANSLATION
            else:
                expected_strict = text.encode("utf-8").hex()
            with self.subTest(units=sample):
                self.assertEqual(expected_strict, strict)
                self.assertEqual(LONE_SURROGATE.sub("\ufffd", text).encode("utf-8").hex(), lax)


class EntryPoint(unittest.TestCase):
    ARGUMENTS = [b"plain", "caf\u00e9".encode(), b"\xff\xfe", b"\xed\xa0\x80",
                 b"a\xf0\x9f\x98\x80b", b"\xc3", b"x\x80y", "\U0010FFFF".encode(),
                 b"\xf4\x90\x80\x80", b""]

    def test_arguments_reach_wmain_with_undecodable_bytes_as_lone_surrogates(self):
        rng = random.Random(7)
        arguments = self.ARGUMENTS + [bytes(rng.randint(1, 255) for _ in range(12))
                                      for _ in range(50)]
        result = run("argv", *arguments)
        self.assertEqual(0, result.returncode, result.stderr)
        expected = [units_of(a.decode("utf-8", "surrogateescape")) for a in arguments]
        self.assertEqual(expected, result.stdout.decode().splitlines())

    def test_environment_reaches_wmain_the_same_way(self):
        environment = dict(os.environb)
        environment[b"VEMRA_PROBE"] = b"caf\xe9-\xc3\xa9"
        result = run("env", "VEMRA_PROBE", env=environment)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual([units_of("VEMRA_PROBE=caf\udce9-\u00e9")],
                         result.stdout.decode().splitlines())

    def test_standard_error_is_unbuffered(self):
        result = run("stderr")
        self.assertEqual(3, result.returncode)
        self.assertEqual(b"unflushed", result.stderr)


class Enumeration(unittest.TestCase):
    def test_entries_match_lstat(self):
        with tempfile.TemporaryDirectory() as top:
            folder = os.path.join(top, "tree").encode()
            os.mkdir(folder)

            def path(name):
                return os.path.join(folder, name)

            for name, size in [(b"plain.txt", 3), (b"caf\xe9.bin", 70000), (b".hidden", 1),
                               (b"\xed\xa0\x80", 0), ("\U0001F600".encode(), 5)]:
                with open(path(name), "wb") as f:
                    f.write(b"z" * size)
            os.chmod(path(b".hidden"), 0o444)
            os.mkdir(path(b"sub\xff"))
            os.mkdir(path(b".dotfolder"), 0o555)
            os.symlink(b"plain.txt", path(b"file-link"))
            os.symlink(b"sub\xff", path(b"folder-link"))
            os.mkfifo(path(b"fifo"))
            server = socket.socket(socket.AF_UNIX)
            server.bind(path(b"sock"))
            server.close()
            os.utime(path(b"plain.txt"), ns=(1, 1_000_000_000 * 1_234_567_890 + 987_654_321))

            result = run("list", os.path.join(folder, b"*"))
            self.assertEqual(0, result.returncode, result.stderr)
            lines = result.stdout.decode().splitlines()
            self.assertEqual("end 18", lines[-1])
            seen = {}
            for line in lines[:-1]:
                units, attributes, size, ticks = line.split(" ")
                seen[units] = (int(attributes, 16), int(size), int(ticks))

            expected = {}
            for name in os.listdir(folder) + [b".", b".."]:
                info = os.lstat(path(name))
                if stat.S_ISREG(info.st_mode):
                    attributes, size = 0x20, info.st_size
                elif stat.S_ISDIR(info.st_mode):
                    attributes, size = 0x10, 0
                else:
                    attributes, size = 0x400, 0
                    if stat.S_ISLNK(info.st_mode) and os.path.isdir(path(name)):
                        attributes |= 0x10
                if (stat.S_ISREG(info.st_mode) or stat.S_ISDIR(info.st_mode)) and \
                        not info.st_mode & stat.S_IWUSR:
                    attributes |= 0x01
                if name.startswith(b".") and name not in (b".", b".."):
                    attributes |= 0x02
                ticks = info.st_mtime_ns // 100 + EPOCH_TICKS
                expected[units_of(os.fsdecode(name))] = (attributes, size, ticks)
            self.assertEqual(expected, seen)


def traced(*arguments):
    """The probe's system calls, one strace line each, or None when strace cannot run."""
    if shutil.which("strace") is None:
        return None
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "trace")
        result = subprocess.run(["strace", "-qq", "-o", log, PROBE, *arguments],
                                capture_output=True, check=False)
        if result.returncode != 0 or not os.path.exists(log):
            return None  # no ptrace here (a restricted container)
        with open(log, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()


def calls_on(lines, opened_path):
    """The calls made between the open of `opened_path` and the close of its descriptor."""
    opening = re.compile(r'^openat\(AT_FDCWD, "%s", .*\) = (\d+)$' % re.escape(opened_path))
    for index, line in enumerate(lines):
        match = opening.match(line)
        if match:
            fd = match.group(1)
            following = []
            for call in lines[index + 1:]:
                if call.startswith("close(%s)" % fd):
                    return fd, following
                following.append(call)
    raise AssertionError("no open of %s in the trace" % opened_path)


class SystemCallCost(unittest.TestCase):
    def test_enumeration_costs_one_stat_per_entry(self):
        with tempfile.TemporaryDirectory() as top:
            folder = os.path.join(top, "many")
            os.mkdir(folder)
            for i in range(2000):
                open(os.path.join(folder, "file-%04d" % i), "wb").close()
            os.symlink("file-0000", os.path.join(folder, "link"))
            lines = traced("list", os.path.join(folder, "*"))
            if lines is None:
                self.skipTest("strace cannot run here")
            fd, calls = calls_on(lines, folder)
            # (fdopendir's own check of the folder, with an empty name, is once per folder.)
            stats = [c for c in calls
                     if re.match(r'^(newfstatat|fstatat64|statx)\(%s, "[^"]' % fd, c)]
            # 2001 names, "." and "..", and one look through the link at its target.
            self.assertEqual(2003 + 1, len(stats))
            self.assertEqual([], [c for c in calls if c.startswith("openat(")])
            reads = [c for c in calls if c.startswith("getdents64(")]
            self.assertLessEqual(len(reads), 2000 // 100 + 2)

    def test_reading_a_file_costs_one_stat_per_information_request(self):
        with tempfile.TemporaryDirectory() as top:
            path = os.path.join(top, "data")
            with open(path, "wb") as f:
                f.write(os.urandom(3 << 20))
            lines = traced("read", path)
            if lines is None:
                self.skipTest("strace cannot run here")
            fd, calls = calls_on(lines, path)
            names = [re.match(r"^(\w+)\(", c).group(1) for c in calls]
            stats = [c for c in calls if re.match(
                r'^(fstat\(%s,|newfstatat\(%s, "",|statx\(%s, "",)' % (fd, fd, fd), c)]
            # One in the open, which also answers the information request before reading, and
            # one for the request after reading.
            self.assertEqual(2, len(stats), calls)
            # Three full reads and the one that finds the end; the sequential hint for a file
            # this large; nothing else on the file (the allocator's own calls aside).
            self.assertEqual(4, names.count("read"), calls)
            on_file = [c for c in calls if re.match(r"^\w+\(%s[,)]" % fd, c)]
            self.assertEqual(len(on_file), len(stats) + 4 + names.count("fadvise64"), calls)
            # No path is looked up again once the file is open.
            self.assertEqual([], [c for c in calls if "AT_FDCWD" in c], calls)

if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()

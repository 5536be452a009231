#!/usr/bin/env python3
"""vemra-zip end to end, failure paths: each ends with its exact error line, exit code 1
and an archive that readers open, holding the entries written before the failure.

Sources are changed while the archive writer is held still on a full output pipe
(e2e_support.HeldRun), never by waiting for time to pass.

Usage: VEMRA_ZIP=path/to/vemra-zip failure_paths_test.py [unittest arguments]
"""

import os
import subprocess
import tempfile
import unittest
import zipfile
import zlib

from e2e_support import (DEADLINE_SECONDS, PIPELINE_START, SCAN_END, ZIP_CLOSE_BEGIN, HeldRun,
                         Run, check_with_unzip, child_environment, clear, compressible,
                         expected_items, held_line, incompressible, program,
                         run_zip, write_file, write_request)

MZ_OPEN_ERROR = -111
SMALL = 50000
# Random data streams slowly enough that the writer is still inside this file when its
# first unforced PROGRESS line is due.
LONG_SIZE = 256 * 1024**2
ATTEMPTS = 3
_long_data = []


def long_data():
    if not _long_data:
        _long_data.append(incompressible(LONG_SIZE, 5))
    return _long_data[0]


def append_byte(path):
    with open(path, "ab") as f:
        f.write(b"+")


def touch_later(path):
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 2_000_000_000))


def truncate(path):
    os.truncate(path, 0)


class FailurePathsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.archive = self.path("out.zip")

    def path(self, *parts):
        return os.path.join(self.tmp.name, *parts)

    def request(self, entries, root=""):
        request = self.path("request.bin")
        write_request(request, root, entries)
        return request

    def small_file(self, name, seed):
        path = self.path(name)
        write_file(path, compressible(SMALL, seed))
        return path

    def small_file_behind_the_window(self):
        """A layout whose last item, a small file, is read only after the scan: a worker can
        claim item 8 only once the writer is past item 0 (eight ring slots), and the writer
        is held inside item 0, a long file. Returns the entries before the target (the long
        file and seven small ones), the target's path, and make_sources, which (re)creates
        every file after clearing whatever a change left at the target."""
        long_path = self.path("long.bin")
        before = [(long_path, "long.bin")] + [(self.path("s%d" % i), "s%d" % i)
                                              for i in range(1, 8)]
        target = self.path("target")

        def make_sources():
            write_file(long_path, long_data())
            for i in range(1, 8):
                write_file(self.path("s%d" % i), compressible(SMALL, i))
            clear(target)
            write_file(target, compressible(SMALL, 8))

        return before, target, make_sources

    def run_held(self, entries, make_sources, change, ready):
        """Holds the writer at its first unforced PROGRESS line once the scan has ended,
        applies `change`, and lets the run finish. ready(held line) must show that the
        writer stood where the test needs it; the line is due 200 ms into the run, so on a
        machine fast or slow enough to be elsewhere then, the run is made again."""
        for _ in range(ATTEMPTS):
            make_sources()
            held = HeldRun(self.archive, self.request(entries))
            self.addCleanup(held.kill)
            held.wait_until_held(SCAN_END)
            change()
            run = held.release()
            if ready(held_line(run)):
                return run
        self.fail("the writer was never held where the test needs it:\n" + run.describe())

    def assert_failed_run(self, run, phase, code, scan_status="complete"):
        """One error line with this phase and code, the run's frame lines, no DONE."""
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertEqual([(p, c) for p, c, _ in run.errors()], [(phase, str(code))],
                         run.describe())
        self.assertEqual(run.err_lines[0], PIPELINE_START)
        self.assertRegex(run.err_lines[-1], ZIP_CLOSE_BEGIN)
        scan_end = [SCAN_END.match(l) for l in run.err_lines if SCAN_END.match(l)]
        self.assertEqual([m.group(3) for m in scan_end], [scan_status])
        self.assertEqual(run.out_lines[:2], ["PROGRESS 0 0 0 0", "DISCOVERED 0"])
        self.assertFalse([l for l in run.out_lines if l.startswith("DONE")], run.stdout)

    def assert_archive_holds(self, sources_and_names, extra_allowed=()):
        """The archive opens and its first entries are exactly these files, intact; only
        an entry named in extra_allowed (one a failure left open) may follow."""
        with zipfile.ZipFile(self.archive) as archive:
            infos = archive.infolist()
            names = [info.filename for info in infos]
            expected = [name for _, name in sources_and_names]
            self.assertEqual(names[:len(expected)], expected)
            self.assertLessEqual(set(names[len(expected):]), set(extra_allowed), names)
            for (source, name), info in zip(sources_and_names, infos):
                with open(source, "rb") as f:
                    data = f.read()
                self.assertEqual(archive.read(info), data, name)
                self.assertEqual(info.CRC, zlib.crc32(data), name)
        if len(infos) == len(sources_and_names):
            check_with_unzip(self, self.archive)

    def test_output_in_a_missing_folder(self):
        source = self.small_file("a.txt", 1)
        self.archive = self.path("missing", "out.zip")
        run = run_zip(self.archive, self.request([(source, "a.txt")]))
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertEqual(run.stdout, "")
        self.assertEqual(len(run.err_lines), 1, run.describe())
        self.assertRegex(run.err_lines[0],
                         r"^ZIP_ERROR phase=archive_open code=%d errno=\d+$" % MZ_OPEN_ERROR)
        self.assertFalse(os.path.exists(self.path("missing")))

    def test_small_file_changed_after_the_scan(self):
        before, target, make_sources = self.small_file_behind_the_window()
        for change in [append_byte, touch_later]:
            with self.subTest(change=change.__name__):
                run = self.run_held(before + [(target, "target")], make_sources,
                                    lambda: change(target), lambda line: line[1] == 0)
                self.assert_failed_run(run, "source_read_or_changed", -1)
                self.assert_archive_holds(before)

    def test_large_file_changed_before_it_is_streamed(self):
        long_path = self.path("long.bin")
        target = self.path("target.bin")
        entries = [(long_path, "long.bin"), (target, "target.bin")]

        def make_sources():
            write_file(long_path, long_data())
            write_file(target, incompressible(5 * 1024**2, 9))

        for change, phase in [(touch_later, "source_changed"), (os.remove, "source_open")]:
            with self.subTest(change=change.__name__):
                run = self.run_held(entries, make_sources, lambda: change(target),
                                    lambda line: line[1] == 0)
                self.assert_failed_run(run, phase, -1)
                self.assert_archive_holds(entries[:1])

    def test_large_file_changed_while_it_is_streamed(self):
        # Shorter: the next read meets the end of the file. Longer or retimed: the check
        # after the last read sees it. The entry is left open and closed by the archive
        # close, so it may follow the intact entries.
        first = self.path("first.txt")
        long_path = self.path("long.bin")
        entries = [(first, "first.txt"), (long_path, "long.bin")]

        def make_sources():
            write_file(first, compressible(SMALL, 1))
            write_file(long_path, long_data())

        cases = [(truncate, "source_read", 0), (append_byte, "source_changed", -1),
                 (touch_later, "source_changed", -1)]
        for change, phase, code in cases:
            with self.subTest(change=change.__name__):
                run = self.run_held(entries, make_sources, lambda: change(long_path),
                                    lambda line: line[1] == 1 and
                                    SMALL < line[0] < SMALL + LONG_SIZE)
                self.assert_failed_run(run, phase, code)
                self.assert_archive_holds(entries[:1], extra_allowed=["long.bin"])

    def test_scan_failure_replaces_the_output_and_writes_no_line_of_the_writer(self):
        os.makedirs(self.path("scan", "sub"))
        write_file(self.path("scan", "a.txt"), compressible(SMALL, 3))
        write_file(self.path("scan", "sub", "bad:name"), b"x")
        write_file(self.archive, b"PK\x03\x04" + incompressible(1024**2, 4))
        entries = [(self.path("scan"), "scan")]
        run = run_zip(self.archive, self.request(entries, root="root"))
        # The scanner's line is the only one: the writer stops without a word.
        self.assert_failed_run(run, "unsupported_name", -1, scan_status="error")
        error_at = next(i for i, l in enumerate(run.err_lines) if l.startswith("ZIP_ERROR"))
        scan_end_at = next(i for i, l in enumerate(run.err_lines) if SCAN_END.match(l))
        self.assertLess(error_at, scan_end_at)
        for line in run.progress():
            self.assertEqual(line[2:], (0, 0))
        # Whatever was written before the writer saw the failure, in list order.
        items = expected_items(entries)
        order = ["root/", "scan/"]
        with zipfile.ZipFile(self.archive) as archive:
            names = [info.filename for info in archive.infolist()]
            self.assertEqual(names[:2], order[:len(names)])
            self.assertLessEqual(set(names[2:]), {"scan/a.txt", "scan/sub/"})
            for info in archive.infolist():
                if not info.is_dir():
                    self.assertEqual(archive.read(info),
                                     items[info.filename].read())
        self.assertLess(os.path.getsize(self.archive), 1024**2)

    def test_existing_output_is_replaced(self):
        source = self.small_file("a.txt", 1)
        write_file(self.archive, b"PK\x03\x04" + incompressible(1024**2, 4))
        run = run_zip(self.archive, self.request([(source, "a.txt")]))
        self.assertEqual(run.returncode, 0, run.describe())
        self.assert_archive_holds([(source, "a.txt")])
        self.assertLess(os.path.getsize(self.archive), 1024**2)

    def test_closed_standard_output_does_not_change_the_exit_code(self):
        source = self.small_file("a.txt", 1)
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = subprocess.run([program(), self.archive, self.request([(source, "a.txt")])],
                                    stdin=subprocess.DEVNULL, stdout=write_end,
                                    stderr=subprocess.PIPE, env=child_environment(),
                                    timeout=DEADLINE_SECONDS)
        finally:
            os.close(write_end)
        run = Run(result.returncode, b"", result.stderr)
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.errors(), [])
        self.assertEqual(run.err_lines[0], PIPELINE_START)
        self.assertRegex(run.err_lines[-1], ZIP_CLOSE_BEGIN)
        self.assert_archive_holds([(source, "a.txt")])


if __name__ == "__main__":
    unittest.main()

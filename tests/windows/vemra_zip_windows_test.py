#!/usr/bin/env python3
"""vemra-zip.exe, the Windows build, run under Wine as a caller runs it: the version line,
the argument and request-file failures, and one archive of a generated tree, checked by
readers we did not write and compared entry by entry with the Linux build's archive of the
same tree.

The Windows build differs from the Linux one in what is Windows' own: lines end in CR LF
(the C run time's text-mode streams), and the order of the entries within one folder is the
order in which the file system enumerates them. Everything else must be the same.

The end-to-end helpers of the Linux suite are reused: the request writer, the sample tree,
the line parser and the readers.

Usage: VEMRA_ZIP_EXE=path/to/vemra-zip.exe VEMRA_ZIP=path/to/linux/vemra-zip
       [WINE=path/to/wine] vemra_zip_windows_test.py
"""

import concurrent.futures
import os
import struct
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "zip-builder",
                                "e2e"))

from e2e_support import (ERROR_LINE, PIPELINE_START, SCAN_END, ZIP_CLOSE_BEGIN, Run,  # noqa: E402
                         build_sample_tree, check_breadth_first, check_with_7zip,
                         check_with_unzip, child_environment, compressible, expected_items,
                         make_request, python_check_entry, run_zip, write_file, write_request)
from windows_programs import run_windows, windows_path  # noqa: E402

PROGRAM = os.environ.get("VEMRA_ZIP_EXE", "")
if not os.environ.get("VEMRA_ZIP"):
    raise SystemExit("VEMRA_ZIP (the Linux build of vemra-zip, to compare with) is not set: "
                     "run the Windows tests through scripts/test-windows")

VERSION_LINE = b"vemra-zip/3 ISA-L/2.31.1 level=0 minizip-ng/4.2.2 scan=overlapped workers=4\r\n"
SMALL_FILES = 300
# Above MAX_PATH (260) as a full path whatever the temporary folder's own length.
LONG_SEGMENTS = 6
LONG_SEGMENT = "a folder name of about fifty characters, no less"


def run_exe(*args):
    """Runs vemra-zip.exe with the readers' environment (UTF-8 names, UTC)."""
    run = run_windows(PROGRAM, *args, env=child_environment())
    return Run(run.returncode, run.stdout, run.stderr), run


def run_exe_all(argument_lists):
    """Runs vemra-zip.exe once per argument list, side by side (Wine's start-up dominates)."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        return list(pool.map(lambda args: run_exe(*args), argument_lists))


def lines_end_in_crlf(data):
    """Every line of `data` ends in CR LF, the last one included."""
    return data.endswith(b"\r\n") and data.count(b"\n") == data.count(b"\r\n")


def sorted_breadth_first(names, entries):
    """The archive's names (root folder entry excluded) put into breadth-first order with
    each folder's children sorted: the order two platforms agree on when they enumerate a
    folder differently."""
    present = {name.rstrip("/"): name for name in names}
    children = {}
    for name in present:
        parent = name.rpartition("/")[0]
        children.setdefault(parent, []).append(name)
    order = []
    pending = [name for _, name in entries]
    while pending:
        name = pending.pop(0)
        order.append(present.get(name, name + " (missing)"))
        if present.get(name, "").endswith("/"):
            pending.extend(sorted(children.get(name, [])))
    return order


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.source = self.path("source.txt")
        write_file(self.source, b"hello\n")

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def test_version_prints_one_line_and_nothing_else(self):
        _, raw = run_exe("--version")
        self.assertEqual((raw.returncode, raw.stdout, raw.stderr), (0, VERSION_LINE, b""),
                         raw.describe())

    def test_refused_arguments_and_requests_end_before_the_archive_is_created(self):
        """Each row: arguments (a request's bytes stand for its path), then the phase of
        the one error line, or None for a failure without a line."""
        source = windows_path(self.source).encode()
        magic = make_request.MAGIC
        header = magic + struct.pack(">I", 1)
        good = make_request.build_request(b"", [(source, b"a.txt")])
        entry = make_request.request_string(source) + make_request.request_string(b"a")
        complete = make_request.build_request(b"Root", [(source, b"a.txt"), (source, b"b.txt")])
        missing = windows_path(self.path("missing.bin"))
        rows = [
            ([], "arguments"),
            (["--VERSION"], "arguments"),
            (["--version "], "arguments"),
            (["out.zip"], "arguments"),
            ([""], "arguments"),
            (["a", "b", "c"], "arguments"),
            (["--version", "a", "b"], "arguments"),
            (["--version", missing], "request_open"),
            (["OUT", missing], "request_open"),
            (["OUT", b""], "request_format"),
            (["OUT", magic[:7]], "request_format"),
            (["OUT", magic], "request_format"),
            (["OUT", magic + b"\x00\x00\x01"], "request_format"),
            (["OUT", magic + struct.pack(">I", 0) + good[12:]], "request_format"),
            (["OUT", make_request.build_request(
                b"", [(source, b"e%d" % i) for i in range(1001)])], "request_format"),
            (["OUT", magic + b"\x01\x00\x00\x00" + good[12:]], "request_format"),
            (["OUT", b"QZWZIP1\r" + good[8:]], "request_format"),
            (["OUT", header + b"\x00\x00"], None),
            (["OUT", header + struct.pack(">I", 10) + b"abc"], None),
            (["OUT", header + make_request.request_string(b"ro\0ot") + entry], None),
            (["OUT", header + make_request.request_string(b"r" * 1048577) + entry], None),
            (["OUT", make_request.build_request(b"Root", [], count=1)], "request_entry"),
            (["OUT", make_request.build_request(b"", [(source, b"a")], count=2)],
             "request_entry"),
            (["OUT", complete[:-1]], "request_entry"),
            (["OUT", make_request.build_request(b"", [(source + b"\0", b"a")])],
             "request_entry"),
            (["OUT", make_request.build_request(b"", [(source, b"a\0b")])], "request_entry"),
            (["OUT", make_request.build_request(b"", [(b"s" * 1048577, b"a")])],
             "request_entry"),
        ]
        argument_lists, outputs = [], []
        for number, (args, _) in enumerate(rows):
            args = list(args)
            output = None
            if args[:1] == ["OUT"]:
                output = self.path("out%d.zip" % number)
                args[0] = windows_path(output)
                if isinstance(args[1], bytes):
                    request = self.path("request%d.bin" % number)
                    write_file(request, args[1])
                    args[1] = windows_path(request)
            argument_lists.append(args)
            outputs.append(output)
        results = run_exe_all(argument_lists)
        for args, (_, phase), (run, raw), output in zip(argument_lists, rows, results, outputs):
            with self.subTest(args=[a[:60] for a in args], phase=phase):
                self.assertEqual((raw.returncode, raw.stdout), (1, b""), raw.describe())
                if phase is None:
                    self.assertEqual(raw.stderr, b"", raw.describe())
                else:
                    self.assertEqual(len(run.err_lines), 1, raw.describe())
                    self.assertEqual([(p, c) for p, c, _ in run.errors()], [(phase, "-1")],
                                     raw.describe())
                    self.assertTrue(lines_end_in_crlf(raw.stderr), raw.describe())
                if output:
                    self.assertFalse(os.path.lexists(output))

    def test_request_bytes_that_a_text_mode_read_would_change(self):
        # A length field of 0x00000D0A (CR LF) and an entry name holding CR LF and the byte
        # that ends a text-mode file (0x1A): read as text, the file would be misread.
        root = "r" * 0x0D0A
        name = "line\r\nend\x1a.txt"
        request = self.path("request.bin")
        write_request(request, root, [(windows_path(self.source), name)])
        output = self.path("out.zip")
        run, raw = run_exe(windows_path(output), windows_path(request))
        self.assertEqual(run.returncode, 0, run.describe())
        with zipfile.ZipFile(output) as archive:
            self.assertEqual(archive.namelist(), [root + "/", name])
            self.assertEqual(archive.read(name), b"hello\n")


class ArchiveTest(unittest.TestCase):
    """The sample tree of the Linux suite with a few hundred small files and a path longer
    than MAX_PATH beside it, archived once by each build."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        base = cls.tmp.name
        source = os.path.join(base, "source")
        cls.root, cls.entries, cls.methods = build_sample_tree(source)

        many = os.path.join(source, "many")
        os.makedirs(os.path.join(many, "sub"))
        for i in range(SMALL_FILES):
            folder = many if i % 3 else os.path.join(many, "sub")
            write_file(os.path.join(folder, "small %03d.txt" % i), compressible(100 + i, i))
        long_folder = os.path.join(source, "long", *[LONG_SEGMENT] * LONG_SEGMENTS)
        os.makedirs(long_folder)
        cls.long_file = os.path.join(long_folder, "at the end of a long path.txt")
        write_file(cls.long_file, compressible(20000, 17))
        cls.entries += [(many, "root/many"), (os.path.join(source, "long"), "root/long")]
        cls.items = expected_items(cls.entries)

        windows_request = os.path.join(base, "windows request.bin")
        write_request(windows_request, cls.root,
                      [(windows_path(path), name) for path, name in cls.entries])
        # The output path is not ASCII either; 📦 takes four bytes in UTF-8.
        cls.archive = os.path.join(base, "Архив 📦 ünïcødé.zip")
        cls.windows_run, cls.raw = run_exe(windows_path(cls.archive), windows_path(windows_request))

        linux_request = os.path.join(base, "linux request.bin")
        write_request(linux_request, cls.root, cls.entries)
        cls.linux_archive = os.path.join(base, "linux.zip")
        cls.linux_run = run_zip(cls.linux_archive, linux_request)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.assertEqual(self.windows_run.returncode, 0, self.raw.describe())
        self.assertEqual(self.linux_run.returncode, 0, self.linux_run.describe())

    def infos(self, archive):
        with zipfile.ZipFile(archive) as opened:
            return opened.infolist()

    def test_the_tree_is_what_the_cases_need(self):
        # The sample tree is the Linux suite's: this keeps the cases that the Windows build
        # must be seen on from leaving it unnoticed.
        items = self.items.values()
        files = [item for item in items if not item.is_folder]
        self.assertGreater(len(windows_path(self.long_file)), 260)
        self.assertIn(4194304, [item.size for item in files])
        self.assertTrue([item for item in files if item.size > 4194304])
        self.assertGreaterEqual(len(files), SMALL_FILES)
        self.assertTrue([item for item in items if item.is_folder and "/" in item.name
                         and not os.listdir(item.source)])
        self.assertTrue([item for item in files if item.attributes & 0x01])
        self.assertTrue([item for item in files if item.name.rpartition("/")[2][:1] == "."])
        self.assertTrue([item for item in items if any(ord(c) > 0xFFFF for c in item.name)])

    def test_the_run_reports_as_on_linux_with_lines_ending_in_crlf(self):
        self.assertEqual(self.windows_run.errors(), [])
        self.assertEqual(self.windows_run.err_lines[0], PIPELINE_START)
        self.assertRegex(self.windows_run.err_lines[-1], ZIP_CLOSE_BEGIN)
        scan_end = [SCAN_END.match(line).groups() for line in self.windows_run.err_lines
                    if SCAN_END.match(line)]
        linux_scan_end = [SCAN_END.match(line).groups() for line in self.linux_run.err_lines
                          if SCAN_END.match(line)]
        self.assertEqual(scan_end, linux_scan_end)
        self.assertEqual(self.windows_run.out_lines[:2], ["PROGRESS 0 0 0 0", "DISCOVERED 0"])
        self.assertEqual(self.windows_run.out_lines[-1], self.linux_run.out_lines[-1])
        self.assertTrue(self.windows_run.out_lines[-1].startswith("DONE "), self.windows_run.stdout)
        self.assertTrue(lines_end_in_crlf(self.raw.stdout), self.raw.stdout[-200:])
        self.assertTrue(lines_end_in_crlf(self.raw.stderr), self.raw.stderr[-200:])
        self.assertFalse([line for line in self.windows_run.err_lines if ERROR_LINE.match(line)])

    def test_readers_we_did_not_write_accept_the_archive(self):
        check_with_unzip(self, self.archive)
        check_with_7zip(self, self.archive)
        with zipfile.ZipFile(self.archive) as archive:
            self.assertIsNone(archive.testzip())
            infos = archive.infolist()
            self.assertEqual(infos[0].filename, "root/")
            for info in infos[1:]:
                with self.subTest(entry=info.filename):
                    item = self.items[info.filename.rstrip("/")]
                    python_check_entry(self, archive, info, item)
                    if not item.is_folder and info.filename in self.methods:
                        self.assertEqual(info.compress_type, self.methods[info.filename])

    def test_entries_are_the_items_breadth_first(self):
        names = [info.filename for info in self.infos(self.archive)]
        check_breadth_first(self, names[1:], self.entries, self.items)

    def test_entries_equal_the_linux_archive_once_each_folder_is_sorted(self):
        windows = self.infos(self.archive)
        linux = self.infos(self.linux_archive)
        self.assertEqual(len(windows), len(linux))
        self.assertEqual(windows[0].filename, linux[0].filename)
        self.assertEqual(sorted_breadth_first([i.filename for i in windows[1:]], self.entries),
                         sorted_breadth_first([i.filename for i in linux[1:]], self.entries))
        linux_by_name = {info.filename: info for info in linux}
        for info in windows[1:]:
            other = linux_by_name[info.filename]
            with self.subTest(entry=info.filename):
                fields = ("compress_type", "CRC", "file_size", "compress_size",
                          "external_attr", "flag_bits", "create_system", "create_version",
                          "extract_version", "date_time")
                self.assertEqual({f: getattr(info, f) for f in fields},
                                 {f: getattr(other, f) for f in fields})


if __name__ == "__main__":
    unittest.main()

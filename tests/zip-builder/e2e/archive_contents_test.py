#!/usr/bin/env python3
"""vemra-zip end to end: a generated tree archived by the built program, the archive
checked by readers we did not write and the line protocol parsed line by line.

Usage: VEMRA_ZIP=path/to/vemra-zip archive_contents_test.py [unittest arguments]
"""

import datetime
import os
import tempfile
import time
import unittest
import zipfile
import zoneinfo

from e2e_support import (DEFLATE, FIRST_FILE_DONE, PIPELINE_START, SCAN_END,
                         SMALL_FILE_LIMIT, STORE, ZIP_CLOSE_BEGIN, bsdtar_names,
                         build_sample_tree, check_breadth_first, check_with_7zip,
                         check_with_unzip, compare_trees, dos_time, expected_items,
                         extract_with, local_extra_field, mount_tmpfs, python_check_entry,
                         run_zip, write_file, write_request, zipinfo_entries)


class SampleTreeTest(unittest.TestCase):
    """One run over the sample tree, shared by the checks below."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        base = cls.tmp.name
        cls.root, cls.entries, cls.methods = build_sample_tree(os.path.join(base, "source"))
        cls.items = expected_items(cls.entries)
        request = os.path.join(base, "request.bin")
        write_request(request, cls.root, cls.entries)
        cls.archive = os.path.join(base, "out.zip")
        cls.started = time.time()
        cls.result = run_zip(cls.archive, request)
        cls.finished = time.time()
        cls.base = base

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.assertEqual(self.result.returncode, 0, self.result.describe())

    def infos(self):
        with zipfile.ZipFile(self.archive) as archive:
            return archive.infolist()

    def test_entries_are_the_items_in_breadth_first_order_after_the_root_folder(self):
        infos = self.infos()
        root = infos[0]
        self.assertEqual(root.filename, "root/")
        self.assertEqual((root.compress_type, root.CRC, root.compress_size, root.file_size),
                         (STORE, 0, 0, 0))
        self.assertEqual(root.external_attr, 0x10)
        self.assertEqual(root.flag_bits, 0x0800)
        self.assertEqual(root.create_version, 20)
        # Stamped with the time of the run, not of any source item.
        self.assertGreaterEqual(root.date_time, dos_time(self.started - 2))
        self.assertLessEqual(root.date_time, dos_time(self.finished + 2))
        names = [info.filename for info in infos[1:]]
        self.assertEqual(len(names), len(set(names)))
        check_breadth_first(self, names, self.entries, self.items)

    def test_every_entry_matches_its_source(self):
        with zipfile.ZipFile(self.archive) as archive:
            infos = archive.infolist()[1:]
            self.assertEqual(len(infos), len(self.items))
            for info in infos:
                with self.subTest(entry=info.filename):
                    item = self.items[info.filename.rstrip("/")]
                    python_check_entry(self, archive, info, item)
                    if not item.is_folder:
                        self.assertEqual(info.compress_type, self.methods[item.name])
                    self.assertEqual(info.extra, b"")
                    self.assertEqual(info.comment, b"")
            self.assertIsNone(archive.testzip())

    def test_files_above_the_small_file_limit_are_always_deflated(self):
        by_name = {info.filename: info for info in self.infos()}
        for name in ["root/tree/above limit random.bin", "root/tree/above limit compressible.txt"]:
            self.assertEqual(by_name[name].compress_type, DEFLATE, name)
        random_entry = by_name["root/tree/above limit random.bin"]
        self.assertGreater(random_entry.compress_size, random_entry.file_size)

    def test_info_zip_reads_every_entry(self):
        check_with_unzip(self, self.archive)
        destination = os.path.join(self.base, "unzip")
        extract_with(self, ["unzip", "-q"], self.archive, destination)
        # Debian's Info-ZIP applies its code-page conversion to every name of an entry
        # made on FAT, UTF-8 flag or not, so only ASCII names come out as they went in.
        compare_trees(self, destination, self.items, self.root, ascii_names_only=True)

    def test_zipinfo_reports_fat_origin_version_2_attributes_and_no_descriptor(self):
        infos = self.infos()
        entries = zipinfo_entries(self, self.archive)
        self.assertEqual(len(entries), len(infos))
        for info, entry in zip(infos, entries):
            with self.subTest(entry=info.filename):
                self.assertEqual(entry["file system or operating system of origin"],
                                 "MS-DOS, OS/2 or NT FAT")
                self.assertEqual(entry["version of encoding software"], "2.0")
                self.assertEqual(entry["extended local header"], "no")
                # Nothing in this archive needs ZIP64, empty files included.
                self.assertEqual(local_extra_field(self.archive, info)[0], b"")
                self.assertEqual(entry["file security status"], "not encrypted")
                attributes = "MS-DOS file attributes (%02X hex)" % info.external_attr
                self.assertIn(attributes, entry, entry)
                if info.compress_type == DEFLATE:
                    self.assertEqual(entry["compression method"], "deflated")
                    self.assertEqual(entry["compression sub-type (deflation)"], "superfast")
                else:
                    self.assertEqual(entry["compression method"], "none (stored)")

    def test_7zip_tests_every_entry(self):
        check_with_7zip(self, self.archive)

    def test_libarchive_lists_and_extracts_every_entry(self):
        names = bsdtar_names(self, self.archive)
        self.assertEqual(names, [info.filename for info in self.infos()])
        destination = os.path.join(self.base, "bsdtar")
        extract_with(self, ["bsdtar", "-xf"], self.archive, destination)
        compare_trees(self, destination, self.items, self.root)

    def test_line_protocol_of_a_successful_run(self):
        files = [item for item in self.items.values() if not item.is_folder]
        total_bytes = sum(item.size for item in files)
        totals = (total_bytes, len(files))
        out = self.result.out_lines
        self.assertEqual(out[:2], ["PROGRESS 0 0 0 0", "DISCOVERED 0"])
        self.assertEqual(out[-2:], ["PROGRESS %d %d %d %d" % (totals + totals),
                                    "DONE %d %d" % totals])
        self.assertTrue(self.result.stdout.endswith("\n"))
        progress = self.result.progress()
        self.assertEqual(len(progress), len(out) - 2, "only PROGRESS lines in between")
        for earlier, later in zip(progress, progress[1:]):
            self.assertLessEqual(earlier[:2], later[:2])
        for line in progress:
            self.assertIn(line[2:], [(0, 0), totals])

        err = self.result.err_lines
        self.assertEqual(err[0], PIPELINE_START)
        self.assertRegex(err[-1], ZIP_CLOSE_BEGIN)
        self.assertEqual(len(err), 4, err)
        first = [FIRST_FILE_DONE.match(line) for line in err if FIRST_FILE_DONE.match(line)]
        self.assertEqual(len(first), 1)
        first_file = next(info for info in self.infos() if not info.is_dir())
        self.assertEqual(int(first[0].group(1)), first_file.file_size)
        scan_end = [SCAN_END.match(line) for line in err if SCAN_END.match(line)]
        self.assertEqual(len(scan_end), 1)
        self.assertEqual(scan_end[0].groups(),
                         (str(len(self.items)), str(total_bytes), "complete"))


class SmallRunsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.base = self.tmp.name

    def path(self, *parts):
        return os.path.join(self.base, *parts)

    def run_request(self, root, entries):
        request = self.path("request.bin")
        write_request(request, root, entries)
        archive = self.path("out.zip")
        return archive, run_zip(archive, request)

    def test_folders_only_without_root_name(self):
        os.makedirs(self.path("a", "b", "c"))
        os.makedirs(self.path("a", "empty"))
        os.makedirs(self.path("second"))
        entries = [(self.path("a"), "a"), (self.path("second"), "second")]
        archive, run = self.run_request("", entries)
        self.assertEqual(run.returncode, 0, run.describe())
        items = expected_items(entries)
        with zipfile.ZipFile(archive) as zip_file:
            infos = zip_file.infolist()
        # No root entry: the first entry is the first request entry.
        names = [info.filename for info in infos]
        self.assertEqual(names[0], "a/")
        check_breadth_first(self, names, entries, items)
        for info in infos:
            self.assertEqual((info.compress_type, info.CRC, info.file_size, info.external_attr),
                             (STORE, 0, 0, 0x10), info.filename)
        self.assertEqual(run.out_lines[:2], ["PROGRESS 0 0 0 0", "DISCOVERED 0"])
        self.assertEqual(run.out_lines[-3:], ["PROGRESS 0 0 0 0", "DISCOVERED %d" % len(items),
                                              "DONE 0 0"])
        self.assertFalse([l for l in run.err_lines if FIRST_FILE_DONE.match(l)])
        self.assertEqual(len(run.err_lines), 3, run.err_lines)
        check_with_unzip(self, archive)

    def test_empty_files_count_as_files(self):
        os.makedirs(self.path("d"))
        open(self.path("d", "zero"), "wb").close()
        archive, run = self.run_request("top", [(self.path("d"), "d")])
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.out_lines[-3:], ["PROGRESS 0 1 0 1", "DISCOVERED 2", "DONE 0 1"])
        self.assertIn("FIRST_FILE_DONE", run.stderr)
        self.assertEqual([int(FIRST_FILE_DONE.match(l).group(1)) for l in run.err_lines
                          if FIRST_FILE_DONE.match(l)], [0])
        with zipfile.ZipFile(archive) as zip_file:
            self.assertEqual([i.filename for i in zip_file.infolist()], ["top/", "d/", "d/zero"])

    def test_folder_entry_names_get_exactly_one_slash(self):
        os.makedirs(self.path("f"))
        archive, run = self.run_request("", [(self.path("f"), ""), (self.path("f"), "g/")])
        self.assertEqual(run.returncode, 0, run.describe())
        with zipfile.ZipFile(archive) as zip_file:
            self.assertEqual([i.filename for i in zip_file.infolist()], ["/", "g//"])

    def test_bare_drive_is_the_current_folder_with_its_own_children(self):
        current = self.path("current")
        os.makedirs(os.path.join(current, "sub"))
        write_file(os.path.join(current, "a.txt"), b"a")
        write_file(os.path.join(current, "sub", "b.txt"), b"bb")
        request = self.path("request.bin")
        write_request(request, "", [("Z:", "upper"), ("z:", "lower")])
        archive = self.path("out.zip")
        run = run_zip(archive, request, cwd=current)
        self.assertEqual(run.returncode, 0, run.describe())
        entries = [(current, "upper"), (current, "lower")]
        items = expected_items(entries)
        with zipfile.ZipFile(archive) as zip_file:
            infos = zip_file.infolist()
            check_breadth_first(self, [info.filename for info in infos], entries, items)
            for info in infos:
                python_check_entry(self, zip_file, info, items[info.filename.rstrip("/")])


LOWEST_DOS_TIME = (1980, 1, 1, 0, 0, 0)
HIGHEST_DOS_TIME = (2107, 12, 31, 23, 59, 58)


class DosDateRangeTest(unittest.TestCase):
    """A DOS date holds the local times from 1980-01-01 00:00:00 to 2107-12-31 23:59:58. A
    file dated outside them gets the nearer end; one inside keeps its local time (seconds
    rounded down to even), in whatever zone the run is."""

    # (file name, its local time in the run's zone or seconds since 1970 UTC, size, DOS
    # date and time read back). 1970-01-01 00:00:00 UTC is what tools that reset times
    # leave; one file is above the small-file limit, so the streamed entry is covered.
    CASES = [
        ("1969", (1969, 7, 20, 20, 17, 40), 4, LOWEST_DOS_TIME),
        ("1970 epoch", 0, 4, LOWEST_DOS_TIME),
        ("1975", (1975, 6, 1, 12, 0, 0), 4, LOWEST_DOS_TIME),
        ("last second before 1980", (1979, 12, 31, 23, 59, 59), 0, LOWEST_DOS_TIME),
        ("first DOS second", (1980, 1, 1, 0, 0, 0), 4, LOWEST_DOS_TIME),
        ("ordinary", (2021, 7, 15, 13, 45, 31), 4, (2021, 7, 15, 13, 45, 30)),
        ("last DOS second", (2107, 12, 31, 23, 59, 58), 4, HIGHEST_DOS_TIME),
        ("2108", (2108, 3, 1, 8, 0, 0), 4, HIGHEST_DOS_TIME),
        ("2150", (2150, 1, 1, 0, 0, 0), SMALL_FILE_LIMIT + 1, HIGHEST_DOS_TIME),
    ]
    # West of UTC with summer time in July; east without summer time; east with summer
    # time in January, where both ends of the range fall.
    ZONES = ["UTC", "America/Los_Angeles", "Asia/Tokyo", "Australia/Sydney"]
    maxDiff = None

    def test_each_time_reads_back_clamped_to_the_dos_range_in_local_time(self):
        for zone in self.ZONES:
            with self.subTest(zone=zone), tempfile.TemporaryDirectory() as base:
                entries = []
                for name, when, size, _ in self.CASES:
                    path = os.path.join(base, name)
                    write_file(path, b"d" * size)
                    if isinstance(when, tuple):
                        local = datetime.datetime(*when, tzinfo=zoneinfo.ZoneInfo(zone))
                        when = int(local.timestamp())
                    os.utime(path, ns=(when * 10**9, when * 10**9))
                    if os.stat(path).st_mtime_ns != when * 10**9:
                        self.skipTest("the file system does not hold the time of " + name)
                    entries.append((path, name))
                request = os.path.join(base, "request.bin")
                write_request(request, "", entries)
                archive = os.path.join(base, "out.zip")
                run = run_zip(archive, request, timezone=zone)
                self.assertEqual(run.returncode, 0, run.describe())
                with zipfile.ZipFile(archive) as zip_file:
                    found = {info.filename: (info.date_time, info.extra)
                             for info in zip_file.infolist()}
                # No timestamp extra field either: the DOS date is the entry's only time.
                self.assertEqual(found, {name: (dos, b"") for name, _, _, dos in self.CASES})


def utc_seconds(year, month, day):
    """Seconds since 1970 UTC of a day of the proleptic Gregorian calendar, in any year:
    400 years are always 146,097 days."""
    cycles, year_in_range = divmod(year - 2000, 400)
    day_in_range = datetime.datetime(2000 + year_in_range, month, day,
                                     tzinfo=datetime.timezone.utc)
    return int(day_in_range.timestamp()) + cycles * 146097 * 86400


class TimesAFileTimeCannotHoldTest(unittest.TestCase):
    """Times before 1601 or after the year 60056, which a FILETIME does not hold but tmpfs
    and btrfs keep, get the nearer end of the DOS range as every other time outside it."""

    # A FILETIME counts 2^64 - 1 ticks of 100 ns at most from 1601-01-01, 11,644,473,600 s
    # before 1970.
    LAST_FILETIME_SECOND = (2**64 - 1) // 10**7 - 11644473600
    # (file name, seconds since 1970 UTC, size, DOS date and time read back in UTC); one file
    # is above the small-file limit, so the streamed entry is covered.
    CASES = [
        ("1336", utc_seconds(1336, 6, 15), 4, LOWEST_DOS_TIME),
        ("last second before 1601", utc_seconds(1601, 1, 1) - 1, 4, LOWEST_DOS_TIME),
        ("1601", utc_seconds(1601, 1, 1), 4, LOWEST_DOS_TIME),
        ("1500 streamed", utc_seconds(1500, 1, 1), SMALL_FILE_LIMIT + 1, LOWEST_DOS_TIME),
        ("last FILETIME second", LAST_FILETIME_SECOND, 4, HIGHEST_DOS_TIME),
        ("first second after it", LAST_FILETIME_SECOND + 1, 4, HIGHEST_DOS_TIME),
        ("60470", utc_seconds(60470, 3, 5), 4, HIGHEST_DOS_TIME),
    ]
    maxDiff = None

    def test_each_time_reads_back_at_the_nearer_end_of_the_dos_range(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        disk = os.path.join(tmp.name, "disk")
        os.mkdir(disk)
        mount_tmpfs(self, disk, 16)
        entries = []
        for name, seconds, size, _ in self.CASES:
            path = os.path.join(disk, name)
            write_file(path, b"t" * size)
            os.utime(path, (seconds, seconds))
            if os.stat(path).st_mtime_ns != seconds * 10**9:
                self.skipTest("this tmpfs does not hold the time of " + name)
            entries.append((path, name))
        request = os.path.join(tmp.name, "request.bin")
        write_request(request, "", entries)
        archive = os.path.join(tmp.name, "out.zip")
        run = run_zip(archive, request)
        self.assertEqual(run.returncode, 0, run.describe())
        with zipfile.ZipFile(archive) as zip_file:
            found = {info.filename: info.date_time for info in zip_file.infolist()}
        self.assertEqual(found, {name: dos for name, _, _, dos in self.CASES})


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""vemra-zip at the limits of its request: 1,000 request entries, and entry and root folder
names of 65,534 bytes (the longest accepted; the readers we did not write must list it in
full, also where the "/" of a folder brings it to 65,535 bytes, the most a ZIP name field
holds) and of 65,535 bytes ("zip_name_too_long"). Names are measured in bytes, not characters.

Info-ZIP holds at most 4,095 bytes of a name: it lists such an entry by the start of its
name and warns that it truncated it, which is all it can do.

Usage: VEMRA_ZIP=path/to/vemra-zip request_limits_test.py [unittest arguments]
"""

import os
import unittest
import zipfile

from fault_support import FaultTest
from e2e_support import (bsdtar_names, check_with_7zip, check_with_unzip, output_of, run_zip,
                         tool, write_file)

LONGEST = 65534


def unzip_lists_truncated(test, archive):
    result = tool(["unzip", "-Z1", archive])
    test.assertEqual(len(result.stdout.splitlines()), 1, output_of(result))
    test.assertIn(b"filename too long--truncating", result.stderr, output_of(result))


def seven_zip_names(test, archive):
    result = tool(["7zz", "l", "-slt", "-sccUTF-8", archive])
    test.assertEqual(result.returncode, 0, output_of(result))
    lines = result.stdout.decode("utf-8").splitlines()
    # The listing names the archive itself first, then each entry.
    paths = [l[len("Path = "):] for l in lines if l.startswith("Path = ")]
    return paths[1:]


class RequestLimitsTest(FaultTest):
    def test_thousand_request_entries(self):
        os.mkdir(self.path("files"))
        entries = []
        for i in range(1000):
            source = self.path("files", "%04d.txt" % i)
            write_file(source, b"entry %d\n" % i * (i % 7 + 1))
            entries.append((source, "f/%04d" % (999 - i)))
        run = run_zip(self.archive, self.request(entries))
        self.assertEqual(run.returncode, 0, run.describe())
        total = sum(os.path.getsize(source) for source, _ in entries)
        self.assertEqual(run.out_lines[-1], "DONE %d 1000" % total)
        with zipfile.ZipFile(self.archive) as archive:
            self.assertEqual(archive.namelist(), [name for _, name in entries])
            for source, name in entries:
                with open(source, "rb") as f:
                    self.assertEqual(archive.read(name), f.read(), name)
        check_with_unzip(self, self.archive)

    def test_entry_name_lengths(self):
        source = self.path("a.txt")
        write_file(source, b"short source, long name\n")
        os.mkdir(self.path("folder"))
        accepted = [
            ("two-byte characters", source, "é" * (LONGEST // 2), ""),
            ("one-byte characters", source, "n" * LONGEST, ""),
            ("folder", self.path("folder"), "d" * LONGEST, "/"),
        ]
        for case, path, name, suffix in accepted:
            with self.subTest(case=case):
                self.assertEqual(len(name.encode("utf-8")), LONGEST)
                run = run_zip(self.archive, self.request([(path, name)]))
                self.assertEqual(run.returncode, 0, run.describe())
                listed = name + suffix
                with zipfile.ZipFile(self.archive) as archive:
                    self.assertEqual(archive.namelist(), [listed])
                self.assertEqual(seven_zip_names(self, self.archive), [listed.rstrip("/")])
                self.assertEqual(bsdtar_names(self, self.archive), [listed])
                unzip_lists_truncated(self, self.archive)
                check_with_7zip(self, self.archive)

        refused = [("one-byte characters", "n" * (LONGEST + 1)),
                   ("a byte over in two-byte characters", "é" * (LONGEST // 2) + "n")]
        for case, name in refused:
            with self.subTest(case=case):
                run = run_zip(self.archive, self.request([(source, name)]))
                self.assert_failed_run(run, "zip_name_too_long", -1, scan_status="error")
                with zipfile.ZipFile(self.archive) as archive:
                    self.assertEqual(archive.namelist(), [])

    def test_root_folder_name_lengths(self):
        """The root folder's name obeys the limit of every other entry name; beyond it the
        run ends before the archive is touched (the ZIP format would cut the name's length
        to 16 bits)."""
        source = self.path("a.txt")
        write_file(source, b"under a long root\n")
        root = "r" * LONGEST
        run = run_zip(self.archive, self.request([(source, "a.txt")], root))
        self.assertEqual(run.returncode, 0, run.describe())
        with zipfile.ZipFile(self.archive) as archive:
            self.assertEqual(archive.namelist(), [root + "/", "a.txt"])
        self.assertEqual(bsdtar_names(self, self.archive), [root + "/", "a.txt"])
        check_with_7zip(self, self.archive)

        for case, root in [("one-byte characters", "r" * (LONGEST + 1)),
                           ("two-byte characters", "é" * (LONGEST // 2 + 1)),
                           ("far over", "r" * 70000)]:
            with self.subTest(case=case):
                write_file(self.archive, b"kept")
                run = run_zip(self.archive, self.request([(source, "a.txt")], root))
                self.assertEqual(run.returncode, 1, run.describe())
                self.assertEqual([(p, c) for p, c, _ in run.errors()],
                                 [("zip_name_too_long", "-1")])
                self.assertEqual(len(run.err_lines), 1, run.describe())
                self.assertEqual(run.stdout, "")
                with open(self.archive, "rb") as f:
                    self.assertEqual(f.read(), b"kept")


if __name__ == "__main__":
    unittest.main()

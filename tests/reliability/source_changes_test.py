#!/usr/bin/env python3
"""vemra-zip when other programs change its sources: files that shrink, become a symbolic
link, a FIFO or a folder, or are deleted between the scan and their read, and files deleted
or replaced while they stream. (Growing and retimed files, and every change to a file
while it streams, are in tests/zip-builder/e2e/failure_paths_test.py.)

Each change is made while the archive writer is held still on a full output pipe, after
the scan has ended, never by waiting for time to pass. A change before the read ends the
run with its phase word, exit code 1 and an archive that readers open with the entries
before the failure; no change may make a run hang.

Usage: VEMRA_ZIP=path/to/vemra-zip source_changes_test.py [unittest arguments]
"""

import os
import shutil
import unittest
import zipfile
import zlib

from fault_support import LONG_SIZE, SMALL, FaultTest, long_data
from e2e_support import clear, compressible, incompressible, write_file


def shrink(path):
    os.truncate(path, os.path.getsize(path) // 2)


def grow(path):
    with open(path, "ab") as f:
        f.write(b"+")


def link_to_twin(path):
    """A link to a copy with the same bytes and time: only the link itself differs."""
    twin = path + ".twin"
    shutil.copy2(path, twin)
    os.remove(path)
    os.symlink(twin, path)


def fifo(path):
    os.remove(path)
    os.mkfifo(path)


def folder(path):
    os.remove(path)
    os.mkdir(path)


class SourceChangesTest(FaultTest):
    def test_small_file_changed_between_scan_and_read(self):
        before, target, make_sources = self.small_file_behind_the_window()
        self.assert_changes_fail(before + [(target, "target")], make_sources, target,
                                 [(change, "source_read_or_changed")
                                  for change in [shrink, link_to_twin, os.remove, fifo, folder]],
                                 lambda line: line[1] == 0)

    def test_large_file_changed_between_scan_and_read(self):
        # The writer opens a streamed file only when it reaches it. A link, a FIFO or a
        # folder is refused by the open itself on this platform, which never follows a link
        # and opens nothing but plain files: "source_open".
        long_path = self.path("long.bin")
        target = self.path("target.bin")
        entries = [(long_path, "long.bin"), (target, "target.bin")]

        def make_sources():
            write_file(long_path, long_data())
            clear(target)
            write_file(target, incompressible(5 * 1024**2, 9))

        self.assert_changes_fail(entries, make_sources, target,
                                 [(grow, "source_changed"), (shrink, "source_changed"),
                                  (link_to_twin, "source_open"), (fifo, "source_open"),
                                  (folder, "source_open")],
                                 lambda line: line[1] == 0)

    def test_large_file_deleted_or_replaced_while_it_streams(self):
        # The open handle keeps the file it opened: the entry holds that file's bytes,
        # complete and unmixed, as if the change had come just after the read. (On Windows
        # the share mode refuses such a change while the file is open.)
        first = self.path("first.txt")
        long_path = self.path("long.bin")
        entries = [(first, "first.txt"), (long_path, "long.bin")]

        def make_sources():
            write_file(first, compressible(SMALL, 1))
            clear(long_path)
            write_file(long_path, long_data())

        def replace_with_link(path):
            other = self.path("other.bin")
            write_file(other, b"not the streamed file")
            os.symlink(other, path + ".link")
            os.replace(path + ".link", path)

        for change in [os.remove, replace_with_link]:
            with self.subTest(change=change.__name__):
                run = self.run_held(entries, make_sources, lambda: change(long_path),
                                    lambda line: line[1] == 1 and
                                    SMALL < line[0] < SMALL + LONG_SIZE)
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertEqual(run.errors(), [])
                self.assertEqual(run.out_lines[-1], "DONE %d 2" % (SMALL + LONG_SIZE))
                # zipfile inflates the entry and checks it against its CRC-32 as it reads.
                with zipfile.ZipFile(self.archive) as archive:
                    self.assertEqual(archive.namelist(), ["first.txt", "long.bin"])
                    info = archive.getinfo("long.bin")
                    self.assertEqual((info.file_size, info.CRC),
                                     (LONG_SIZE, zlib.crc32(long_data())))
                    self.assertEqual(archive.read(info), long_data())


if __name__ == "__main__":
    unittest.main()

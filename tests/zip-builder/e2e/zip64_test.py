#!/usr/bin/env python3
"""vemra-zip end to end: a sparse file above 4 GiB is streamed into a ZIP64 entry that
every reader with ZIP64 support reads back in full; entries with non-ASCII names that
start beyond 4 GiB in the archive read back everywhere, Info-ZIP unzip included.

Usage: VEMRA_ZIP=path/to/vemra-zip zip64_test.py [unittest arguments]
"""

import concurrent.futures
import hashlib
import os
import subprocess
import tempfile
import unittest
import zipfile

from e2e_support import (DEFLATE, DEADLINE_SECONDS, FLAG_DEFLATED, SMALL_FILE_LIMIT, bsdtar_names,
                         check_with_7zip, check_with_unzip, child_environment, compressible,
                         incompressible, local_extra_field, make_sparse, run_zip,
                         skip_unless_free, write_file, write_request, zipinfo_entries)

# Above 4 GiB, so no 32-bit size field can hold it; not a multiple of the 1 MiB step.
BIG_SIZE = 4 * 1024**3 + 1048576 + 7
ZIP64_EXTRA_ID = b"\x01\x00"
# Hard links to one file of noise that the workers store as it is: this many take an
# archive past 4 GiB while 4 MiB of source take disk space.
FILL_LINKS = 1025


def hash_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 22):
            digest.update(chunk)
    return digest.hexdigest()


def hash_stream(stream):
    digest = hashlib.sha256()
    while chunk := stream.read(1 << 22):
        digest.update(chunk)
    return digest.hexdigest()


def read_entry_with_python(archive_path, name):
    """An entry's bytes through zipfile, which also checks its CRC-32 at the end."""
    with zipfile.ZipFile(archive_path) as archive, archive.open(name) as entry:
        return hash_stream(entry), archive.getinfo(name).CRC


def read_entry_with_bsdtar(test, archive_path, name):
    process = subprocess.Popen(["bsdtar", "-xOf", archive_path, name],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=child_environment())
    digest = hash_stream(process.stdout)
    stderr = process.stderr.read()
    test.assertEqual(process.wait(timeout=DEADLINE_SECONDS), 0, stderr)
    return digest


def build_big_tree(base):
    """A sparse file above 4 GiB with a few random marks, so its CRC-32 and hash depend on
    where the non-zero bytes land, followed by a small file. Returns the request entries."""
    big = os.path.join(base, "big.bin")
    make_sparse(big, BIG_SIZE, [(1024**3, os.urandom(1000)), (BIG_SIZE - 100, os.urandom(100))])
    after = os.path.join(base, "after.txt")
    with open(after, "wb") as f:
        f.write(compressible(10000, 21))
    return [(big, "big.bin"), (after, "after.txt")]


def build_non_ascii_folder(path):
    """A folder whose entries all have non-ASCII names: a small file, a folder and, below
    it, an empty, a small and a streamed file. Returns {name below the folder: source path,
    None for the folder}."""
    os.makedirs(os.path.join(path, "ü-dir"))
    files = {"résumé.txt": compressible(3000, 51), "ü-dir/leer ä.txt": b"",
             "ü-dir/klein ö.txt": compressible(5000, 52),
             "ü-dir/groß ß.bin": compressible(SMALL_FILE_LIMIT + 1000, 53)}
    for name, data in files.items():
        write_file(os.path.join(path, name), data)
    return {"ü-dir/": None, **{name: os.path.join(path, name) for name in files}}


def check_non_ascii_beyond_4_gib(test, archive, prefix, names):
    """The entries of build_non_ascii_folder's `names`, archived under `prefix`, start beyond
    4 GiB, carry a ZIP64 field in both of their headers, and read back."""
    with zipfile.ZipFile(archive) as archive_zip:
        infos = {info.filename: info for info in archive_zip.infolist()
                 if info.filename.startswith(prefix) and info.filename != prefix}
        test.assertEqual(sorted(infos), sorted(prefix + name for name in names))
        for name, source in names.items():
            info = infos[prefix + name]
            test.assertGreater(info.header_offset, 0xFFFFFFFF, name)
            test.assertTrue(info.extra.startswith(ZIP64_EXTRA_ID), name)
            test.assertTrue(local_extra_field(archive, info)[0].startswith(ZIP64_EXTRA_ID), name)
            if source is not None:
                with open(source, "rb") as f:
                    test.assertEqual(archive_zip.read(info), f.read(), name)
    test.assertLessEqual({prefix + name for name in names}, set(bsdtar_names(test, archive)))


class Zip64Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        base = cls.tmp.name
        cls.entries = build_big_tree(base)
        request = os.path.join(base, "request.bin")
        write_request(request, "", cls.entries)
        cls.archive = os.path.join(base, "big.zip")
        cls.result = run_zip(cls.archive, request)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.assertEqual(self.result.returncode, 0, self.result.describe())

    def test_large_file_is_written_with_zip64_and_reads_back_everywhere(self):
        big, after = self.entries[0][0], self.entries[1][0]
        with zipfile.ZipFile(self.archive) as archive:
            infos = archive.infolist()
        self.assertEqual([info.filename for info in infos], ["big.bin", "after.txt"])
        big_info = infos[0]
        self.assertEqual(big_info.file_size, BIG_SIZE)
        self.assertEqual((big_info.compress_type, big_info.flag_bits), (DEFLATE, FLAG_DEFLATED))
        self.assertEqual(big_info.extract_version, 45)
        # The ZIP64 extra field in both headers: a streaming reader sees only the local one.
        self.assertTrue(big_info.extra.startswith(ZIP64_EXTRA_ID), big_info.extra)
        self.assertTrue(local_extra_field(self.archive, big_info)[0].startswith(ZIP64_EXTRA_ID))
        self.assertEqual(infos[1].extra, b"")
        self.assertEqual(local_extra_field(self.archive, infos[1])[0], b"")

        info_zip = zipinfo_entries(self, self.archive)[0]
        self.assertEqual(info_zip["minimum software version required to extract"], "4.5")
        self.assertEqual(info_zip["uncompressed size"], "%d bytes" % BIG_SIZE)

        # Every reader inflates all 4 GiB; they run side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            expected = pool.submit(hash_file, big)
            by_python = pool.submit(read_entry_with_python, self.archive, "big.bin")
            by_libarchive = pool.submit(read_entry_with_bsdtar, self, self.archive, "big.bin")
            by_info_zip = pool.submit(check_with_unzip, self, self.archive)
            by_7zip = pool.submit(check_with_7zip, self, self.archive)
            self.assertEqual(by_python.result(), (expected.result(), big_info.CRC))
            self.assertEqual(by_libarchive.result(), expected.result())
            by_info_zip.result()
            by_7zip.result()
        with zipfile.ZipFile(self.archive) as archive, open(after, "rb") as source:
            self.assertEqual(archive.read("after.txt"), source.read())

    def test_progress_counts_the_bytes_of_the_file_being_streamed(self):
        progress = self.result.progress()
        streaming = [p for p in progress if p[1] == 0 and 0 < p[0] < BIG_SIZE]
        self.assertTrue(streaming, self.result.stdout)
        for earlier, later in zip(progress, progress[1:]):
            self.assertLessEqual(earlier[:2], later[:2])
        total = BIG_SIZE + os.path.getsize(self.entries[1][0])
        self.assertEqual(self.result.out_lines[-2:],
                         ["PROGRESS %d 2 %d 2" % (total, total), "DONE %d 2" % total])
        self.assertIn("FIRST_FILE_DONE", self.result.stderr)
        self.assertIn(" bytes=%d\n" % BIG_SIZE, self.result.stderr)


# Under ThreadSanitizer copying the 4 GiB takes over a minute and adds nothing that the
# pipeline's own thread tests do not cover.
@unittest.skipIf(os.environ.get("VEMRA_SANITIZE") == "thread", "4 GiB copy too slow under TSan")
class BeyondFourGiBTest(unittest.TestCase):
    """Folders, empty, small and streamed files with non-ASCII names after the 4 GiB mark.
    Info-ZIP unzip compares the names of an entry's two headers when only one of them has
    an extra field, and rejects every non-ASCII one."""

    @classmethod
    def setUpClass(cls):
        skip_unless_free(5 * 1024**3)
        cls.tmp = tempfile.TemporaryDirectory()
        base = cls.tmp.name
        fill = os.path.join(base, "fill")
        os.makedirs(fill)
        noise = os.path.join(fill, "0000.bin")
        write_file(noise, incompressible(SMALL_FILE_LIMIT, 61))
        for i in range(1, FILL_LINKS):
            os.link(noise, os.path.join(fill, "%04d.bin" % i))
        photos = os.path.join(base, "photos")
        cls.names = build_non_ascii_folder(photos)
        request = os.path.join(base, "request.bin")
        # Breadth first: the folder's entries come after all the fill.
        write_request(request, "", [(fill, "fill"), (photos, "fotos")])
        cls.archive = os.path.join(base, "fotos.zip")
        cls.result = run_zip(cls.archive, request)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_reader_reads_the_entries_beyond_4_gib(self):
        self.assertEqual(self.result.returncode, 0, self.result.describe())
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            by_info_zip = pool.submit(check_with_unzip, self, self.archive)
            by_7zip = pool.submit(check_with_7zip, self, self.archive)
            by_info_zip.result()
            by_7zip.result()
        check_non_ascii_beyond_4_gib(self, self.archive, "fotos/", self.names)
        with zipfile.ZipFile(self.archive) as archive:
            # Entries that start below 4 GiB stay without an extra field.
            below = [i for i in archive.infolist() if i.header_offset < 0xFFFFFFFF]
            self.assertGreater(len(below), FILL_LINKS / 2)
            for info in below:
                self.assertEqual((info.extra, local_extra_field(self.archive, info)[0]),
                                 (b"", b""), info.filename)


if __name__ == "__main__":
    unittest.main()

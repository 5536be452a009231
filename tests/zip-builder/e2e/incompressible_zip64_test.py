#!/usr/bin/env python3
"""vemra-zip end to end: a random file below 4 GiB whose level-0 deflate grows past 4 GiB
(about 23 % larger than the file) gets ZIP64 in its local header, and the entries after it,
which start beyond 4 GiB in the archive, read back too, those with non-ASCII names
included. Every reader we did not write tests the whole archive.

It writes about 8 GB to the temporary folder; it is skipped where that much is not free,
and under the sanitizers, whose builds run the same code over sparse files in zip64_test.

Usage: VEMRA_ZIP=path/to/vemra-zip incompressible_zip64_test.py [unittest arguments]
"""

import concurrent.futures
import os
import random
import tempfile
import unittest
import zipfile

from e2e_support import (DEFLATE, check_with_7zip, check_with_unzip, compressible,
                         local_extra_field, run_zip, skip_unless_free, write_request)
from zip64_test import (ZIP64_EXTRA_ID, build_non_ascii_folder, check_non_ascii_beyond_4_gib,
                        hash_file, read_entry_with_bsdtar, read_entry_with_python)

# Random data deflates to 4,750,666,148 bytes from 3,865,470,566 and passes 4 GiB from
# about 3,495,000,000; this is just above, and far below the 4 GiB - 1 that always
# forced ZIP64.
SIZE = 3_520_000_000
BLOCK = 64 * 1024 * 1024
NEEDED_DISK = 2 * SIZE + 1024**3


def write_random_file(path, size):
    """Random bytes; a 64 MiB block repeated, far beyond deflate's 32 KiB window, is as
    incompressible as fresh noise and much quicker to make."""
    block = random.Random(31).randbytes(BLOCK)
    with open(path, "wb") as f:
        left = size
        while left:
            f.write(block[:min(left, BLOCK)])
            left -= min(left, BLOCK)


@unittest.skipIf(os.environ.get("VEMRA_SANITIZE"), "multi-GB data run in the plain build only")
class IncompressibleZip64Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_free(NEEDED_DISK)
        cls.tmp = tempfile.TemporaryDirectory()
        base = cls.tmp.name
        cls.big = os.path.join(base, "video.bin")
        write_random_file(cls.big, SIZE)
        cls.empty = os.path.join(base, "empty.txt")
        open(cls.empty, "wb").close()
        cls.after = os.path.join(base, "after.txt")
        with open(cls.after, "wb") as f:
            f.write(compressible(10000, 41))
        cls.names = build_non_ascii_folder(os.path.join(base, "photos"))
        request = os.path.join(base, "request.bin")
        write_request(request, "", [(cls.big, "video.bin"), (cls.empty, "empty.txt"),
                                    (cls.after, "after.txt"),
                                    (os.path.join(base, "photos"), "fotos")])
        cls.archive = os.path.join(base, "videos.zip")
        cls.result = run_zip(cls.archive, request)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_reader_reads_the_whole_archive(self):
        self.assertEqual(self.result.returncode, 0, self.result.describe())
        with zipfile.ZipFile(self.archive) as archive:
            infos = archive.infolist()
            self.assertEqual([i.filename for i in infos[:4]],
                             ["video.bin", "empty.txt", "after.txt", "fotos/"])
            big = infos[0]
            self.assertEqual((big.compress_type, big.file_size), (DEFLATE, SIZE))
            self.assertGreater(big.compress_size, 0xFFFFFFFF)
            # A streaming reader sees only the local header: it must say ZIP64 too.
            self.assertTrue(local_extra_field(self.archive, big)[0].startswith(ZIP64_EXTRA_ID))
            self.assertGreater(infos[1].header_offset, 0xFFFFFFFF)
            self.assertEqual(archive.read("empty.txt"), b"")
            with open(self.after, "rb") as f:
                self.assertEqual(archive.read("after.txt"), f.read())
        check_non_ascii_beyond_4_gib(self, self.archive, "fotos/", self.names)

        with concurrent.futures.ThreadPoolExecutor(max_workers=5) as pool:
            expected = pool.submit(hash_file, self.big)
            by_python = pool.submit(read_entry_with_python, self.archive, "video.bin")
            by_libarchive = pool.submit(read_entry_with_bsdtar, self, self.archive, "video.bin")
            by_info_zip = pool.submit(check_with_unzip, self, self.archive)
            by_7zip = pool.submit(check_with_7zip, self, self.archive)
            self.assertEqual(by_python.result(), (expected.result(), big.CRC))
            self.assertEqual(by_libarchive.result(), expected.result())
            by_info_zip.result()
            by_7zip.result()


if __name__ == "__main__":
    unittest.main()

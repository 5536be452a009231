#!/usr/bin/env python3
"""vemra-zip end to end: peak resident memory stays below 80 MiB whatever the size of
the tree. The design holds at most the eight ring slots of small files, four deflate
outputs and the two 1 MiB stream buffers (about 52 MiB); a file held whole, or a
buffer never freed, breaks the bound on a large tree.

Usage: VEMRA_ZIP=path/to/vemra-zip memory_test.py [unittest arguments]
The figures are printed on standard error. Sanitizer builds (VEMRA_SANITIZE set) skip
the test: their shadow memory is not the program's.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile

from e2e_support import (DEADLINE_SECONDS, SMALL_FILE_LIMIT, child_environment, incompressible,
                         make_sparse, program, write_file, write_request)

LIMIT_KIB = 80 * 1024
MAX_RSS = re.compile(rb"Maximum resident set size \(kbytes\): (\d+)")


@unittest.skipIf(os.environ.get("VEMRA_SANITIZE"), "sanitizer shadow memory")
class PeakMemoryTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def peak_kib(self, tree):
        request = os.path.join(self.tmp.name, "request.bin")
        write_request(request, "", [(tree, "tree")])
        archive = os.path.join(self.tmp.name, "out.zip")
        result = subprocess.run(["/usr/bin/time", "-v", program(), archive, request],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=child_environment(),
                                timeout=DEADLINE_SECONDS)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        with zipfile.ZipFile(archive) as zip_file:
            self.assertEqual(len(zip_file.infolist()), len(os.listdir(tree)) + 1)
        return int(MAX_RSS.search(result.stderr).group(1))

    def test_peak_memory_of_a_100_mb_and_a_5_gb_tree(self):
        # Small files of the largest size a worker takes, random so they are stored
        # whole, fill every ring slot; the large files are streamed.
        small = incompressible(SMALL_FILE_LIMIT, 1)
        medium = os.path.join(self.tmp.name, "medium")
        os.makedirs(medium)
        for i in range(20):
            write_file(os.path.join(medium, "small%02d.bin" % i), small)
        write_file(os.path.join(medium, "large.bin"), incompressible(20 * 1024**2, 2))

        large = os.path.join(self.tmp.name, "large")
        os.makedirs(large)
        for i in range(20):
            write_file(os.path.join(large, "small%02d.bin" % i), small)
        for i in range(5):
            make_sparse(os.path.join(large, "sparse%d.bin" % i), 1024**3,
                        [(512 * 1024**2, os.urandom(4096))])

        figures = []
        for tree in [medium, large]:
            size = sum(os.path.getsize(os.path.join(tree, n)) for n in os.listdir(tree))
            peak = self.peak_kib(tree)
            figures.append((size, peak))
            print("peak RSS %d KiB for a tree of %d bytes" % (peak, size), file=sys.stderr)
        for size, peak in figures:
            self.assertLess(peak, LIMIT_KIB, "tree of %d bytes" % size)


if __name__ == "__main__":
    unittest.main()

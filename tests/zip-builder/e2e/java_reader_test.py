#!/usr/bin/env python3
"""vemra-zip end to end, read by the consumer's own platform: java.util.zip.ZipFile in a
real JVM reads every entry of the sample tree's archive and of a ZIP64 archive.

Usage: VEMRA_ZIP=path/to/vemra-zip java_reader_test.py [unittest arguments]
JAVA_HOME (scripts/env.sh) names the JDK; otherwise javac and java come from PATH.
"""

import concurrent.futures
import hashlib
import os
import tempfile
import unittest
import zlib

from e2e_support import (STORE, DEFLATE, JavaReader, build_sample_tree, expected_items, run_zip,
                         write_request)
from zip64_test import BIG_SIZE, build_big_tree, hash_file


class JavaReaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        classes = os.path.join(cls.tmp.name, "classes")
        cls.java = JavaReader.compile(classes)
        if cls.java is None:
            raise unittest.SkipTest("no JDK")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def java_entries(self, archive):
        return self.java.entries(self, archive)

    def archive_of(self, root, entries, name):
        request = os.path.join(self.tmp.name, name + ".request")
        write_request(request, root, entries)
        archive = os.path.join(self.tmp.name, name + ".zip")
        result = run_zip(archive, request)
        self.assertEqual(result.returncode, 0, result.describe())
        return archive

    def test_sample_tree(self):
        source = os.path.join(self.tmp.name, "source")
        root, entries, methods = build_sample_tree(source)
        items = expected_items(entries)
        seen = self.java_entries(self.archive_of(root, entries, "sample"))
        self.assertEqual(seen[0]["name"], "root/")
        self.assertTrue(seen[0]["dir"])
        self.assertEqual(len(seen), len(items) + 1)
        for entry in seen[1:]:
            with self.subTest(entry=entry["name"]):
                item = items[entry["name"].rstrip("/")]
                self.assertEqual(entry["name"], item.archive_name())
                self.assertEqual(entry["dir"], item.is_folder)
                if item.is_folder:
                    self.assertEqual((entry["method"], entry["size"], entry["crc"]),
                                     (STORE, 0, 0))
                    continue
                data = item.read()
                self.assertEqual(entry["method"], methods[item.name])
                self.assertEqual((entry["size"], entry["count"]), (len(data), len(data)))
                self.assertEqual(entry["crc"], zlib.crc32(data))
                self.assertEqual(entry["crc_read"], entry["crc"])
                self.assertEqual(entry["sha"], hashlib.sha256(data).hexdigest())

    def test_zip64_entry(self):
        source = os.path.join(self.tmp.name, "big")
        os.makedirs(source)
        entries = build_big_tree(source)
        archive = self.archive_of("", entries, "big")
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            expected = pool.submit(hash_file, entries[0][0])
            seen = self.java_entries(archive)
            expected = expected.result()
        self.assertEqual([e["name"] for e in seen], ["big.bin", "after.txt"])
        big = seen[0]
        self.assertEqual((big["method"], big["size"], big["count"]),
                         (DEFLATE, BIG_SIZE, BIG_SIZE))
        self.assertEqual(big["crc_read"], big["crc"])
        self.assertEqual(big["sha"], expected)


if __name__ == "__main__":
    unittest.main()

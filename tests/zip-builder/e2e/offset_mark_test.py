#!/usr/bin/env python3
"""vemra-zip end to end: an entry whose local header starts at exactly 0xFFFFFFFF, the
value that also marks an offset held in a ZIP64 field. An empty file, a folder and a
streamed file stand there in turn, each with a non-ASCII name, and every reader lists and
reads that entry and every one after it: Info-ZIP unzip and zipinfo, 7-Zip, bsdtar from
the file, from standard input and through a pipe, Python's zipfile, and Java's ZipFile
and ZipInputStream. libarchive's readers that can seek take the offset of the central
record into the local header's ZIP64 field, and stopped at such an entry.

Usage: VEMRA_ZIP=path/to/vemra-zip offset_mark_test.py [unittest arguments]
"""

import concurrent.futures
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from e2e_support import (DEADLINE_SECONDS, SMALL_FILE_LIMIT, JavaReader, check_with_7zip,
                         check_with_unzip, child_environment, compressible, expected_items,
                         incompressible, python_check_entry, run_zip, skip_unless_free, tool,
                         write_file, write_request, zipinfo_entries)

MARK = 0xFFFFFFFF
LOCAL_HEADER_BYTES = 30
FILL_NAME = "fill/%04d.bin"


def build_fill(fill, length):
    """Files for the folder `fill`, archived as "fill", whose stored entries take exactly
    `length` bytes: hard links to one file of noise, and one shorter file of noise."""
    os.makedirs(fill)
    entry_bytes = LOCAL_HEADER_BYTES + len(FILL_NAME % 0) + SMALL_FILE_LIMIT
    links = (length - LOCAL_HEADER_BYTES - len(FILL_NAME % 0)) // entry_bytes
    rest = length - links * entry_bytes - LOCAL_HEADER_BYTES - len(FILL_NAME % 0)
    assert 0 < rest <= SMALL_FILE_LIMIT, rest
    noise = os.path.join(fill, "0000.bin")
    write_file(noise, incompressible(SMALL_FILE_LIMIT, 71))
    for i in range(1, links):
        os.link(noise, os.path.join(fill, "%04d.bin" % i))
    write_file(os.path.join(fill, "%04d.bin" % links), incompressible(rest, 72))


def make_folder(path):
    os.makedirs(path)
    write_file(os.path.join(path, "klein ö.txt"), compressible(5000, 73))


# What stands at the mark: the only child of the folder archived after the fill.
CASES = [
    ("empty file", "leer ä.txt", lambda path: write_file(path, b"")),
    ("folder", "ü-dir", make_folder),
    ("streamed file", "groß ß.bin",
     lambda path: write_file(path, compressible(SMALL_FILE_LIMIT + 1000, 74))),
]


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def bsdtar(test, args, archive, how):
    """bsdtar with `args` on the archive given as a file name, on standard input from the
    file, or through a pipe; its standard output."""
    if how == "file":
        result = tool(["bsdtar"] + args + ["-f", archive])
    elif how == "stdin":
        with open(archive, "rb") as stdin:
            result = subprocess.run(["bsdtar"] + args + ["-f", "-"], stdin=stdin,
                                    capture_output=True, env=child_environment(),
                                    timeout=DEADLINE_SECONDS)
    else:
        result = tool(["sh", "-c", 'f=$1; shift; cat "$f" | bsdtar "$@" -f -', "sh", archive]
                      + args)
    # Its own message, without the thousand names listed before it.
    test.assertEqual(result.returncode, 0, "bsdtar %s from %s: %s"
                     % (" ".join(args), how, result.stderr.decode("utf-8", "replace")))
    return result.stdout.decode("utf-8")


# Under ThreadSanitizer writing the three archives takes minutes and adds nothing that the
# pipeline's own thread tests do not cover.
@unittest.skipIf(os.environ.get("VEMRA_SANITIZE") == "thread", "12 GiB written too slow under TSan")
class EntryAtOffsetMarkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_free(5 * 1024**3)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.java = JavaReader.compile(os.path.join(cls.tmp.name, "classes"))
        if cls.java is None:
            raise unittest.SkipTest("no JDK")
        # The request's three folders come first, each a stored entry of a bare header.
        folders = ["fill", "box", "later"]
        cls.fill = os.path.join(cls.tmp.name, "fill")
        build_fill(cls.fill, MARK - sum(LOCAL_HEADER_BYTES + len(name) + 1 for name in folders))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_reader_reads_the_entry_at_the_mark_and_every_one_after_it(self):
        for case, name, make in CASES:
            with self.subTest(case=case):
                base = os.path.join(self.tmp.name, case)
                box = os.path.join(base, "box")
                os.makedirs(box)
                make(os.path.join(box, name))
                later = os.path.join(base, "later")
                os.makedirs(os.path.join(later, "später"))
                write_file(os.path.join(later, "danach é.txt"), compressible(3000, 75))
                entries = [(self.fill, "fill"), (box, "box"), (later, "later")]
                request = os.path.join(base, "request.bin")
                write_request(request, "", entries)
                archive = os.path.join(base, "out.zip")
                try:
                    result = run_zip(archive, request)
                    self.assertEqual(result.returncode, 0, result.describe())
                    self.check_readers(archive, "box/" + name, expected_items(entries))
                finally:
                    shutil.rmtree(base)

    def check_readers(self, archive, at_mark, items):
        with zipfile.ZipFile(archive) as archive_zip:
            infos = archive_zip.infolist()
            names = [info.filename for info in infos]
            self.assertEqual(sorted(n.rstrip("/") for n in names), sorted(items))
            # The layout under test: the first entry after the fill starts at the mark.
            mark = names.index(at_mark + "/" if items[at_mark].is_folder else at_mark)
            self.assertEqual(infos[mark].header_offset, MARK)
            for info in infos[mark:]:
                python_check_entry(self, archive_zip, info, items[info.filename.rstrip("/")])
        after_fill = {n.rstrip("/") for n in names[mark:]}

        def extracted_by_bsdtar(how):
            destination = os.path.join(os.path.dirname(archive), "bsdtar-" + how)
            os.makedirs(destination)
            bsdtar(self, ["-x", "-C", destination, "--exclude", "fill/*"], archive, how)
            return destination

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            by_info_zip = pool.submit(check_with_unzip, self, archive)
            by_zipinfo = pool.submit(zipinfo_entries, self, archive)
            by_7zip = pool.submit(check_with_7zip, self, archive)
            listed = {how: pool.submit(bsdtar, self, ["-t"], archive, how)
                      for how in ("file", "stdin", "pipe")}
            extracted = {how: pool.submit(extracted_by_bsdtar, how)
                         for how in ("file", "stdin", "pipe")}
            by_zip_file = pool.submit(self.java.entries, self, archive)
            by_zip_stream = pool.submit(self.java.entries, self, archive, True)

            by_info_zip.result()
            by_7zip.result()
            offsets = [e["offset of local header from start of archive"]
                       for e in by_zipinfo.result()]
            self.assertEqual(len(offsets), len(names))
            self.assertEqual(offsets[mark], str(MARK))
            for how in listed:
                self.assertEqual(listed[how].result().splitlines(), names, how)
                destination = extracted[how].result()
                for name in after_fill:
                    path = os.path.join(destination, name)
                    if items[name].is_folder:
                        self.assertTrue(os.path.isdir(path), (how, name))
                    else:
                        with open(path, "rb") as f:
                            self.assertEqual(f.read(), items[name].read(), (how, name))
            for reader, seen in (("ZipFile", by_zip_file), ("ZipInputStream", by_zip_stream)):
                seen = seen.result()
                self.assertEqual([e["name"] for e in seen], names, reader)
                for entry in seen:
                    self.assertEqual((entry["count"], entry["crc_read"]),
                                     (entry["size"], entry["crc"]), (reader, entry["name"]))
                    name = entry["name"].rstrip("/")
                    if name in after_fill and not items[name].is_folder:
                        self.assertEqual(entry["sha"], sha256_of(items[name].source),
                                         (reader, name))


if __name__ == "__main__":
    unittest.main()

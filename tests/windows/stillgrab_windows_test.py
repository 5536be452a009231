#!/usr/bin/env python3
"""stillgrab.exe, the Windows build, run as a caller runs it: the command line and exit-code
cases of the Linux suite, the deletion rule, and a run that writes a PNG, read back with our
own parser (zlib and a chunk walk) and with pngcheck.

Under Wine the shell's item image factory hands back a 1x1 black bitmap for every item it
finds, so a thumbnail's size and which items have none can be checked on Windows only;
those assertions are skipped under Wine.

Usage: STILLGRAB_EXE=path/to/stillgrab.exe [WINE=path/to/wine] stillgrab_windows_test.py
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "thumbnail"))

from thumbnail_support import png_bytes, pngcheck, read_png, write_bytes  # noqa: E402
from windows_programs import UNDER_WINE, run_windows, windows_path  # noqa: E402

STILLGRAB = os.environ.get("STILLGRAB_EXE", "")

# Longer than any PNG these runs write, so a file that is not cut to its new length shows.
SENTINEL = b"a file that stood at the output path before the run\n" * 40
ORANGE = (230, 120, 20)
WINDOWS_ONLY = "Wine's shell gives every item a 1x1 bitmap"


class StillgrabWindowsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.source = os.path.join(cls.tmp.name, "wide.png")
        write_bytes(cls.source, png_bytes(3000, 1500, lambda y: bytes(ORANGE) * 3000))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.out = tempfile.TemporaryDirectory(dir=self.tmp.name)
        self.dir = self.out.name

    def tearDown(self):
        self.out.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_quietly(self, *args):
        """Runs stillgrab.exe, which prints nothing whatever happens."""
        run = run_windows(STILLGRAB, *args)
        self.assertEqual(run.stdout, b"", run.describe())
        self.assertEqual(run.stderr, b"", run.describe())
        return run

    def with_sentinel(self, name="out.png"):
        output = self.path(name)
        write_bytes(output, SENTINEL)
        return output

    def assert_sentinel_untouched(self, output):
        with open(output, "rb") as f:
            self.assertEqual(f.read(), SENTINEL)

    def assert_png(self, output):
        """A sound, opaque 8-bit RGBA PNG by our reader and by pngcheck. Returns it."""
        code, report = pngcheck(output)
        self.assertEqual(code, 0, report)
        image = read_png(output)
        alphas = {row[i] for row in image.rows for i in range(3, len(row), 4)}
        self.assertEqual(alphas, {255})
        return image

    def thumbnail(self, source, edge, output_name="out.png"):
        output = self.with_sentinel(output_name)
        run = self.run_quietly(windows_path(source), edge, windows_path(output))
        self.assertEqual(run.returncode, 0, run.describe())
        return self.assert_png(output)

    def test_wrong_argument_counts_exit_2_and_leave_the_output_alone(self):
        output = self.path("out.png")
        source = windows_path(self.source)
        for args in ([], [source], [source, "256"], [source, "256", windows_path(output), "extra"]):
            with self.subTest(args=args):
                write_bytes(output, SENTINEL)
                run = self.run_quietly(*args)
                self.assertEqual(run.returncode, 2, run.describe())
                self.assert_sentinel_untouched(output)

    def test_edge_lengths_out_of_range_exit_2_and_leave_the_output_alone(self):
        for edge in ["63", "2561", "px256", "", "0x100", "-5", "99999999999", "-99999999999"]:
            with self.subTest(edge=edge):
                output = self.with_sentinel()
                run = self.run_quietly(windows_path(self.source), edge, windows_path(output))
                self.assertEqual(run.returncode, 2, run.describe())
                self.assert_sentinel_untouched(output)

    def test_accepted_edge_lengths_write_a_png_over_the_old_file(self):
        for edge in ["64", "2560", "256px", " 256", "\t+256", "+256"]:
            with self.subTest(edge=edge):
                self.thumbnail(self.source, edge)

    def test_non_ascii_names_reach_the_files(self):
        source = self.path("Fotó 写真 ü.png")
        write_bytes(source, png_bytes(300, 200, lambda y: bytes(ORANGE) * 300))
        self.thumbnail(source, "64", output_name="Vorschau 缩略图.png")

    @unittest.skipIf(UNDER_WINE, WINDOWS_ONLY)
    def test_thumbnail_keeps_the_source_shape_and_reaches_the_edge(self):
        # The shell may hand back a larger bitmap than asked, never a smaller one for a
        # source this large, and the program writes it at its own size.
        image = self.thumbnail(self.source, "256")
        self.assertGreaterEqual(image.width, 256)
        self.assertLessEqual(abs(image.width - 2 * image.height), 1)
        self.assertEqual(image.pixel(image.width // 2, image.height // 2)[:3], ORANGE)

    @unittest.skipIf(UNDER_WINE, WINDOWS_ONLY)
    def test_files_without_a_thumbnail_exit_4_and_delete_the_output(self):
        write_bytes(self.path("notes.txt"), b"plain text\n")
        write_bytes(self.path("notes.png"), b"plain text that happens to have an image's name\n")
        write_bytes(self.path("empty.jpg"), b"")
        for name in ["notes.txt", "notes.png", "empty.jpg"]:
            with self.subTest(input=name):
                output = self.with_sentinel()
                run = self.run_quietly(windows_path(self.path(name)), "256", windows_path(output))
                self.assertEqual(run.returncode, 4, run.describe())
                self.assertFalse(os.path.lexists(output))

    def test_missing_input_exits_4_and_deletes_a_file_the_run_never_opened(self):
        output = self.with_sentinel()
        run = self.run_quietly(windows_path(self.path("missing.png")), "256", windows_path(output))
        self.assertEqual(run.returncode, 4, run.describe())
        self.assertFalse(os.path.lexists(output))

    def test_output_in_a_missing_folder_exits_4_and_creates_nothing(self):
        output = self.path(os.path.join("missing", "out.png"))
        run = self.run_quietly(windows_path(self.source), "256", windows_path(output))
        self.assertEqual(run.returncode, 4, run.describe())
        self.assertFalse(os.path.lexists(self.path("missing")))


if __name__ == "__main__":
    unittest.main()

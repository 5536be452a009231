#!/usr/bin/env python3
"""vemraaudio.dll, the Windows build, driven by vemraaudio_harness.exe (LoadLibraryW,
GetProcAddress, a JNI environment of our own) on WAV files written here with Python's wave
module: a name that is not ASCII opens through the Windows path of the library, malformed
UTF-8 and zero bytes are refused, and the transport exports work across the DLL boundary.

Usage: VEMRAAUDIO_DLL=... VEMRAAUDIO_HARNESS=... [WINE=path/to/wine] vemraaudio_windows_test.py
"""

import math
import os
import re
import struct
import tempfile
import unittest
import wave

from windows_programs import run_windows, windows_path

LIBRARY = os.environ.get("VEMRAAUDIO_DLL", "")
HARNESS = os.environ.get("VEMRAAUDIO_HARNESS", "")

TONE = "tön 音.wav"
# What a lenient conversion (one replacement character per bad byte or sequence) makes of
# the malformed paths that the harness tries; a library that opened one of these would not
# be rejecting malformed UTF-8.
DECOYS = ["tone\ufffd.wav", "tone\ufffd\ufffd.wav", "tone\ufffd\ufffd\ufffd.wav"]


def write_tone(path, seconds=1, rate=48000):
    """A 440 Hz sine, 16-bit stereo PCM."""
    frames = bytearray()
    for i in range(seconds * rate):
        v = int(9000 * math.sin(2 * math.pi * 440 * i / rate))
        frames += struct.pack("<hh", v, v)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


class VemraaudioWindowsTest(unittest.TestCase):
    def test_harness_passes_on_the_windows_library(self):
        with tempfile.TemporaryDirectory() as folder:
            for name in [TONE, "tone.wav"] + DECOYS:
                write_tone(os.path.join(folder, name))
            run = run_windows(HARNESS, windows_path(LIBRARY), windows_path(folder), TONE)
            lines = run.stdout.decode("utf-8", "replace").splitlines()
            self.assertEqual(run.returncode, 0, run.describe())
            self.assertTrue(lines, run.describe())
            summary = re.fullmatch(r"(\d+) passed, (\d+) failed", lines[-1])
            self.assertIsNotNone(summary, run.describe())
            self.assertGreater(int(summary.group(1)), 0, run.describe())
            self.assertEqual(int(summary.group(2)), 0, run.describe())


if __name__ == "__main__":
    unittest.main()

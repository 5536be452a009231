"""The JNI library exports the seven native methods of the Java class and nothing else.

A stray export (a helper without hidden visibility, a JNI_OnLoad, a symbol of the audio
engine) would be callable from the VM's process and could clash with another library's.
Usage: exports_test.py NM LIBRARY
"""
import subprocess
import sys
import unittest

NM = LIBRARY = ""
PREFIX = "Java_com_pellucor_desktop_VemraAudioNative_"
METHODS = ("open", "release", "play", "pause", "seek", "volume", "state")


def defined_dynamic_symbols():
    out = subprocess.run([NM, "-D", "--defined-only", LIBRARY], check=True,
                         capture_output=True, text=True).stdout
    # One "ADDRESS TYPE NAME" line per symbol.
    return {line.split()[2]: line.split()[1] for line in out.splitlines() if line.strip()}


class ExportsTest(unittest.TestCase):
    def test_exactly_the_seven_methods_are_exported(self):
        defined = defined_dynamic_symbols()
        self.assertEqual(sorted(defined), sorted(PREFIX + m for m in METHODS))
        for name, kind in defined.items():
            self.assertEqual(kind, "T", name)


if __name__ == "__main__":
    NM, LIBRARY = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])

#!/usr/bin/env python3
"""The export and import tables of the Windows deliverables, read with mingw-w64's objdump.

vemraaudio.dll must export the seven JNI names exactly as the Java VM looks them up: no
other symbol (an export-all link would publish every function of the audio engine), no
decorated name (name@bytes, which the VM would not find). The deliverables must carry the
compiler's run time inside them: an import of a mingw run-time DLL would fail to load on a
machine that has none. vemra-zip.exe, where it is linked, imports only the system and the C
run time: its dependencies, zlib included, are linked in statically.

Usage: OBJDUMP=... VEMRAAUDIO_DLL=... STILLGRAB_EXE=... [VEMRA_ZIP_EXE=...]
       binary_tables_test.py
"""

import os
import re
import subprocess
import unittest

OBJDUMP = os.environ.get("OBJDUMP", "")
BINARIES = {"vemraaudio.dll": os.environ.get("VEMRAAUDIO_DLL", ""),
            "stillgrab.exe": os.environ.get("STILLGRAB_EXE", "")}
if os.environ.get("VEMRA_ZIP_EXE"):
    BINARIES["vemra-zip.exe"] = os.environ["VEMRA_ZIP_EXE"]

PREFIX = "Java_com_pellucor_desktop_VemraAudioNative_"
METHODS = ("open", "release", "play", "pause", "seek", "volume", "state")
RUN_TIME_DLLS = re.compile(r"^(libstdc\+\+|libgcc|libwinpthread|libssp)", re.IGNORECASE)


def private_headers(path):
    return subprocess.run([OBJDUMP, "-p", path], check=True, capture_output=True,
                          text=True).stdout


def exported_names(headers):
    """The names of the export name table ("[Ordinal/Name Pointer] Table"), and the DLL's
    own name from the export directory."""
    names = []
    own_name = None
    in_table = False
    for line in headers.splitlines():
        if re.match(r"^Name\s+[0-9a-fA-F]+\s+\S+", line):
            own_name = line.split()[-1]
        if "[Ordinal/Name Pointer] Table" in line:
            in_table = True
            continue
        if in_table:
            entry = re.match(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", line)
            if not entry:
                break
            names.append(entry.group(1))
    return own_name, names


def imported_dlls(headers):
    return [line.split(":", 1)[1].strip() for line in headers.splitlines()
            if line.strip().startswith("DLL Name:")]


class BinaryTablesTest(unittest.TestCase):
    def test_the_library_exports_exactly_the_seven_undecorated_names(self):
        own_name, names = exported_names(private_headers(BINARIES["vemraaudio.dll"]))
        self.assertEqual(own_name, "vemraaudio.dll")
        self.assertEqual(sorted(names), sorted(PREFIX + m for m in METHODS))

    def test_the_deliverables_import_no_compiler_run_time(self):
        for label, path in BINARIES.items():
            with self.subTest(binary=label):
                dlls = imported_dlls(private_headers(path))
                self.assertIn("KERNEL32.dll", dlls)
                self.assertEqual([d for d in dlls if RUN_TIME_DLLS.match(d)], [], dlls)

    @unittest.skipUnless("vemra-zip.exe" in BINARIES, "vemra-zip.exe is not linked in this build")
    def test_the_archive_builder_imports_only_the_system_and_the_c_run_time(self):
        dlls = imported_dlls(private_headers(BINARIES["vemra-zip.exe"]))
        self.assertEqual(sorted(d.lower() for d in dlls), ["kernel32.dll", "msvcrt.dll"], dlls)


if __name__ == "__main__":
    unittest.main()

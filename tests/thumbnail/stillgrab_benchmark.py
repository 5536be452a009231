#!/usr/bin/env python3
"""Benchmark, not a test: median wall time and peak resident memory of stillgrab for a
6000 x 4000 JPEG at edge lengths 256 and 2560, next to vipsthumbnail and
gdk-pixbuf-thumbnailer on the same file when they are installed.

Usage: STILLGRAB=... IMAGE_FIXTURE_WRITER=... stillgrab_benchmark.py [runs]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from thumbnail_support import FIXTURE_WRITER, STILLGRAB, write_fixture


def measure(command):
    """Wall seconds and peak resident kilobytes of one run of `command`."""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError("%r exited with %d" % (command, process.returncode))
    return elapsed, usage.ru_maxrss


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    if not STILLGRAB or not FIXTURE_WRITER:
        sys.exit("set STILLGRAB and IMAGE_FIXTURE_WRITER")
    with tempfile.TemporaryDirectory() as tmp:
        photo = os.path.join(tmp, "photo.jpg")
        write_fixture("jpeg", 6000, 4000, "gradient", photo)
        output = os.path.join(tmp, "out.png")
        print("source: 6000 x 4000 JPEG, %.1f MB; %d runs each, median" % (
            os.path.getsize(photo) / 1e6, runs))
        for edge in (256, 2560):
            tools = [("stillgrab", [STILLGRAB, photo, str(edge), output])]
            if shutil.which("vipsthumbnail"):
                tools.append(("vipsthumbnail",
                              ["vipsthumbnail", photo, "--size", str(edge), "-o", output]))
            if shutil.which("gdk-pixbuf-thumbnailer"):
                tools.append(("gdk-pixbuf-thumbnailer",
                              ["gdk-pixbuf-thumbnailer", "-s", str(edge), photo, output]))
            for name, command in tools:
                measure(command)  # page cache and loader cache warmed alike for every tool
                samples = [measure(command) for _ in range(runs)]
                seconds = statistics.median(s for s, _ in samples)
                peak = statistics.median(k for _, k in samples)
                print("edge %4d  %-24s %7.0f ms  %6.1f MB peak RSS  (%d KB PNG)" % (
                    edge, name, seconds * 1000, peak / 1024, os.path.getsize(output) // 1024))


if __name__ == "__main__":
    main()

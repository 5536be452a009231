#!/usr/bin/env python3
"""Benchmark, not a test: median wall time, CPU time and peak resident memory of stillgrab
for a 6000 x 4000 JPEG at edge lengths 256 and 2560, next to vipsthumbnail and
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


def measure(command, report):
    """Wall seconds, CPU seconds (user and system; steadier than wall time on a busy
    machine) and peak resident kilobytes of one run of `command`. GNU time reports the
    memory: the rusage of a child that Python starts also counts Python's own pages from
    before the program was loaded."""
    started = time.perf_counter()
    subprocess.run(["/usr/bin/time", "-o", report, "-f", "%U %S %M", *command], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - started
    with open(report) as f:
        user, system, peak = f.read().split()[-3:]
    return elapsed, float(user) + float(system), int(peak)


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
                report = os.path.join(tmp, "time.txt")
                measure(command, report)  # page cache warmed alike for every tool
                samples = [measure(command, report) for _ in range(runs)]
                wall, cpu, peak = (statistics.median(column) for column in zip(*samples))
                print("edge %4d  %-24s %6.0f ms wall %6.0f ms CPU %6.1f MB peak RSS  (%d KB PNG)"
                      % (edge, name, wall * 1000, cpu * 1000, peak / 1024,
                         os.path.getsize(output) // 1024))


if __name__ == "__main__":
    main()

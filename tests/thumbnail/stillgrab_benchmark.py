#!/usr/bin/env python3
"""Benchmark, not a test: median wall time, CPU time and peak resident memory of stillgrab
for a 6000 x 4000 JPEG at edge lengths 256 and 2560, next to vipsthumbnail and
gdk-pixbuf-thumbnailer on the same file when they are installed.

With "webp", the same figures at edge 256 for large WebP files, each next to libwebp's dwebp
on the same file where dwebp can decode it: lossless noise stills of 10, 30 and 60 MB
(stored as they are, `cwebp -lossless -z 0`), a 6000 x 6000 lossy still, the 60 MB, an
11585 x 11585 lossless and the lossy bitstream each as an animation's first frame, a 16 x 16
first frame on an 11585 x 11585 canvas, 32 and 64 MB of empty unknown chunks before a
first frame, and before a 96 x 64 picture with alpha 10 million small ALPH chunks, 4 million
ANIM chunks or one ANIM chunk of 60 MB. The files take about 490 MB in the temporary folder
while it runs.

Usage: STILLGRAB=... IMAGE_FIXTURE_WRITER=... stillgrab_benchmark.py [webp] [runs]
"""

import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from thumbnail_support import (FIXTURE_WRITER, STILLGRAB, flat_lossless_webp, webp_tool,
                               with_chunks_before_picture, with_empty_chunks_before_picture,
                               write_bytes, write_fixture)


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


def medians(command, runs, tmp):
    """Median wall seconds, CPU seconds and peak resident kilobytes of `runs` runs of
    `command`, after one that warms the page cache alike for every tool."""
    path = os.path.join(tmp, "time.txt")
    measure(command, path)
    samples = [measure(command, path) for _ in range(runs)]
    return tuple(statistics.median(column) for column in zip(*samples))


def webp_animation(path, frame, canvas=None):
    """An animation of two copies of the still WebP `frame`, written by webpmux; with
    `canvas`, its canvas is made that large (the frames stay in its corner)."""
    webp_tool("webpmux", "-frame", frame, "+100", "-frame", frame, "+100", "-o", path)
    if canvas:
        with open(path, "rb") as f:
            data = bytearray(f.read())
        data[24:30] = struct.pack("<I", canvas - 1)[:3] + struct.pack("<I", canvas - 1)[:3]
        write_bytes(path, bytes(data))


def webp_benchmark(runs):
    with tempfile.TemporaryDirectory() as tmp:
        def path(name):
            return os.path.join(tmp, name)

        cases = []
        for side in (1826, 3162, 4500):
            pixmap = path("noise.ppm")
            write_bytes(pixmap, b"P6\n%d %d\n255\n" % (side, side) + os.urandom(side * side * 3))
            noise = path("noise-%d.webp" % side)
            webp_tool("cwebp", "-quiet", "-lossless", "-z", "0", pixmap, "-o", noise)
            os.remove(pixmap)
            cases.append(("%d^2 lossless noise" % side, noise, True))
        webp_animation(path("noise-frame.webp"), path("noise-4500.webp"))
        cases.append(("  the same, as a frame", path("noise-frame.webp"), False))
        lossy = path("lossy.webp")
        write_fixture("webp", 6000, 6000, "gradient", lossy)
        cases.append(("6000^2 lossy still", lossy, True))
        webp_animation(path("lossy-frame.webp"), lossy)
        cases.append(("  the same, as a frame", path("lossy-frame.webp"), False))
        flat = path("flat.webp")
        write_bytes(flat, flat_lossless_webp(11585, 11585, (200, 30, 30)))
        cases.append(("11585^2 lossless still", flat, True))
        webp_animation(path("flat-frame.webp"), flat)
        cases.append(("  the same, as a frame", path("flat-frame.webp"), False))
        dot = path("dot.webp")
        write_bytes(dot, flat_lossless_webp(16, 16, (30, 200, 30)))
        webp_animation(path("dot-frame.webp"), dot, canvas=11585)
        cases.append(("16^2 frame, 11585^2 canvas", path("dot-frame.webp"), False))
        for megabytes in (32, 64):
            chunks = path("chunks-%d.webp" % megabytes)
            webp_animation(chunks, dot)
            with open(chunks, "rb") as f:
                data = f.read()
            write_bytes(chunks, with_empty_chunks_before_picture(data, megabytes * 2**20 // 8))
            cases.append(("%d MB of unknown chunks" % megabytes, chunks, False))
        # Chunks that libwebp reads no more of than the one it uses: ten million small ALPH
        # chunks before the last, four million ANIM chunks after the first, one ANIM chunk of
        # 60 MB, before a 96 x 64 picture with alpha.
        pixmap = path("alpha.pam")
        write_bytes(pixmap, b"P7\nWIDTH 96\nHEIGHT 64\nDEPTH 4\nMAXVAL 255\n"
                    b"TUPLTYPE RGB_ALPHA\nENDHDR\n" + os.urandom(96 * 64 * 4))
        alpha_still = path("alpha.webp")
        webp_tool("cwebp", "-quiet", pixmap, "-o", alpha_still)
        alpha_frame = path("alpha-frame.webp")
        webp_animation(alpha_frame, alpha_still)
        for name, source, chunks, before, still in [
            ("10 million ALPH chunks", alpha_still, b"ALPH\2\0\0\0\0\0" * 10**7, (b"ALPH",),
             True),
            ("4 million ANIM chunks", alpha_frame, (b"ANIM\6\0\0\0" + bytes(6)) * 4 * 10**6,
             (b"ANMF",), False),
            ("one 60 MB ANIM chunk", alpha_frame, b"ANIM" + struct.pack("<I", 60 * 10**6)
             + bytes(60 * 10**6), (b"ANMF",), False),
        ]:
            with open(source, "rb") as f:
                data = f.read()
            chunked = path(name.replace(" ", "-") + ".webp")
            write_bytes(chunked, with_chunks_before_picture(data, chunks, before))
            cases.append((name, chunked, still))
        output = path("out.png")
        print("edge 256; %d runs each, median" % runs)
        for name, source, still in cases:
            print("%s, %.2f MB" % (name, os.path.getsize(source) / 1e6))
            tools = [("stillgrab", [STILLGRAB, source, "256", output])]
            if still:
                tools.append(("dwebp (to PPM)",
                              ["dwebp", "-quiet", source, "-ppm", "-o", os.devnull]))
            for tool, command in tools:
                wall, cpu, peak = medians(command, runs, tmp)
                print("  %-16s %8.2f s wall %8.2f s CPU %8.1f MB peak RSS"
                      % (tool, wall, cpu, peak / 1024))


def main():
    arguments = sys.argv[1:]
    webp = arguments[:1] == ["webp"]
    arguments = arguments[1:] if webp else arguments
    runs = int(arguments[0]) if arguments else (3 if webp else 7)
    if not STILLGRAB or not FIXTURE_WRITER:
        sys.exit("set STILLGRAB and IMAGE_FIXTURE_WRITER")
    if webp:
        webp_benchmark(runs)
        return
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
                wall, cpu, peak = medians(command, runs, tmp)
                print("edge %4d  %-24s %6.0f ms wall %6.0f ms CPU %6.1f MB peak RSS  (%d KB PNG)"
                      % (edge, name, wall * 1000, cpu * 1000, peak / 1024,
                         os.path.getsize(output) // 1024))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""stillgrab on damaged images: a few hundred JPEG, PNG, GIF and WebP files corrupted by
seeded random mutations of small valid ones. Each run must end with exit 0 (and a sound
PNG) or 4 (and no output file), print nothing, and finish: no crash, hang or sanitizer
report (the sanitizer builds exit with 66).

Usage: STILLGRAB=... IMAGE_FIXTURE_WRITER=... stillgrab_mutation_test.py [unittest arguments]
STILLGRAB_MUTATION_SEED replaces the fixed seed, to explore beyond the usual cases.
"""

import concurrent.futures
import os
import random
import struct
import subprocess
import tempfile
import unittest
import zlib

from thumbnail_support import (gif_bytes, png_bytes, read_png, run_stillgrab, webp_tool,
                               with_exif_orientation, write_bytes, write_fixture)

SEED = int(os.environ.get("STILLGRAB_MUTATION_SEED", "20240607"))
CASES_PER_BASE = 60
# A run that takes this long is taken for a hang; a healthy one takes well under a second,
# a few seconds in a sanitizer build.
HANG_SECONDS = 60


def _png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def palette_png(width, height):
    """A palette PNG with transparency, written by hand: a decoder path of its own."""
    palette = b"".join(bytes((i * 16, 255 - i * 16, (i * 40) & 255)) for i in range(16))
    transparency = bytes(range(0, 256, 16))
    raw = b"".join(b"\0" + bytes((x + y) % 16 for x in range(width)) for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", header) + _png_chunk(b"PLTE", palette)
            + _png_chunk(b"tRNS", transparency) + _png_chunk(b"IDAT", zlib.compress(raw))
            + _png_chunk(b"IEND", b""))


# Where the bases declare their size: the PNG header's fields, the GIF's logical screen and
# its one image (after the 768-byte global palette that gif_bytes writes).
PNG_SIZE_OFFSET = 16
GIF_SIZE_OFFSETS = (6, 6 + 7 + 768 + 1 + 4)


def set_dimensions(data, rng, kind):
    """Replaces the image's declared size with an extreme one, keeping the file otherwise
    well formed (the PNG header's CRC is recomputed): the front of a decompression bomb or
    of an impossible image."""
    width, height = (rng.choice([0, 1, 0x7FFF, 0xFFFF, 30000]) for _ in range(2))
    data = bytearray(data)
    if kind == "png":
        if rng.random() < 0.25:
            width = 0x7FFFFFFF
        data[PNG_SIZE_OFFSET:PNG_SIZE_OFFSET + 8] = struct.pack(">II", width, height)
        header = bytes(data[12:29])
        data[29:33] = struct.pack(">I", zlib.crc32(header) & 0xFFFFFFFF)
    elif kind == "gif":
        offset = rng.choice(GIF_SIZE_OFFSETS)
        data[offset:offset + 4] = struct.pack("<HH", width, height)
    elif kind == "webp":
        # The canvas of the extended header, or, in a simple file, the lossy frame's size
        # (after its 3-byte frame tag and 3-byte start code) or the lossless header's.
        width, height = (min(max(side, 1), 0x3FFF) for side in (width, height))
        tag = bytes(data[12:16]) if len(data) >= 30 else None
        if tag == b"VP8X":
            data[24:30] = (struct.pack("<I", width - 1)[:3] + struct.pack("<I", height - 1)[:3])
        elif tag == b"VP8 ":
            data[26:30] = struct.pack("<HH", width, height)
        elif tag == b"VP8L":
            packed = struct.unpack("<I", data[21:25])[0] & ~0xFFFFFFF
            data[21:25] = struct.pack("<I", packed | (width - 1) | (height - 1) << 14)
    else:
        pos = 2
        while pos + 9 < len(data) and data[pos] == 0xFF:
            marker = data[pos + 1]
            if marker in (0xC0, 0xC1, 0xC2):
                data[pos + 5:pos + 9] = struct.pack(">HH", height, width)
                break
            pos += 2 + struct.unpack(">H", data[pos + 2:pos + 4])[0]
    return bytes(data), "dimensions %d x %d" % (width, height)


def mutate(data, rng, kind):
    """One or two random mutations of `data`; returns the result and what was done."""
    done = []
    for _ in range(rng.choice([1, 1, 1, 2])):
        operation = rng.randrange(7)
        size = len(data)
        if operation == 0:
            data = bytearray(data)
            positions = [rng.randrange(size) for _ in range(rng.randint(1, 8))]
            for pos in positions:
                data[pos] ^= 1 << rng.randrange(8)
            data = bytes(data)
            done.append("bit flips at %s" % positions)
        elif operation == 1:
            pos = rng.randrange(size)
            span = bytes(rng.randrange(256) for _ in range(rng.randint(1, 64)))
            data = data[:pos] + span + data[pos + len(span):]
            done.append("random bytes at %d" % pos)
        elif operation == 2:
            cut = rng.randrange(size)
            data = data[:cut]
            done.append("cut at %d" % cut)
        elif operation == 3:
            start = rng.randrange(size)
            end = min(size, start + rng.randint(1, 512))
            at = rng.randrange(size)
            data = data[:at] + data[start:end] + data[at:]
            done.append("copy of %d..%d inserted at %d" % (start, end, at))
        elif operation == 4:
            start = rng.randrange(size)
            end = min(size, start + rng.randint(1, 256))
            data = data[:start] + data[end:]
            done.append("%d..%d removed" % (start, end))
        elif operation == 5:
            pos = rng.randrange(max(1, size - 4))
            value = rng.choice([b"\0\0\0\0", b"\xff\xff\xff\xff", b"\x7f\xff\xff\xff",
                                b"\x80\0\0\0"])[:rng.choice([2, 4])]
            data = data[:pos] + value + data[pos + len(value):]
            done.append("boundary value %s at %d" % (value.hex(), pos))
        else:
            data, what = set_dimensions(data, rng, kind)
            done.append(what)
        if not data:
            break
    return data, "; ".join(done)


class MutationTest(unittest.TestCase):
    def test_damaged_images_end_with_exit_0_or_4_and_print_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            bases = {}
            jpeg = os.path.join(tmp, "base.jpg")
            write_fixture("jpeg", 160, 120, "gradient", jpeg)
            with open(jpeg, "rb") as f:
                bases["jpeg"] = f.read()
            bases["jpeg-exif"] = with_exif_orientation(bases["jpeg"], 6)
            bases["png"] = png_bytes(
                96, 64, lambda y: b"".join(bytes((x * 2, y * 4, 128, 255 - x)) for x in range(96)),
                colour_type=6)
            bases["png-palette"] = palette_png(80, 60)
            bases["gif"] = gif_bytes(100, 80, [(200, 30, 30), (30, 200, 30), (30, 30, 200)],
                                     lambda y: (y // 10) % 3)
            # WebP as libwebp's own tools write it: a lossy still, a lossless still with
            # alpha, and an animation whose second frame lies inside the canvas.
            lossy = os.path.join(tmp, "base.webp")
            write_fixture("webp", 160, 120, "gradient", lossy)
            frames = []
            for index, alpha in enumerate((255, 128)):
                frames.append(os.path.join(tmp, "frame-%d.png" % index))
                write_bytes(frames[-1], png_bytes(
                    64, 48, lambda y: bytes((y * 5, 100, 200 - y, alpha)) * 64, colour_type=6))
            lossless = os.path.join(tmp, "base-lossless.webp")
            webp_tool("cwebp", "-quiet", "-lossless", frames[1], "-o", lossless)
            animation = os.path.join(tmp, "base-animated.webp")
            webp_tool("webpmux", "-frame", lossless, "+100", "-frame", lossy, "+100+8+8",
                      "-o", animation)
            for name, path in [("webp", lossy), ("webp-lossless", lossless),
                               ("webp-animated", animation)]:
                with open(path, "rb") as f:
                    bases[name] = f.read()

            rng = random.Random(SEED)
            cases = []
            for name, data in sorted(bases.items()):
                kind = name.split("-")[0]
                for index in range(CASES_PER_BASE):
                    damaged, what = mutate(data, rng, kind)
                    source = os.path.join(tmp, "%s-%03d.img" % (name, index))
                    write_bytes(source, damaged)
                    output = os.path.join(tmp, "%s-%03d.png" % (name, index))
                    edge = str(rng.choice([64, 100, 256, 2560]))
                    cases.append((source, edge, output, "%s #%d: %s" % (name, index, what)))

            def attempt(case):
                source, edge, output, what = case
                try:
                    run = run_stillgrab(source, edge, output, timeout=HANG_SECONDS)
                except subprocess.TimeoutExpired:
                    return "%s: no end within %d s" % (what, HANG_SECONDS)
                if run.returncode not in (0, 4) or run.stdout or run.stderr:
                    return "%s: %s" % (what, run.describe())
                if run.returncode == 4:
                    return "%s: exit 4 left a file" % what if os.path.lexists(output) else None
                try:
                    read_png(output, pixels=False)
                except ValueError as error:
                    return "%s: exit 0 with a broken PNG: %s" % (what, error)
                return None

            workers = min(8, os.cpu_count() or 1)
            with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
                problems = [p for p in pool.map(attempt, cases) if p is not None]
            self.assertEqual(problems, [], "seed %d:\n%s" % (SEED, "\n".join(problems)))


if __name__ == "__main__":
    unittest.main()

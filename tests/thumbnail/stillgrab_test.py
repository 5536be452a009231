#!/usr/bin/env python3
"""stillgrab end to end: the built program run on images generated here, its exit code,
its silence, and the PNG it writes read back with our own parser and with pngcheck.

Usage: STILLGRAB=path/to/stillgrab IMAGE_FIXTURE_WRITER=path/to/image_fixture_writer \
       stillgrab_test.py [unittest arguments]
"""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from thumbnail_support import (RUN_TIMEOUT_SECONDS, SANITIZED, STILLGRAB, animated_webp,
                               bmp_bytes, bmp_bytes_with_alpha, bmp_icon_image, decode_webp,
                               flat_lossless_webp, gif_bytes, icon_bytes, icon_file, png_bytes,
                               png_header_only, png_size, pngcheck, read_png, run_stillgrab,
                               run_stillgrab_measured, tiff_bytes, webp_first_frame, webp_tool,
                               webp_thumbnail_by_dwebp, with_chunks_before_picture,
                               with_empty_chunks_before_picture, with_exif_orientation,
                               write_bytes, write_fixture)

SENTINEL = b"a file that stood at the output path before the run\n"

RED = (255, 0, 0)
BLUE = (0, 0, 255)
ORANGE = (230, 120, 20)
TEAL = (20, 140, 160)
GREY = (128, 128, 128)

# Chunks that libwebp passes over before a picture: an ALPH chunk that a later one replaces,
# an ANIM chunk after the first.
SMALL_ALPH = b"ALPH\2\0\0\0\0\0"
SMALL_ANIM = b"ANIM\6\0\0\0" + b"\0" * 6


def hex_colour(rgb):
    return "%02x%02x%02x" % rgb


class StillgrabTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_quietly(self, *args, env=None):
        """Runs stillgrab, which must print nothing whatever happens."""
        run = run_stillgrab(*args, env=env)
        self.assertEqual(run.stdout, b"", run.describe())
        self.assertEqual(run.stderr, b"", run.describe())
        return run

    def with_sentinel(self, name):
        output = self.path(name)
        write_bytes(output, SENTINEL)
        return output

    def assert_sentinel_untouched(self, output):
        with open(output, "rb") as f:
            self.assertEqual(f.read(), SENTINEL)

    def assert_png(self, output, size, pixels=True):
        """The output is a sound 8-bit RGBA PNG of `size`, opaque, by our reader and by
        pngcheck. Returns it."""
        code, report = pngcheck(output)
        self.assertEqual(code, 0, report)
        image = read_png(output, pixels=pixels)
        self.assertEqual((image.width, image.height), size)
        if pixels:
            alphas = {row[i] for row in image.rows for i in range(3, len(row), 4)}
            self.assertEqual(alphas, {255})
        return image

    def assert_region(self, image, rgb, tolerance, xs, ys, label):
        """Every pixel in columns `xs` and rows `ys` is `rgb` within `tolerance`."""
        for y in ys:
            for x in xs:
                pixel = image.pixel(x, y)
                if any(abs(pixel[i] - rgb[i]) > tolerance for i in range(3)):
                    self.fail("%s: pixel (%d, %d) is %r, expected %r within %d"
                              % (label, x, y, pixel, rgb, tolerance))


class CommandLineTest(StillgrabTestCase):
    """Exit 2 touches nothing; accepted edge lengths are taken as _wtoi reads them."""

    def setUp(self):
        super().setUp()
        self.source = self.path("wide.png")
        write_bytes(self.source, png_bytes(3000, 1500, lambda y: bytes(ORANGE) * 3000))

    def test_wrong_argument_counts_exit_2_and_leave_the_output_alone(self):
        output = self.path("out.png")
        for args in ([], [self.source], [self.source, "256"],
                     [self.source, "256", output, "extra"]):
            with self.subTest(args=args):
                write_bytes(output, SENTINEL)
                run = self.run_quietly(*args)
                self.assertEqual(run.returncode, 2, run.describe())
                self.assert_sentinel_untouched(output)

    def test_edge_lengths_out_of_range_exit_2_and_leave_the_output_alone(self):
        for edge in ["63", "2561", "px256", "", "0x100", "-5", "99999999999", "-99999999999"]:
            with self.subTest(edge=edge):
                output = self.with_sentinel("out.png")
                run = self.run_quietly(self.source, edge, output)
                self.assertEqual(run.returncode, 2, run.describe())
                self.assert_sentinel_untouched(output)

    def test_accepted_edge_lengths_give_thumbnails_of_that_edge(self):
        for edge, size in [("64", (64, 32)), ("2560", (2560, 1280)), ("256px", (256, 128)),
                           (" 256", (256, 128)), ("\t+256", (256, 128)), ("+256", (256, 128))]:
            with self.subTest(edge=edge):
                output = self.with_sentinel("out.png")
                run = self.run_quietly(self.source, edge, output)
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertEqual(png_size(output), size)
                self.assert_png(output, size, pixels=False)


class ThumbnailTest(StillgrabTestCase):
    """Exit 0 and a PNG of the sizing rule's size with the source's colours, per format."""

    @classmethod
    def setUpClass(cls):
        cls.sources = tempfile.TemporaryDirectory()
        base = cls.sources.name

        def source(name):
            return os.path.join(base, name)

        cls.photo = source("photo.jpg")
        write_fixture("jpeg", 6000, 4000, "gradient", cls.photo)
        halves = "halves:%s:%s" % (hex_colour(RED), hex_colour(BLUE))
        upright = source("upright.jpg")
        write_fixture("jpeg", 300, 200, halves, upright)
        with open(upright, "rb") as f:
            upright_jpeg = f.read()
        cls.rotated = {}
        for orientation in (3, 6, 8):
            cls.rotated[orientation] = source("rotated-%d.jpg" % orientation)
            write_bytes(cls.rotated[orientation], with_exif_orientation(upright_jpeg, orientation))
        cls.flat_jpeg = source("flat.jpg")
        write_fixture("jpeg", 640, 480, "flat:" + hex_colour(TEAL), cls.flat_jpeg)
        cls.tiff = source("halves.tif")
        write_fixture("tiff", 300, 200, halves, cls.tiff)
        cls.webp = source("halves.webp")
        write_fixture("webp", 300, 200, halves, cls.webp)
        cls.ico = source("halves.ico")
        write_fixture("ico", 128, 96, halves, cls.ico)

        # Left half opaque red; right half fully transparent over a green that must not
        # show through.
        cls.alpha_png = source("alpha.png")
        left = bytes(RED + (255,)) * 2000
        right = bytes((0, 255, 0, 0)) * 2000
        write_bytes(cls.alpha_png, png_bytes(4000, 3000, lambda y: left + right, colour_type=6))
        # Every pixel different, so any resampling shows.
        cls.small_png = source("small.png")
        cls.small_pixels = [[((3 * x) & 255, (5 * y) & 255, (x * y) & 255) for x in range(100)]
                            for y in range(50)]
        write_bytes(cls.small_png, png_bytes(
            100, 50, lambda y: b"".join(bytes(p) for p in cls.small_pixels[y])))
        cls.strip_png = source("strip.png")
        write_bytes(cls.strip_png, png_bytes(8000, 200, lambda y: bytes(ORANGE) * 8000))
        # The content decides, not the name.
        cls.misnamed_png = source("notes.txt")
        write_bytes(cls.misnamed_png, png_bytes(300, 200, lambda y: bytes(TEAL) * 300))
        cls.bmp = source("halves.bmp")
        write_bytes(cls.bmp, bmp_bytes(300, 200, lambda y: RED if y < 100 else BLUE))
        cls.gif = source("halves.gif")
        write_bytes(cls.gif, gif_bytes(200, 100, [ORANGE, TEAL], lambda y: 0 if y < 50 else 1))
        cls.unicode_named = source("Fotó 写真 ü.png")
        write_bytes(cls.unicode_named, png_bytes(300, 200, lambda y: bytes(ORANGE) * 300))

    @classmethod
    def tearDownClass(cls):
        cls.sources.cleanup()

    def thumbnail(self, source, edge, size, pixels=True, output_name="out.png"):
        output = self.with_sentinel(output_name)
        run = self.run_quietly(source, str(edge), output)
        self.assertEqual(run.returncode, 0, run.describe())
        return self.assert_png(output, size, pixels=pixels)

    def test_large_jpeg_is_scaled_down_to_the_edge_length(self):
        for edge, size, pixels in [(256, (256, 171), True), (2560, (2560, 1707), False)]:
            with self.subTest(edge=edge):
                self.thumbnail(self.photo, edge, size, pixels=pixels)

    def test_transparent_parts_of_a_png_come_out_opaque_black(self):
        image = self.thumbnail(self.alpha_png, 256, (256, 192))
        self.assert_region(image, RED, 0, range(0, 120), range(192), "opaque half")
        self.assert_region(image, (0, 0, 0), 0, range(136, 256), range(192), "transparent half")

    def test_image_within_the_edge_length_is_not_scaled(self):
        image = self.thumbnail(self.small_png, 256, (100, 50))
        for y in range(50):
            for x in range(100):
                self.assertEqual(image.pixel(x, y), self.small_pixels[y][x] + (255,), (x, y))

    def test_thin_strip_keeps_a_short_side_of_at_least_its_rounded_share(self):
        image = self.thumbnail(self.strip_png, 64, (64, 2))
        self.assert_region(image, ORANGE, 1, range(64), range(2), "strip")

    def test_exif_orientation_is_applied(self):
        # Stored: red above blue. Orientation 3 turns it half way, 6 a quarter clockwise
        # (the top lands on the right), 8 a quarter anticlockwise (the top lands on the left).
        cases = [
            (3, (256, 171), [(BLUE, range(256), range(0, 70)), (RED, range(256), range(101, 171))]),
            (6, (171, 256), [(BLUE, range(0, 70), range(256)), (RED, range(101, 171), range(256))]),
            (8, (171, 256), [(RED, range(0, 70), range(256)), (BLUE, range(101, 171), range(256))]),
        ]
        for orientation, size, regions in cases:
            with self.subTest(orientation=orientation):
                image = self.thumbnail(self.rotated[orientation], 256, size)
                for rgb, xs, ys in regions:
                    self.assert_region(image, rgb, 24, xs, ys, "orientation %d" % orientation)

    def test_each_format_on_the_allow_list_keeps_its_colours(self):
        lossless = 2
        # Lossy formats move flat colours a little, most near the edge between two colours.
        lossy = 24
        cases = [
            ("jpeg", self.flat_jpeg, 128, (128, 96), [(TEAL, None)], 6),
            ("bmp", self.bmp, 256, (256, 171), [(RED, "top"), (BLUE, "bottom")], lossless),
            ("gif", self.gif, 64, (64, 32), [(ORANGE, "top"), (TEAL, "bottom")], lossless),
            ("tiff", self.tiff, 64, (64, 43), [(RED, "top"), (BLUE, "bottom")], lossless),
            ("webp", self.webp, 64, (64, 43), [(RED, "top"), (BLUE, "bottom")], lossy),
            ("ico", self.ico, 64, (64, 48), [(RED, "top"), (BLUE, "bottom")], lossless),
            ("png named .txt", self.misnamed_png, 64, (64, 43), [(TEAL, None)], lossless),
        ]
        for label, source, edge, size, regions, tolerance in cases:
            with self.subTest(format=label):
                image = self.thumbnail(source, edge, size)
                width, height = size
                for rgb, half in regions:
                    ys = {None: range(height), "top": range(0, height * 2 // 5),
                          "bottom": range(height * 3 // 5, height)}[half]
                    self.assert_region(image, rgb, tolerance, range(width), ys, label)

    def test_partly_transparent_images_match_the_same_picture_as_png(self):
        # GdkPixbuf's TIFF loader hands back most images with alpha multiplied into the
        # colours already, and the thumbnail multiplied them once more: too dark wherever the
        # picture is partly transparent. Alpha falls from left to right, with colours that
        # change across the picture, so that scaling mixes pixels of different alpha.
        side = 96

        def rgba(y):
            return b"".join(bytes((200 - y, 60 + x, 40 + y, 255 - x * 255 // (side - 1)))
                            for x in range(side))

        def grey_alpha(y):
            return b"".join(bytes((60 + y + x, 255 - x * 255 // (side - 1))) for x in range(side))

        def opaque(y):
            return b"".join(bytes((200 - y, 60 + x, 40 + y)) for x in range(side))

        def rgba_of_grey(y):
            row = grey_alpha(y)
            return b"".join(bytes((row[i], row[i], row[i], row[i + 1]))
                            for i in range(0, len(row), 2))

        icon_rows = [b"".join(bytes((row[i + 2], row[i + 1], row[i], row[i + 3]))
                              for i in range(0, len(row), 4)) for row in map(rgba, range(side))]
        pictures = {
            "rgba": png_bytes(side, side, rgba, colour_type=6),
            "grey": png_bytes(side, side, rgba_of_grey, colour_type=6),
            "opaque": png_bytes(side, side, opaque),
        }
        cases = [
            ("TIFF, associated alpha", "rgba",
             tiff_bytes(side, side, 4, rgba, alpha="associated")),
            ("TIFF, unassociated alpha", "rgba",
             tiff_bytes(side, side, 4, rgba, alpha="unassociated")),
            ("grey TIFF, associated alpha", "grey",
             tiff_bytes(side, side, 2, grey_alpha, alpha="associated")),
            ("grey TIFF, unassociated alpha", "grey",
             tiff_bytes(side, side, 2, grey_alpha, alpha="unassociated")),
            ("opaque TIFF", "opaque", tiff_bytes(side, side, 3, opaque)),
            ("BMP with alpha", "rgba", bmp_bytes_with_alpha(side, side, rgba)),
            ("icon, 32-bit BMP image", "rgba",
             icon_bytes([(side, 0, 32, bmp_icon_image(side, side, 32, [], icon_rows))])),
            ("icon, PNG image", "rgba", icon_bytes([(side, 0, 32, pictures["rgba"])])),
        ]
        for edge, size in [(64, 64), (256, side)]:
            expected = {}
            for name, data in pictures.items():
                write_bytes(self.path("picture.png"), data)
                expected[name] = self.thumbnail(self.path("picture.png"), edge, (size, size))
            for label, picture, data in cases:
                with self.subTest(label, edge=edge):
                    write_bytes(self.path("image"), data)
                    image = self.thumbnail(self.path("image"), edge, (size, size))
                    for y in range(size):
                        for x in range(size):
                            got, want = image.pixel(x, y), expected[picture].pixel(x, y)
                            if any(abs(got[i] - want[i]) > 1 for i in range(3)):
                                self.fail("%s at edge %d: pixel (%d, %d) is %r, as PNG %r"
                                          % (label, edge, x, y, got, want))

    def test_non_ascii_names_reach_the_files(self):
        image = self.thumbnail(self.unicode_named, 64, (64, 43), output_name="Vorschau 缩略图.png")
        self.assert_region(image, ORANGE, 1, range(64), range(43), "non-ASCII")

    def test_cut_short_images_decode_the_same_whatever_the_heap_held(self):
        # A truncated file gives a partial thumbnail with the missing part filled in; no
        # byte of it may come from memory the decoder never wrote. MALLOC_PERTURB_ fills
        # fresh heap memory with a different byte in each run.
        jpeg = self.path("cut.jpg")
        write_fixture("jpeg", 400, 300, "gradient", jpeg)
        with open(jpeg, "rb") as f:
            data = f.read()
        write_bytes(jpeg, data[:len(data) // 2])
        png = self.path("cut.png")
        data = png_bytes(120, 90, lambda y: bytes((y, 2 * y, 255 - y)) * 120)
        write_bytes(png, data[:len(data) // 2])
        for source, size in [(jpeg, (64, 48)), (png, (64, 48))]:
            with self.subTest(source=os.path.basename(source)):
                outputs = []
                for perturb in ("17", "238"):
                    output = self.path("out-%s.png" % perturb)
                    env = dict(os.environ, MALLOC_PERTURB_=perturb)
                    run = self.run_quietly(source, "64", output, env=env)
                    self.assertEqual(run.returncode, 0, run.describe())
                    self.assert_png(output, size)
                    with open(output, "rb") as f:
                        outputs.append(f.read())
                self.assertEqual(outputs[0], outputs[1])


class WebPMemoryTest(StillgrabTestCase):
    """The thumbnail of an animated WebP is its first frame, made in the memory of a still
    image of its size whatever the number of frames; a WebP over the pixel limit is refused
    before its pixels are allocated."""

    EDGE = 1200
    FRAMES = 150
    # A still 1200 x 1200 image is thumbnailed in well under 100 MiB of address space; every
    # frame of the animation decoded at once takes over 800 MiB.
    MEMORY_LIMIT = 256 * 1024 * 1024
    # The first frame's quadrants; the later frames are flat colours that none of them has.
    QUADRANTS = [(200, 30, 30), (30, 200, 30), (30, 30, 200), (220, 200, 40)]
    LATER = [(90, 90, 90), (160, 60, 160)]

    @classmethod
    def setUpClass(cls):
        cls.sources = tempfile.TemporaryDirectory()
        base = cls.sources.name
        edge, half = cls.EDGE, cls.EDGE // 2
        top = bytes(cls.QUADRANTS[0]) * half + bytes(cls.QUADRANTS[1]) * half
        bottom = bytes(cls.QUADRANTS[2]) * half + bytes(cls.QUADRANTS[3]) * half
        cls.still = os.path.join(base, "first.png")
        write_bytes(cls.still, png_bytes(edge, edge, lambda y: top if y < half else bottom))
        later = []
        for index, rgb in enumerate(cls.LATER):
            later.append(os.path.join(base, "later-%d.png" % index))
            write_bytes(later[-1], png_bytes(edge, edge, lambda y, rgb=rgb: bytes(rgb) * edge))
        # Each frame differs from the one before, so the encoder keeps every one.
        frames = [cls.still] + [later[i % 2] for i in range(cls.FRAMES - 1)]
        cls.animation = os.path.join(base, "animation.webp")
        animated_webp(cls.animation, frames)
        # Two small frames on a canvas of 16384 x 16384 = 2^28 pixels, twice the most that
        # a still image may have: the canvas size in the extended header is all that grows.
        small = []
        for rgb in cls.QUADRANTS[:2]:
            small.append(os.path.join(base, "small-%d.png" % len(small)))
            write_bytes(small[-1], png_bytes(64, 64, lambda y, rgb=rgb: bytes(rgb) * 64))
        # A lossy still with alpha across it, and an animation of two copies of it.
        picture = os.path.join(base, "alpha.png")
        write_bytes(picture, png_bytes(96, 64, lambda y: b"".join(
            bytes((3 * x % 256, 4 * y, 128, x * 255 // 95)) for x in range(96)), colour_type=6))
        cls.alpha_still = os.path.join(base, "alpha-still.webp")
        webp_tool("cwebp", "-quiet", picture, "-o", cls.alpha_still)
        cls.alpha_animation = os.path.join(base, "alpha-animation.webp")
        webp_tool("webpmux", "-frame", cls.alpha_still, "+100", "-frame", cls.alpha_still,
                  "+100", "-o", cls.alpha_animation)
        cls.huge_canvas = os.path.join(base, "huge-canvas.webp")
        animated_webp(cls.huge_canvas, small)
        with open(cls.huge_canvas, "rb") as f:
            data = bytearray(f.read())
        if data[12:16] != b"VP8X":
            raise ValueError("img2webp wrote no extended header")
        data[24:30] = struct.pack("<I", 16384 - 1)[:3] + struct.pack("<I", 16384 - 1)[:3]
        write_bytes(cls.huge_canvas, bytes(data))

    @classmethod
    def tearDownClass(cls):
        cls.sources.cleanup()

    def run_in_memory_limit(self, source, edge, limit_address_space=True, limit=MEMORY_LIMIT):
        """Runs stillgrab with its address space limited to `limit` where the build allows
        it; where not, or without `limit_address_space`, its peak resident size must stay
        below MEMORY_LIMIT instead."""
        output = self.with_sentinel("out.png")
        limited = limit_address_space and not SANITIZED
        run, peak = run_stillgrab_measured(
            source, str(edge), output, address_limit=limit if limited else None)
        self.assertEqual(run.stdout, b"", run.describe())
        self.assertEqual(run.stderr, b"", run.describe())
        if not limited:
            self.assertLess(peak, self.MEMORY_LIMIT, run.describe())
        return run, output

    def test_first_frame_in_the_memory_of_a_still_image(self):
        width, height, first = webp_first_frame(self.animation, self.dir)
        self.assertEqual((width, height), (self.EDGE, self.EDGE))
        # The quadrants' colours as libwebp itself decodes the first frame.
        expected = [tuple(first[y][3 * x:3 * x + 3])
                    for y in (300, 900) for x in (300, 900)]
        self.assertEqual(expected, self.QUADRANTS)
        for source in (self.still, self.animation):
            with self.subTest(source=os.path.basename(source)):
                run, output = self.run_in_memory_limit(source, 256)
                self.assertEqual(run.returncode, 0, run.describe())
                image = self.assert_png(output, (256, 256))
                for index, rgb in enumerate(expected):
                    xs = range(0, 120) if index % 2 == 0 else range(136, 256)
                    ys = range(0, 120) if index < 2 else range(136, 256)
                    self.assert_region(image, rgb, 0, xs, ys, "quadrant %d" % index)

    def test_each_webp_in_the_memory_of_its_picture(self):
        # Each limit is one that the thumbnail of the picture as a still image fits in, with
        # room to spare, and that reading the file in fixed steps, or drawing a frame at its
        # canvas's full size, does not. A program that only maps its libraries takes about
        # 13 MiB.
        mib = 1024 * 1024
        red, green = self.QUADRANTS[0], self.QUADRANTS[1]
        halves = [(RED, range(256), range(0, 100)), (BLUE, range(256), range(156, 256))]

        def source(name):
            return os.path.join(self.sources.name, name)

        # Noise that the encoder stores as it is: 7.7 MB of lossless data for 1600 x 1600
        # pixels, which the decoder needs whole; the file is held once, not copied as it grows.
        noise = source("noise.ppm")
        write_bytes(noise, b"P6\n1600 1600\n255\n" + os.urandom(1600 * 1600 * 3))
        lossless_noise = source("noise.webp")
        webp_tool("cwebp", "-quiet", "-lossless", "-z", "0", noise, "-o", lossless_noise)
        # A lossy picture behind an 8 MB colour profile, which no decoder reads for pixels.
        lossy = source("halves.webp")
        write_fixture("webp", 2400, 2400, "halves:%s:%s" % (hex_colour(RED), hex_colour(BLUE)),
                      lossy)
        profile = source("profile.icc")
        write_bytes(profile, b"\0" * (8 * mib))
        behind_profile = source("behind-profile.webp")
        webp_tool("webpmux", "-set", "icc", profile, lossy, "-o", behind_profile)
        # The same lossy picture as an animation's first frame; and with half a million
        # empty chunks of an unknown kind before it.
        lossy_frame = source("lossy-frame.webp")
        webp_tool("webpmux", "-frame", lossy, "+100", "-frame", lossy, "+100", "-o", lossy_frame)
        behind_chunks = source("behind-chunks.webp")
        with open(lossy_frame, "rb") as f:
            write_bytes(behind_chunks, with_empty_chunks_before_picture(f.read(), 500000))
        # A 4096 x 4096 lossless first frame: 64 MiB of pixels while it is decoded, as a still.
        still_4096 = source("flat-4096.webp")
        write_bytes(still_4096, flat_lossless_webp(4096, 4096, red))
        dot = source("dot.webp")
        write_bytes(dot, flat_lossless_webp(16, 16, green))
        big_frame = source("big-frame.webp")
        webp_tool("webpmux", "-frame", still_4096, "+100", "-frame", dot, "+100", "-o", big_frame)
        # A 1024 x 1024 first frame in the corner of an 11584 x 11584 canvas, which the second
        # frame's place stretches: 512 MiB as a canvas of full size.
        corner = source("corner.webp")
        write_bytes(corner, flat_lossless_webp(1024, 1024, red))
        small_frame = source("small-frame.webp")
        webp_tool("webpmux", "-frame", corner, "+100", "-frame", dot, "+100+11568+11568",
                  "-o", small_frame)
        # 1024 of the canvas's 11584 pixels are 22.6 of the thumbnail's 256; the rest of the
        # canvas is transparent, which comes out black.
        corner_regions = [(red, range(0, 21), range(0, 21)),
                          ((0, 0, 0), range(25, 256), range(256)),
                          ((0, 0, 0), range(256), range(25, 256))]
        # Lossy coding moves flat colours a little, most near the edge between two colours.
        lossy_tolerance = 24
        cases = [
            ("lossless still", lossless_noise, 38, 0, []),
            ("lossy still behind a colour profile", behind_profile, 24, lossy_tolerance, halves),
            ("lossy first frame", lossy_frame, 24, lossy_tolerance, halves),
            ("lossless first frame", big_frame, 100, 0, [(red, range(256), range(256))]),
            ("small first frame on a large canvas", small_frame, 24, 0, corner_regions),
            ("first frame behind many unknown chunks", behind_chunks, 24, lossy_tolerance,
             halves),
        ]
        for label, path, limit, tolerance, regions in cases:
            with self.subTest(label):
                run, output = self.run_in_memory_limit(path, 256, limit=limit * mib)
                self.assertEqual(run.returncode, 0, run.describe())
                image = self.assert_png(output, (256, 256))
                for rgb, xs, ys in regions:
                    self.assert_region(image, rgb, tolerance, xs, ys, label)

    def with_chunks(self, source, chunks, before):
        """A copy of the WebP file `source` with the bytes `chunks` inserted before its first
        chunk of a kind in `before`."""
        with open(source, "rb") as f:
            data = f.read()
        path = self.path("chunks.webp")
        write_bytes(path, with_chunks_before_picture(data, chunks, before))
        return path

    def assert_thumbnail_of_alpha_still(self, output, label):
        """The output is the thumbnail of the lossy still with alpha at edge 64, as libwebp's
        dwebp makes it."""
        image = self.assert_png(output, (64, 43))
        expected = webp_thumbnail_by_dwebp(self.alpha_still, (64, 43), self.dir)
        for y in range(43):
            self.assertEqual(bytes(b for x in range(64) for b in image.pixel(x, y)[:3]),
                             expected[y], "%s: row %d" % (label, y))

    def test_chunks_that_libwebp_passes_over_cost_no_memory(self):
        # libwebp reads only the last ALPH chunk before a still's picture and the first ANIM
        # chunk of an animation; each chunk was once copied whole, on its own.
        mib = 1024 * 1024
        cases = [
            ("3 million ALPH chunks before the last", self.alpha_still,
             SMALL_ALPH * 3000000, (b"ALPH",)),
            ("2 million ANIM chunks after the first", self.alpha_animation,
             SMALL_ANIM * 2000000, (b"ANMF",)),
            ("a 60 MB ANIM chunk after the first", self.alpha_animation,
             b"ANIM" + struct.pack("<I", 60 * mib) + bytes(60 * mib), (b"ANMF",)),
        ]
        for label, source, chunks, before in cases:
            with self.subTest(label):
                path = self.with_chunks(source, chunks, before)
                run, output = self.run_in_memory_limit(path, 64, limit=24 * mib)
                self.assertEqual(run.returncode, 0, run.describe())
                self.assert_thumbnail_of_alpha_still(output, label)

    def test_many_small_chunks_take_seconds_in_a_sanitizer_build(self):
        # 100,000 chunks of 10 or 14 bytes: minutes in a sanitizer build, whose realloc always
        # moves the block, when the copy of the chunks grew by each one in turn.
        for label, source, chunks, before in [
            ("ALPH", self.alpha_still, SMALL_ALPH * 100000, (b"ALPH",)),
            ("ANIM", self.alpha_animation, SMALL_ANIM * 100000, (b"ANMF",)),
        ]:
            with self.subTest(label):
                path = self.with_chunks(source, chunks, before)
                output = self.with_sentinel("out.png")
                run = run_stillgrab(path, "64", output, timeout=30)
                self.assertEqual(run.returncode, 0, run.describe())
                self.assert_thumbnail_of_alpha_still(output, label)

    def test_images_over_the_pixel_limit_have_no_thumbnail(self):
        # 16383 x 16383 pixels in 32 bytes: decoded, it would take a gigabyte. Under an
        # address limit the allocation would merely fail, so here the peak is what counts.
        huge_still = self.path("huge-still.webp")
        write_bytes(huge_still, flat_lossless_webp(16383, 16383, RED))
        for source, limit_address_space in [(self.huge_canvas, True), (huge_still, False)]:
            with self.subTest(source=os.path.basename(source)):
                run, output = self.run_in_memory_limit(source, 256, limit_address_space)
                self.assertEqual(run.returncode, 4, run.describe())
                self.assertFalse(os.path.lexists(output))

    def test_small_image_from_the_same_writer_has_a_thumbnail(self):
        # The hand-written file above is a sound WebP: at a small size libwebp's dwebp and
        # stillgrab decode it.
        small = self.path("small-still.webp")
        write_bytes(small, flat_lossless_webp(300, 200, RED))
        width, height, rows = decode_webp(small, self.dir)
        self.assertEqual((width, height), (300, 200))
        self.assertEqual({rows[y][x:x + 3] for y in (0, 199) for x in (0, 897)}, {bytes(RED)})
        run, output = self.run_in_memory_limit(small, 64)
        self.assertEqual(run.returncode, 0, run.describe())
        self.assert_region(self.assert_png(output, (64, 43)), RED, 0, range(64), range(43),
                           "flat")


class IconTest(StillgrabTestCase):
    """An icon's thumbnail comes from the image that the shell would pick for the edge: the
    smallest at least as large as the edge, else the largest, PNG and BMP images alike; of
    two of one size, the one with more colours. A BMP image shows only colours that the file
    defines."""

    # Each image: its size and its top and bottom halves' colours, all different, so the
    # thumbnail shows which image was taken and that it is upright.
    IMAGES = {
        "256": (256, (200, 30, 30), (30, 30, 200)),
        "128": (128, (240, 140, 0), (0, 140, 240)),
        "96": (96, (120, 0, 160), (160, 200, 0)),
        "48": (48, (30, 200, 30), (200, 200, 30)),
        "48 with alpha": (48, (250, 250, 250), (90, 40, 10)),
        "32": (32, (30, 200, 200), (200, 30, 200)),
        "16": (16, (120, 60, 0), (0, 60, 120)),
    }

    @classmethod
    def setUpClass(cls):
        cls.sources = tempfile.TemporaryDirectory()
        base = cls.sources.name
        images = {}
        for name, (size, top, bottom) in cls.IMAGES.items():
            images[name] = os.path.join(base, name.replace(" ", "-") + ".png")
            # A line between the halves: grey, so that the BMP images are written with 4 bits
            # a pixel (GdkPixbuf's icon loader draws 1-bit images in black and white whatever
            # their palette, so two colours alone would show that instead); half transparent
            # in the image with alpha, so that its BMP image has 32 bits a pixel.
            alpha = name.endswith("alpha")
            line = GREY + (128,) if alpha else GREY
            opaque = (255,) if alpha else ()
            rows = [bytes(top + opaque) * size, bytes(line) * size, bytes(bottom + opaque) * size]
            write_bytes(images[name], png_bytes(
                size, size, lambda y, s=size, r=rows: r[(y >= s // 2 - 1) + (y > s // 2)],
                colour_type=6 if alpha else 2))
        cls.icons = {}
        # Listed out of order, so neither the first nor the last image is right by chance.
        for name, entries in [
            ("all-png", [("png", "48"), ("png", "256"), ("png", "128")]),
            # What current tools write: the large image as PNG, the small ones as BMP.
            ("png-and-bmp",
             [("png", "256"), ("bmp", "48"), ("bmp", "96"), ("bmp", "32"), ("bmp", "16")]),
            ("bmp-only", [("bmp", "32"), ("bmp", "48"), ("bmp", "16")]),
            ("two of 48", [("bmp", "48"), ("bmp", "48 with alpha"), ("bmp", "16")]),
            ("two of 48 turned round", [("bmp", "48 with alpha"), ("bmp", "48")]),
        ]:
            cls.icons[name] = os.path.join(base, name.replace(" ", "-") + ".ico")
            icon_file(cls.icons[name], [(kind, images[image]) for kind, image in entries])
        # Many writers leave the directory's bit depth 0 and set only the colour count; the
        # depth of those images is then their own header's.
        for name, entries, unset in [
            ("two of 48 without depths", [("bmp", "48"), ("bmp", "48 with alpha")], (0, 1)),
            ("two PNGs of 48 without depths", [("png", "48"), ("png", "48 with alpha")], (0, 1)),
            ("one of 48 without depth", [("bmp", "48"), ("png", "48 with alpha")], (1,)),
        ]:
            cls.icons[name] = os.path.join(base, name.replace(" ", "-") + ".ico")
            icon_file(cls.icons[name], [(kind, images[image]) for kind, image in entries])
            with open(cls.icons[name], "r+b") as f:
                for index in unset:
                    f.seek(6 + 16 * index + 6)
                    f.write(b"\0\0")

    @classmethod
    def tearDownClass(cls):
        cls.sources.cleanup()

    def test_the_image_the_shell_would_pick_for_the_edge(self):
        cases = [
            ("all-png", 64, "128"),
            ("all-png", 128, "128"),
            ("all-png", 200, "256"),
            ("all-png", 256, "256"),
            ("all-png", 2560, "256"),
            ("png-and-bmp", 64, "96"),
            ("png-and-bmp", 96, "96"),
            ("png-and-bmp", 100, "256"),
            ("png-and-bmp", 256, "256"),
            ("png-and-bmp", 2560, "256"),
            ("bmp-only", 64, "48"),
            ("bmp-only", 2560, "48"),
            ("two of 48", 64, "48 with alpha"),
            ("two of 48 turned round", 64, "48 with alpha"),
            ("two of 48 without depths", 64, "48 with alpha"),
            ("two PNGs of 48 without depths", 64, "48 with alpha"),
            ("one of 48 without depth", 64, "48 with alpha"),
        ]
        for icon, edge, picked in cases:
            with self.subTest(icon=icon, edge=edge):
                size, top, bottom = self.IMAGES[picked]
                side = min(edge, size)
                output = self.with_sentinel("out.png")
                run = self.run_quietly(self.icons[icon], str(edge), output)
                self.assertEqual(run.returncode, 0, run.describe())
                image = self.assert_png(output, (side, side))
                self.assert_region(image, top, 2, range(side), range(side * 2 // 5), "top")
                self.assert_region(image, bottom, 2, range(side),
                                   range(side * 3 // 5, side), "bottom")

    @staticmethod
    def undefined_palette_cases():
        """16 x 16 BMP images whose pixels name palette entries that the image does not hold:
        (label, image, colour of pixel (x, y), or None when the image has no thumbnail). An
        entry the image does not hold is black."""
        side = 16
        black = (0, 0, 0)
        two, three = [RED, BLUE], [RED, BLUE, TEAL]
        # Index (16 y + x) mod 201: every value up to 200.
        bytes_rows = [bytes((side * y + x) % 201 for x in range(side)) for y in range(side)]
        # Index x, two to a byte: every value up to 15.
        nibble_rows = [bytes(16 * x + x + 1 for x in range(0, side, 2))] * side

        def by_byte(palette):
            return lambda x, y: (palette + [black] * 256)[(side * y + x) % 201]

        return [
            ("8 bits, 2 colours", bmp_icon_image(side, side, 8, two, bytes_rows), by_byte(two)),
            ("8 bits, 2 colours after a 108-byte header",
             bmp_icon_image(side, side, 8, two, bytes_rows, header_size=108), by_byte(two)),
            ("4 bits, 3 colours", bmp_icon_image(side, side, 4, three, nibble_rows),
             lambda x, y: (three + [black] * 16)[x]),
            # A palette of 4 x 0xFFFFFFFF bytes ends far beyond the image.
            ("8 bits, 0xFFFFFFFF colours",
             bmp_icon_image(side, side, 8, two, bytes_rows, colours_used=0xFFFFFFFF), None),
        ]

    def test_bmp_images_show_only_the_colours_that_they_define(self):
        # GdkPixbuf's icon loader reads an index past the palette from its own buffer,
        # where nothing was written. MALLOC_PERTURB_ fills fresh heap memory with a
        # different byte in each run (0: left as it comes).
        source = self.path("icon.ico")
        for label, image, colour in self.undefined_palette_cases():
            write_bytes(source, icon_bytes([(16, 0, 0, image)]))
            for perturb in ("0", "85", "170"):
                with self.subTest(image=label, perturb=perturb):
                    output = self.with_sentinel("out.png")
                    env = dict(os.environ, MALLOC_PERTURB_=perturb)
                    run = self.run_quietly(source, "64", output, env=env)
                    if colour is None:
                        self.assertEqual(run.returncode, 4, run.describe())
                        self.assertFalse(os.path.lexists(output))
                        continue
                    self.assertEqual(run.returncode, 0, run.describe())
                    thumbnail = self.assert_png(output, (16, 16))
                    for y in range(16):
                        for x in range(16):
                            self.assertEqual(thumbnail.pixel(x, y)[:3], colour(x, y), (x, y))

    @unittest.skipIf(SANITIZED, "valgrind cannot run a sanitizer build")
    @unittest.skipIf(shutil.which("valgrind") is None, "valgrind is not installed")
    def test_bmp_images_read_no_undefined_memory_under_valgrind(self):
        source = self.path("icon.ico")
        for label, image, colour in self.undefined_palette_cases():
            with self.subTest(image=label):
                write_bytes(source, icon_bytes([(16, 0, 0, image)]))
                output = self.path("out.png")
                completed = subprocess.run(
                    ["valgrind", "-q", "--error-exitcode=99", STILLGRAB, source, "64", output],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT_SECONDS)
                report = completed.stderr.decode(errors="replace")
                self.assertEqual(completed.returncode, 4 if colour is None else 0, report)
                self.assertEqual(report, "")


class FailureTest(StillgrabTestCase):
    """Exit 4 removes the output path, also when the run never opened it."""

    def test_files_without_a_thumbnail_exit_4_and_delete_the_output(self):
        write_bytes(self.path("notes.png"), b"plain text that happens to have an image's name\n")
        write_bytes(self.path("drawing.svg"),
                    b'<svg xmlns="http://www.w3.org/2000/svg" width="300" height="200">'
                    b'<rect width="300" height="200" fill="red"/></svg>\n')
        write_bytes(self.path("empty.jpg"), b"")
        os.mkdir(self.path("folder"))
        # Claims 60000 x 60000 pixels: decoding it would take 10 GiB.
        write_bytes(self.path("bomb.png"), png_header_only(60000, 60000))
        write_bytes(self.path("real.png"), png_bytes(300, 200, lambda y: bytes(TEAL) * 300))
        # Links are never followed, as by every reader of this platform.
        os.symlink(self.path("real.png"), self.path("link.png"))
        # Must neither wait for a writer nor be read.
        os.mkfifo(self.path("pipe.png"))
        for name in ["notes.png", "drawing.svg", "empty.jpg", "missing.png", "folder",
                     "bomb.png", "link.png", "pipe.png"]:
            with self.subTest(input=name):
                output = self.with_sentinel("out.png")
                run = self.run_quietly(self.path(name), "256", output)
                self.assertEqual(run.returncode, 4, run.describe())
                self.assertFalse(os.path.lexists(output))

    def test_icon_directories_that_point_outside_the_file(self):
        # One PNG image of 64 x 64 after a directory of one entry: reserved 0, type 1,
        # count; width, height, colours, reserved, planes, bits, size, offset.
        image = png_bytes(64, 64, lambda y: bytes(TEAL) * 64)

        def icon(count=1, size=len(image), offset=22, cut=None):
            data = (struct.pack("<HHH", 0, 1, count)
                    + struct.pack("<BBBBHHII", 64, 64, 0, 0, 1, 32, size, offset) + image)
            return data[:cut]

        # Two entries of one size without depths: the first points beyond the end, so its
        # depth cannot be read, and the second is taken.
        beyond_and_real = (struct.pack("<HHH", 0, 1, 2)
                           + struct.pack("<BBBBHHII", 64, 64, 0, 0, 1, 0, len(image), 0xFFFFFFF0)
                           + struct.pack("<BBBBHHII", 64, 64, 0, 0, 1, 0, len(image), 38)
                           + image)

        cases = [
            ("directory cut short", icon(count=200), 4),
            ("image at the end of the file", icon(offset=22 + len(image)), 4),
            ("image far beyond the end", icon(offset=0xFFFFFFF0), 4),
            ("image of no bytes", icon(size=0), 4),
            ("directory entry cut short", icon(cut=14), 4),
            # Like any image file cut short: what is there is decoded.
            ("image longer than the file", icon(size=0xFFFFFFFF), 0),
            ("tied with an image beyond the end", beyond_and_real, 0),
        ]
        for label, data, code in cases:
            with self.subTest(icon=label):
                write_bytes(self.path("icon.ico"), data)
                output = self.with_sentinel("out.png")
                run = self.run_quietly(self.path("icon.ico"), "256", output)
                self.assertEqual(run.returncode, code, run.describe())
                if code == 0:
                    image_out = self.assert_png(output, (64, 64))
                    self.assert_region(image_out, TEAL, 0, range(64), range(64), label)
                else:
                    self.assertFalse(os.path.lexists(output))

    def test_output_in_a_missing_folder_exits_4_and_creates_nothing(self):
        write_bytes(self.path("real.png"), png_bytes(300, 200, lambda y: bytes(TEAL) * 300))
        output = self.path(os.path.join("missing", "out.png"))
        run = self.run_quietly(self.path("real.png"), "256", output)
        self.assertEqual(run.returncode, 4, run.describe())
        self.assertFalse(os.path.lexists(self.path("missing")))


if __name__ == "__main__":
    unittest.main()

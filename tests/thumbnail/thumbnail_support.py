"""Shared pieces of stillgrab's end-to-end tests: running the built program, test images
written here (PNG, BMP, GIF, TIFF, icons byte by byte), through the fixture writer (JPEG,
TIFF, WebP, ICO) or by libwebp's and icoutils' own tools (WebP with alpha, animated WebP,
icons with PNG and BMP images), and a PNG reader of our own (zlib and a chunk walk) for what
the program wrote.

The programs are given by environment variables, which CMake sets:
STILLGRAB ($<TARGET_FILE:stillgrab>), IMAGE_FIXTURE_WRITER and VEMRA_SANITIZE (empty unless
the build is a sanitizer build).
"""

import os
import resource
import struct
import subprocess
import tempfile
import zlib

STILLGRAB = os.environ.get("STILLGRAB", "")
FIXTURE_WRITER = os.environ.get("IMAGE_FIXTURE_WRITER", "")
SANITIZED = bool(os.environ.get("VEMRA_SANITIZE"))

# Generous: a sanitizer build decoding a large JPEG is slow, but never this slow.
RUN_TIMEOUT_SECONDS = 120


class Run:
    def __init__(self, args, completed):
        self.args = args
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr

    def describe(self):
        return "stillgrab %r -> %d\nstdout: %r\nstderr: %r" % (
            self.args, self.returncode, self.stdout[:2000], self.stderr[:4000])


def run_stillgrab(*args, env=None, timeout=RUN_TIMEOUT_SECONDS):
    """Runs stillgrab with `args` (str or bytes); raises subprocess.TimeoutExpired on a hang."""
    completed = subprocess.run([STILLGRAB, *args], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=timeout, env=env)
    return Run(args, completed)


def run_stillgrab_measured(*args, address_limit=None):
    """Runs stillgrab with `args` and returns the run and its peak resident size in bytes.
    With `address_limit` its address space is limited to that many bytes, so an allocation
    beyond it fails inside the program as it would on a machine short of memory (a sanitizer
    build reserves terabytes of address space for its shadow memory and cannot start under
    such a limit)."""
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (address_limit, address_limit))

    # A child started straight from this process is charged, until it runs stillgrab, with
    # this process's own peak, which the tests that write large files raise to hundreds of
    # megabytes. GNU time starts stillgrab from a process of its own, a few hundred
    # kilobytes large, and reports the peak of stillgrab alone.
    with open(os.devnull, "rb") as stdin, tempfile.TemporaryFile() as stdout, \
            tempfile.TemporaryFile() as stderr, tempfile.NamedTemporaryFile("r") as report:
        completed = subprocess.run(
            ["/usr/bin/time", "-f", "%M", "-o", report.name, STILLGRAB, *args], stdin=stdin,
            stdout=stdout, stderr=stderr,
            preexec_fn=limit_address_space if address_limit else None)
        stdout.seek(0)
        stderr.seek(0)
        # The last line; a line before it says so when stillgrab ended on a signal.
        peak_kib = int(report.read().split()[-1])
        completed = subprocess.CompletedProcess(args, completed.returncode, stdout.read(),
                                                stderr.read())
    return Run(args, completed), peak_kib * 1024


# --- Writing test images -------------------------------------------------------------------

def _png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png_bytes(width, height, row_of, colour_type=2):
    """A PNG of 8-bit RGB (colour type 2) or RGBA (6) whose row y is row_of(y) (bytes,
    unfiltered). Rows that repeat are produced once and compressed as they come."""
    compressor = zlib.compressobj(1)
    parts = []
    for y in range(height):
        parts.append(compressor.compress(b"\0" + row_of(y)))
    parts.append(compressor.flush())
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", header)
            + _png_chunk(b"IDAT", b"".join(parts)) + _png_chunk(b"IEND", b""))


def png_header_only(width, height):
    """A PNG that claims width x height and holds one tiny compressed stream of zero rows:
    a decompression bomb's front."""
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    data = zlib.compress(b"\0" * 65536, 9)
    return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", header)
            + _png_chunk(b"IDAT", data) + _png_chunk(b"IEND", b""))


def bmp_bytes(width, height, rgb_of_row):
    """A 24-bit BMP, stored bottom-up as BMPs are; rgb_of_row(y) gives row y's colour
    counted from the top."""
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in reversed(range(height)):
        r, g, b = rgb_of_row(y)
        rows.append(bytes((b, g, r)) * width + b"\0" * (stride - width * 3))
    pixels = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return header + info + pixels


def bmp_bytes_with_alpha(width, height, row_of):
    """A 32-bit BMP with a version 5 header whose bit fields give each pixel blue, green, red
    and alpha; row_of(y) gives row y, counted from the top, as RGBA bytes (alpha not
    multiplied in, as BMP stores it)."""
    rows = []
    for y in reversed(range(height)):
        row = row_of(y)
        rows.append(b"".join(bytes((row[i + 2], row[i + 1], row[i], row[i + 3]))
                             for i in range(0, 4 * width, 4)))
    pixels = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 124, width, height, 1, 32, 3, len(pixels), 2835, 2835,
                       0, 0)
    info += struct.pack("<IIII", 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
    # sRGB colour space, no end points, gamma or profile; the intent "graphics".
    info += b"BGRs" + bytes(36 + 12) + struct.pack("<IIII", 2, 0, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return header + info + pixels


def tiff_bytes(width, height, channels, row_of, alpha=None):
    """An uncompressed little-endian TIFF of one strip, of 8-bit grey (`channels` 1), grey and
    alpha (2), RGB (3) or RGBA (4); row_of(y) gives row y as bytes of `channels` samples a
    pixel, alpha not multiplied in. With alpha, `alpha` says how the file stores it:
    "associated" (ExtraSamples 1: the colours multiplied by alpha, rounded) or "unassociated"
    (ExtraSamples 2: as given)."""
    extra = {None: None, "associated": 1, "unassociated": 2}[alpha]
    pixels = bytearray()
    for y in range(height):
        row = bytearray(row_of(y))
        if extra == 1:
            for i in range(0, len(row), channels):
                a = row[i + channels - 1]
                for c in range(i, i + channels - 1):
                    row[c] = (row[c] * a + 127) // 255
        pixels += row
    # Tag, type (3 short, 4 long), count, value; bits per sample lies after the directory.
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, channels, None),
               (259, 3, 1, 1), (262, 3, 1, 2 if channels >= 3 else 1), (273, 4, 1, None),
               (277, 3, 1, channels), (278, 4, 1, height), (279, 4, 1, len(pixels)),
               (284, 3, 1, 1)]
    if extra is not None:
        entries.append((338, 3, 1, extra))
    bits_offset = 8 + 2 + 12 * len(entries) + 4
    pixels_offset = bits_offset + 2 * channels
    directory = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        if tag == 258:
            field = (struct.pack("<%dH" % count, *[8] * count).ljust(4, b"\0") if count <= 2
                     else struct.pack("<I", bits_offset))
        elif tag == 273:
            field = struct.pack("<I", pixels_offset)
        else:
            field = struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value)
        directory += struct.pack("<HHI", tag, kind, count) + field
    return (b"II*\0" + struct.pack("<I", 8) + directory + struct.pack("<I", 0)
            + struct.pack("<%dH" % channels, *[8] * channels) + bytes(pixels))


def gif_bytes(width, height, palette, index_of_row):
    """A GIF87a with a global palette (a list of up to 256 (r, g, b)) whose row y is all
    palette entry index_of_row(y). LZW with 9-bit codes only: a clear code every 200 codes
    keeps the table from growing, which every decoder must accept."""
    colours = list(palette) + [(0, 0, 0)] * (256 - len(palette))
    table = b"".join(bytes(c) for c in colours)
    codes = [256]
    emitted = 0
    for y in range(height):
        for _ in range(width):
            if emitted == 200:
                codes.append(256)
                emitted = 0
            codes.append(index_of_row(y))
            emitted += 1
    codes.append(257)
    bits = 0
    count = 0
    data = bytearray()
    for code in codes:
        bits |= code << count
        count += 9
        while count >= 8:
            data.append(bits & 0xFF)
            bits >>= 8
            count -= 8
    if count:
        data.append(bits & 0xFF)
    blocks = bytearray()
    for start in range(0, len(data), 255):
        piece = data[start:start + 255]
        blocks += bytes((len(piece),)) + piece
    return (b"GIF87a" + struct.pack("<HHBBB", width, height, 0xF7, 0, 0) + table
            + b"," + struct.pack("<HHHHB", 0, 0, width, height, 0)
            + b"\x08" + bytes(blocks) + b"\x00;")


def write_fixture(fmt, width, height, pattern, path):
    """Writes a JPEG, TIFF, WebP or ICO through the fixture writer (GdkPixbuf's savers)."""
    subprocess.run([FIXTURE_WRITER, fmt, str(width), str(height), pattern, path], check=True,
                   timeout=RUN_TIMEOUT_SECONDS)


def _tool(*command):
    subprocess.run(command, check=True, capture_output=True, timeout=RUN_TIMEOUT_SECONDS)


def webp_tool(*command):
    """Runs one of libwebp's own tools (cwebp, webpmux) to write a test image."""
    _tool(*command)


def animated_webp(path, frame_paths):
    """An animated WebP whose frames are the images at `frame_paths` in that order,
    lossless, written by libwebp's img2webp (a path may be given more than once)."""
    _tool("img2webp", "-lossless", "-m", "0", "-o", path, *frame_paths)


def flat_lossless_webp(width, height, rgb):
    """A lossless WebP of width x height pixels of one opaque colour, written bit by bit:
    no transforms, and five prefix codes of one symbol each, so that every pixel takes no
    bits and the file stays 32 bytes long whatever size it declares."""
    bits = []

    def put(value, count):
        bits.extend((value >> i) & 1 for i in range(count))

    put(0x2F, 8)  # signature
    put(width - 1, 14)
    put(height - 1, 14)
    put(0, 1)  # no alpha
    put(0, 3)  # version 0
    put(0, 1)  # no transform
    put(0, 1)  # no colour cache
    put(0, 1)  # no meta prefix codes
    red, green, blue = rgb
    for symbol in (green, red, blue, 255, 0):  # green, red, blue, alpha, distance
        put(1, 1)  # a simple code
        put(0, 1)  # of one symbol
        if symbol < 2:
            put(0, 1)
            put(symbol, 1)
        else:
            put(1, 1)
            put(symbol, 8)
    data = bytes(sum(bit << j for j, bit in enumerate(bits[i:i + 8]))
                 for i in range(0, len(bits), 8))
    data += b"\0" * (len(data) % 2)
    chunk = b"VP8L" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


def with_chunks_before_picture(data, chunks, before=(b"ANMF", b"VP8 ", b"VP8L")):
    """The extended WebP `data` with the bytes `chunks` inserted before its first chunk of a
    kind in `before` (by default its picture: its first ANMF, VP8 or VP8L chunk)."""
    if data[:4] != b"RIFF" or data[8:16] != b"WEBPVP8X":
        raise ValueError("not an extended WebP")
    pos = 12
    while data[pos:pos + 4] not in before:
        size = struct.unpack("<I", data[pos + 4:pos + 8])[0]
        pos += 8 + size + (size & 1)
    body = data[12:pos] + chunks + data[pos:]
    return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WEBP" + body


def with_empty_chunks_before_picture(data, count):
    """The extended WebP `data` with `count` empty chunks of an unknown kind inserted before
    its picture, as a later version of the format may add: every reader must pass over them."""
    return with_chunks_before_picture(data, b"ZZZZ\0\0\0\0" * count)


def decode_webp(path, scratch_dir):
    """The still WebP at `path` as libwebp's own dwebp decodes it: (width, height, rows of
    RGB bytes)."""
    pixmap = os.path.join(scratch_dir, "decoded.ppm")
    _tool("dwebp", path, "-ppm", "-o", pixmap)
    with open(pixmap, "rb") as f:
        data = f.read()
    # A binary PPM as dwebp writes it: "P6\n<width> <height>\n255\n" and the samples.
    magic, width, height, maximum, pixels = data.split(maxsplit=4)
    if magic != b"P6" or maximum != b"255":
        raise ValueError("not an 8-bit binary PPM")
    width, height = int(width), int(height)
    stride = 3 * width
    return width, height, [pixels[y * stride:(y + 1) * stride] for y in range(height)]


def webp_first_frame(path, scratch_dir):
    """The first frame of the animated WebP at `path` as libwebp's own tools decode it
    (webpmux takes the frame out, dwebp decodes it): (width, height, rows of RGB bytes)."""
    frame = os.path.join(scratch_dir, "first-frame.webp")
    _tool("webpmux", "-get", "frame", "1", path, "-o", frame)
    return decode_webp(frame, scratch_dir)


def webp_thumbnail_by_dwebp(path, size, scratch_dir):
    """The still WebP at `path` decoded by libwebp's own dwebp at `size` (width, height) and
    shown on black, as a thumbnail without alpha shows it: rows of RGB bytes, each colour
    multiplied by its pixel's alpha."""
    pixmap = os.path.join(scratch_dir, "resized.pam")
    _tool("dwebp", path, "-resize", str(size[0]), str(size[1]), "-pam", "-o", pixmap)
    with open(pixmap, "rb") as f:
        data = f.read()
    header, samples = data.split(b"ENDHDR\n", 1)
    fields = dict(line.split(b" ", 1) for line in header.split(b"\n")[1:] if line)
    if (int(fields[b"WIDTH"]), int(fields[b"HEIGHT"])) != tuple(size) or fields[b"DEPTH"] != b"4":
        raise ValueError("not an RGBA PAM of the size asked for")
    rgb = bytes((samples[i] * samples[i - i % 4 + 3] + 127) // 255
                for i in range(len(samples)) if i % 4 != 3)
    stride = 3 * size[0]
    return [rgb[y * stride:(y + 1) * stride] for y in range(size[1])]


def icon_file(path, images):
    """An icon written by icoutils' icotool whose directory lists `images` in that order:
    ("png", file) stores the PNG file as it is (a PNG-compressed entry), ("bmp", file) has
    icotool convert it to a BMP entry."""
    arguments = [("--raw=" + image) if kind == "png" else image for kind, image in images]
    _tool("icotool", "--create", "-o", path, *arguments)


def icon_bytes(entries):
    """An icon written byte by byte, for directory fields that icotool never leaves unset:
    `entries` lists (side, colour count, bits per pixel, image bytes) in directory order,
    the images stored one after another behind the directory."""
    directory = struct.pack("<HHH", 0, 1, len(entries))
    offset = len(directory) + 16 * len(entries)
    images = b""
    for side, colours, bits, image in entries:
        directory += struct.pack("<BBBBHHII", side % 256, side % 256, colours, 0, 1, bits,
                                 len(image), offset + len(images))
        images += image
    return directory + images


def bmp_icon_image(width, height, bits, palette, rows, colours_used=None, header_size=40):
    """The BMP image of an icon: an information header of `header_size` bytes (the fields
    past the first 40 zero) that declares `colours_used` palette entries (by default those
    of `palette`, a list of (r, g, b)), the palette, the pixel rows of `bits` bits a pixel
    (`rows`, top down, each packed and unpadded) and an AND mask that hides nothing."""
    stride = (width * bits + 31) // 32 * 4
    pixels = b"".join(row + b"\0" * (stride - len(row)) for row in reversed(rows))
    mask = b"\0" * ((width + 31) // 32 * 4 * height)
    count = len(palette) if colours_used is None else colours_used
    header = struct.pack("<IiiHHIIiiII", header_size, width, 2 * height, 1, bits, 0, 0, 0, 0,
                         count, 0)
    colours = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return header + b"\0" * (header_size - len(header)) + colours + pixels + mask


def with_exif_orientation(jpeg, orientation):
    """The JPEG with an APP1 EXIF segment right after SOI that holds only the orientation
    tag (0x0112)."""
    tiff = (b"MM\x00\x2a" + struct.pack(">I", 8) + struct.pack(">H", 1)
            + struct.pack(">HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack(">I", 0))
    app1 = b"Exif\x00\x00" + tiff
    assert jpeg[:2] == b"\xff\xd8"
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1 + jpeg[2:]


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


# --- Reading the PNG that stillgrab wrote ----------------------------------------------------

class PngImage:
    def __init__(self, width, height, colour_type, bit_depth, rows):
        self.width = width
        self.height = height
        self.colour_type = colour_type
        self.bit_depth = bit_depth
        self.rows = rows  # unfiltered rows of 4 bytes a pixel (RGBA)

    def pixel(self, x, y):
        row = self.rows[y]
        return tuple(row[4 * x:4 * x + 4])


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(path, pixels=True):
    """Parses an 8-bit RGBA PNG: signature, chunk lengths and CRCs, IHDR first, IEND last
    with nothing after it, IDAT data inflated with zlib to exactly the image's size and,
    with `pixels`, unfiltered (a byte at a time: keep such images small)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    pos = 8
    chunks = []
    while pos < len(data):
        if pos + 12 > len(data):
            raise ValueError("chunk header cut short at %d" % pos)
        length = struct.unpack(">I", data[pos:pos + 4])[0]
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        crc = data[pos + 8 + length:pos + 12 + length]
        if len(body) != length or len(crc) != 4:
            raise ValueError("chunk %r cut short" % kind)
        if struct.unpack(">I", crc)[0] != zlib.crc32(kind + body) & 0xFFFFFFFF:
            raise ValueError("bad CRC in chunk %r" % kind)
        chunks.append((kind, body))
        pos += 12 + length
    if not chunks or chunks[0][0] != b"IHDR" or chunks[-1][0] != b"IEND":
        raise ValueError("IHDR must come first and IEND last")
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(
        ">IIBBBBB", chunks[0][1])
    if (depth, colour, compression, filtering, interlace) != (8, 6, 0, 0, 0):
        raise ValueError("not 8-bit RGBA, non-interlaced: %r" % (chunks[0][1],))
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride = width * 4
    if len(raw) != height * (stride + 1):
        raise ValueError("image data holds %d bytes, not %d" % (len(raw), height * (stride + 1)))
    if not pixels:
        return PngImage(width, height, colour, depth, None)
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            upper_left = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + _paeth(left, up, upper_left)) & 0xFF
            elif kind != 0:
                raise ValueError("unknown filter %d in row %d" % (kind, y))
        rows.append(bytes(line))
        previous = line
    return PngImage(width, height, colour, depth, rows)


def png_size(path):
    """Width and height from the IHDR of a PNG, without decoding it."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise ValueError("no PNG header")
    return struct.unpack(">II", head[16:24])


def pngcheck(path):
    """pngcheck's verdict (exit code, output); an independent reader of PNG files."""
    completed = subprocess.run(["pngcheck", "-q", path], capture_output=True, text=True)
    return completed.returncode, completed.stdout + completed.stderr

"""Shared pieces of vemra-zip's end-to-end tests: running the built program, generated
source trees, what the archive must hold, and the readers we did not write.

The program under test is given by the VEMRA_ZIP environment variable (CMake passes
$<TARGET_FILE:vemra-zip>).
"""

import fcntl
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "scripts"))
import make_request  # noqa: E402

SMALL_FILE_LIMIT = 4194304
STORE, DEFLATE = 0, 8
FLAG_STORED, FLAG_DEFLATED = 0x0800, 0x0806
PIPELINE_START = "PIPELINE_START codec=ISA-L level=0 workers=4 scan=metadata_only_overlapped"
FORCED_START = "PROGRESS 0 0 0 0\nDISCOVERED 0\n"
ERROR_LINE = re.compile(r"^ZIP_ERROR phase=([a-z_]+) code=(-?\d+) errno=(-?\d+)$")
SCAN_END = re.compile(r"^SCAN_END elapsedMs=\d+ entries=(\d+) bytes=(\d+) status=([a-z]+)$")
FIRST_FILE_DONE = re.compile(r"^FIRST_FILE_DONE elapsedMs=\d+ bytes=(\d+)$")
ZIP_CLOSE_BEGIN = re.compile(r"^ZIP_CLOSE_BEGIN elapsedMs=\d+$")
PROGRESS = re.compile(r"^PROGRESS (\d+) (\d+) (\d+) (\d+)$")
# Generous: a run under a sanitizer or on a loaded machine may be slow; nothing here
# asserts on time.
DEADLINE_SECONDS = 600


def program():
    return os.environ["VEMRA_ZIP"]


def child_environment(timezone="UTC"):
    """The readers and the program see UTF-8 names and UTC, so DOS times are predictable;
    a test of local time names another zone."""
    env = dict(os.environ)
    env["LC_ALL"] = "C.UTF-8"
    env["TZ"] = timezone
    return env


class Run:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout.decode("utf-8")
        self.stderr = stderr.decode("utf-8")
        self.out_lines = self.stdout.splitlines()
        self.err_lines = self.stderr.splitlines()

    def errors(self):
        return [ERROR_LINE.match(l).groups() for l in self.err_lines if ERROR_LINE.match(l)]

    def progress(self):
        return [tuple(map(int, PROGRESS.match(l).groups())) for l in self.out_lines
                if PROGRESS.match(l)]

    def describe(self):
        return "exit %d\nstdout:\n%s\nstderr:\n%s" % (self.returncode, self.stdout[-4000:],
                                                       self.stderr[-4000:])


def write_request(path, root, entries):
    make_request.write_request(path, root, entries)


def run_zip(output, request, cwd=None, timezone="UTC"):
    result = subprocess.run([program(), output, request], stdin=subprocess.DEVNULL,
                            capture_output=True, env=child_environment(timezone), cwd=cwd,
                            timeout=DEADLINE_SECONDS)
    return Run(result.returncode, result.stdout, result.stderr)


WRITE_SYSCALL = {"x86_64": 1, "aarch64": 64}


def main_thread_writing(pid, fd):
    """Whether the process's main thread is inside write(fd)."""
    try:
        with open("/proc/%d/task/%d/syscall" % (pid, pid)) as f:
            fields = f.read().split()
    except OSError:
        return False
    number = WRITE_SYSCALL[os.uname().machine]
    return len(fields) > 1 and fields[0] == str(number) and int(fields[1], 16) == fd


class HeldRun:
    """A run whose archive writer is held still, so the test can change a source file
    while the writer is known not to move.

    Standard output is a one-page pipe that the test fills up to the room for the two
    forced lines of the pipeline start. Only the main thread, which is the writer, writes
    there, and its first unforced PROGRESS line, due about 200 ms into the run, blocks it
    until release() drains the pipe. That line shows where the writer stood (held_line()).
    Standard error is read line by line meanwhile.
    """

    def __init__(self, output, request):
        if os.uname().machine not in WRITE_SYSCALL:
            raise unittest.SkipTest("no write system call number for this machine")
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 1)
        capacity = fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ)
        if capacity != os.sysconf("SC_PAGE_SIZE"):
            os.close(read_end)
            os.close(write_end)
            raise unittest.SkipTest("no pipe of one page (%d bytes)" % capacity)
        self.filler = b"#" * (capacity - len(FORCED_START))
        os.write(write_end, self.filler)
        self.process = subprocess.Popen([program(), output, request], stdin=subprocess.DEVNULL,
                                        stdout=write_end, stderr=subprocess.PIPE,
                                        env=child_environment())
        os.close(write_end)
        self.read_end = read_end
        self.stderr = []
        self.stderr_ended = False
        self.changed = threading.Condition()
        self.stderr_thread = threading.Thread(target=self._read_stderr, daemon=True)
        self.stderr_thread.start()

    def _read_stderr(self):
        for raw in self.process.stderr:
            with self.changed:
                self.stderr.append(raw.decode("utf-8").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.stderr_ended = True
            self.changed.notify_all()

    def wait_until_held(self, stderr_pattern=None):
        """Polls until the writer is blocked on standard output and, when a pattern is
        given, a standard-error line matches it."""
        deadline = time.monotonic() + DEADLINE_SECONDS
        while True:
            with self.changed:
                seen = stderr_pattern is None or any(stderr_pattern.match(l)
                                                     for l in self.stderr)
            if seen and main_thread_writing(self.process.pid, 1):
                return
            if self.process.poll() is not None:
                raise AssertionError("the run ended before it was held:\n"
                                     + self.release().describe())
            if time.monotonic() > deadline:
                raise AssertionError("the run was not held in time")
            time.sleep(0.01)

    def release(self):
        """Drains standard output to the end and waits for the process."""
        chunks = []
        while chunk := os.read(self.read_end, 65536):
            chunks.append(chunk)
        os.close(self.read_end)
        self.read_end = None
        returncode = self.process.wait(timeout=DEADLINE_SECONDS)
        self.stderr_thread.join(timeout=DEADLINE_SECONDS)
        self.process.stderr.close()
        out = b"".join(chunks)
        assert out.startswith(self.filler), out[:100]
        err = "".join(line + "\n" for line in self.stderr)
        return Run(returncode, out[len(self.filler):], err.encode("utf-8"))

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()
        if self.read_end is not None:
            os.close(self.read_end)
            self.read_end = None


def held_line(run):
    """The PROGRESS line a held run stopped at: the first after the forced ones."""
    progress = run.progress()
    if len(progress) < 2:
        raise AssertionError("no PROGRESS line after the pipeline start:\n" + run.describe())
    return progress[1]


# ---------------------------------------------------------------------------------------
# Source trees


def write_file(path, data, mode=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def clear(path):
    """Removes whatever stands at `path`: a folder with its contents, a file, a link."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def skip_unless_free(needed):
    """Skips the test class (from setUpClass) unless the temporary folder has `needed`
    bytes free."""
    free = shutil.disk_usage(tempfile.gettempdir()).free
    if free < needed:
        raise unittest.SkipTest("needs %d bytes free in %s, has %d"
                                % (needed, tempfile.gettempdir(), free))


def mount_tmpfs(test, folder, size_mib):
    """Mounts a private tmpfs of `size_mib` MiB on the existing `folder` until the test's
    cleanups run; skips the test where mounting is not allowed (no root, no
    CAP_SYS_ADMIN). A folder to be removed afterwards must be registered for cleanup first."""
    if shutil.which("mount") is None:
        test.skipTest("no mount program here")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % size_mib, "tmpfs",
                              folder], stdin=subprocess.DEVNULL, capture_output=True)
    if mounted.returncode != 0:
        test.skipTest("no tmpfs of %d MiB can be mounted here (%s)"
                      % (size_mib, mounted.stderr.decode("utf-8", "replace").strip()))
    test.addCleanup(subprocess.run, ["umount", folder], check=True)


def compressible(size, seed):
    rng = random.Random(seed)
    words = [b"alpha ", b"beta ", b"gamma ", b"delta ", b"epsilon\n", b"zeta "]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words)
    return bytes(out[:size])


def incompressible(size, seed):
    rng = random.Random(seed)
    chunk = 1 << 24
    return b"".join(rng.randbytes(min(chunk, size - start)) for start in range(0, size, chunk))


def make_sparse(path, size, marks=()):
    """A sparse file of `size` bytes with the given (offset, bytes) written into it."""
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, data in marks:
            f.seek(offset)
            f.write(data)


def build_sample_tree(base):
    """The tree most tests archive. Returns (root name, request entries, expected methods
    by entry name). Every kind of item the archive must get right is in it: nested and
    empty folders, a hidden folder, empty, read-only and hidden files, non-ASCII names,
    files at and just above the small-file limit, compressible and random data."""
    tree = os.path.join(base, "tree")
    os.makedirs(os.path.join(tree, "nested", "deeper", "deepest"))
    os.makedirs(os.path.join(tree, "empty folder"))
    os.makedirs(os.path.join(tree, "ünïcødé", "空のフォルダ"))
    os.makedirs(os.path.join(tree, ".config"))
    methods = {}

    def add(relative, data, method, mode=None):
        write_file(os.path.join(tree, relative), data, mode)
        methods["root/tree/" + relative] = method

    add("text.txt", compressible(100000, 1), DEFLATE)
    add("empty.bin", b"", STORE)
    add("random.bin", incompressible(65536, 2), STORE)
    add("limit compressible.txt", compressible(SMALL_FILE_LIMIT, 3), DEFLATE)
    add("limit random.bin", incompressible(SMALL_FILE_LIMIT, 4), STORE)
    add("above limit compressible.txt", compressible(SMALL_FILE_LIMIT + 1, 5), DEFLATE)
    add("above limit random.bin", incompressible(SMALL_FILE_LIMIT + 1, 6), DEFLATE)
    add("read-only.txt", compressible(5000, 7), DEFLATE, mode=0o444)
    add(".hidden", compressible(3000, 8), DEFLATE)
    add(".hidden read-only", b"x", STORE, mode=0o444)
    add("nested/one.txt", compressible(20000, 9), DEFLATE)
    add("nested/deeper/two.txt", compressible(30000, 10), DEFLATE)
    add("nested/deeper/deepest/three.bin", incompressible(1000, 11), STORE)
    add("nested/deeper/deepest/empty", b"", STORE)
    add("ünïcødé/日本語のファイル.txt", compressible(7000, 12), DEFLATE)
    add("ünïcødé/emoji 😀.txt", compressible(4000, 13), DEFLATE)
    add("ünïcødé/leer ä.txt", b"", STORE)
    add(".config/settings.ini", compressible(2000, 14), DEFLATE)

    lone = os.path.join(base, "lone file.txt")
    write_file(lone, compressible(12345, 15))
    methods["root/lone file.txt"] = DEFLATE
    return "root", [(tree, "root/tree"), (lone, "root/lone file.txt")], methods


def expected_attributes(path):
    """Windows attributes as the platform layer reports them for this host."""
    st = os.lstat(path)
    attributes = 0x10 if stat.S_ISDIR(st.st_mode) else 0x20
    if not st.st_mode & stat.S_IWUSR:
        attributes |= 0x01
    if os.path.basename(path).startswith("."):
        attributes |= 0x02
    return attributes


class Expected:
    """One item of the archive as the source tree says it must be."""

    def __init__(self, source, name):
        self.source = source
        self.name = name
        self.is_folder = os.path.isdir(source)
        self.attributes = expected_attributes(source)
        self.size = 0 if self.is_folder else os.path.getsize(source)
        self.mtime = os.stat(source).st_mtime

    def archive_name(self):
        return self.name + "/" if self.is_folder else self.name

    def read(self):
        with open(self.source, "rb") as f:
            return f.read()


def expected_items(entries):
    """Every item below the request entries, keyed by entry name."""
    items = {}
    pending = [Expected(source, name) for source, name in entries]
    while pending:
        item = pending.pop()
        items[item.name] = item
        if item.is_folder:
            for child in os.listdir(item.source):
                pending.append(Expected(os.path.join(item.source, child),
                                        item.name + "/" + child))
    return items


def check_breadth_first(test, names, entries, items):
    """names (archive order, root entry excluded) must be the request entries in request
    order, then the children of each folder as one block, blocks in the order their
    folders were listed. Order within a block is the platform's."""
    position = 0
    folders = []
    for source, name in entries:
        test.assertEqual(names[position], items[name].archive_name())
        if items[name].is_folder:
            folders.append(items[name])
        position += 1
    while folders:
        folder = folders.pop(0)
        children = sorted(folder.name + "/" + c for c in os.listdir(folder.source))
        block = names[position:position + len(children)]
        test.assertEqual(sorted(n.rstrip("/") for n in block), children,
                         "children of %s" % folder.name)
        for name in block:
            if items[name.rstrip("/")].is_folder:
                folders.append(items[name.rstrip("/")])
        position += len(children)
    test.assertEqual(position, len(names), "entries beyond the scanned items")


def dos_time(mtime):
    t = time.gmtime(int(mtime))
    return (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec - t.tm_sec % 2)


# ---------------------------------------------------------------------------------------
# Readers we did not write


def output_of(result):
    return (result.stdout + result.stderr).decode("utf-8", "replace")


def tool(args, **kwargs):
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True,
                          env=child_environment(), timeout=DEADLINE_SECONDS, **kwargs)


def check_with_unzip(test, archive):
    result = tool(["unzip", "-t", archive])
    test.assertEqual(result.returncode, 0, output_of(result))
    test.assertIn(b"No errors detected", result.stdout)
    # Its warning when an entry's two headers disagree on the name.
    test.assertNotIn(b"mismatching", result.stdout + result.stderr)


def check_with_7zip(test, archive):
    result = tool(["7zz", "t", archive])
    test.assertEqual(result.returncode, 0, output_of(result))
    test.assertIn(b"Everything is Ok", result.stdout)


def bsdtar_names(test, archive):
    result = tool(["bsdtar", "-tf", archive])
    test.assertEqual(result.returncode, 0, output_of(result))
    verbose = tool(["bsdtar", "-tvf", archive])
    test.assertEqual(verbose.returncode, 0, output_of(verbose))
    return result.stdout.decode("utf-8").splitlines()


def zipinfo_entries(test, archive):
    """Per central-directory entry, the fields zipinfo -v reports, in archive order."""
    result = tool(["zipinfo", "-v", archive])
    test.assertEqual(result.returncode, 0, output_of(result))
    entries = []
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        if line.startswith("Central directory entry #"):
            entries.append({})
        elif entries and ":" in line:
            key, _, value = line.strip().partition(":")
            entries[-1].setdefault(key.strip(), value.strip())
    return entries


def extract_with(test, command, archive, destination):
    os.makedirs(destination)
    result = tool(command + [archive], cwd=destination)
    test.assertEqual(result.returncode, 0, output_of(result))


def python_check_entry(test, archive_zip, info, item):
    """Central record of one entry against the source item, and its bytes read back."""
    test.assertEqual(info.filename, item.archive_name())
    test.assertEqual(info.create_system, 0, info.filename)
    test.assertEqual(info.create_version, 20, info.filename)
    test.assertEqual(info.external_attr, item.attributes, info.filename)
    test.assertEqual(info.date_time, dos_time(item.mtime), info.filename)
    test.assertEqual(info.file_size, item.size, info.filename)
    test.assertTrue(info.flag_bits & 0x0800, info.filename)
    if item.is_folder:
        test.assertEqual((info.compress_type, info.CRC, info.compress_size, info.flag_bits),
                         (STORE, 0, 0, FLAG_STORED), info.filename)
        return
    source = item.read()
    test.assertEqual(archive_zip.read(info), source, info.filename)
    test.assertEqual(info.CRC, zlib.crc32(source), info.filename)
    stored = raw_entry_data(archive_zip.filename, info)
    if info.compress_type == DEFLATE:
        test.assertEqual(info.flag_bits, FLAG_DEFLATED, info.filename)
        # A raw deflate stream (no zlib or gzip wrapper) that ends with its final block.
        inflater = zlib.decompressobj(-15)
        test.assertEqual(inflater.decompress(stored) + inflater.flush(), source, info.filename)
        test.assertTrue(inflater.eof, info.filename)
        test.assertEqual(inflater.unused_data, b"", info.filename)
    else:
        test.assertEqual(info.compress_type, STORE, info.filename)
        test.assertEqual(info.flag_bits, FLAG_STORED, info.filename)
        test.assertEqual(stored, source, info.filename)


def local_extra_field(archive, info):
    """The extra field of an entry's local header, and where its stored bytes begin."""
    with open(archive, "rb") as f:
        f.seek(info.header_offset)
        header = f.read(30)
        name_length = int.from_bytes(header[26:28], "little")
        extra_length = int.from_bytes(header[28:30], "little")
        f.seek(info.header_offset + 30 + name_length)
        return f.read(extra_length), info.header_offset + 30 + name_length + extra_length


def raw_entry_data(archive, info):
    """The bytes stored for an entry, straight from the file."""
    data_offset = local_extra_field(archive, info)[1]
    with open(archive, "rb") as f:
        f.seek(data_offset)
        return f.read(info.compress_size)


def compare_trees(test, extracted, items, root="", ascii_names_only=False):
    """Every item exists under `extracted` with its bytes, and nothing else does (but the
    root folder)."""
    found = set()
    for directory, folders, files in os.walk(extracted):
        for name in folders + files:
            found.add(os.path.relpath(os.path.join(directory, name), extracted))
    expected = set(items) | ({root} if root else set())
    if ascii_names_only:
        found = {name for name in found if name.isascii()}
        expected = {name for name in expected if name.isascii()}
    for name in expected - {root}:
        path = os.path.join(extracted, name)
        if items[name].is_folder:
            test.assertTrue(os.path.isdir(path), name)
        else:
            with open(path, "rb") as f:
                test.assertEqual(f.read(), items[name].read(), name)
    test.assertEqual(found, expected)


def java_home():
    home = os.environ.get("JAVA_HOME")
    if home and os.path.exists(os.path.join(home, "bin", "javac")):
        return os.path.join(home, "bin")
    javac = shutil.which("javac")
    return os.path.dirname(os.path.realpath(javac)) if javac else None


class JavaReader:
    """ZipCheck.java compiled and run in a real JVM: java.util.zip.ZipFile, or
    java.util.zip.ZipInputStream reading the archive front to back."""

    def __init__(self, bin_folder, classes):
        self.bin = bin_folder
        self.classes = classes

    @classmethod
    def compile(cls, destination):
        """Compiles ZipCheck into `destination`; None where there is no JDK."""
        bin_folder = java_home()
        if bin_folder is None:
            return None
        result = subprocess.run([os.path.join(bin_folder, "javac"), "-d", destination,
                                 os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                              "ZipCheck.java")],
                                capture_output=True, timeout=DEADLINE_SECONDS)
        if result.returncode != 0:
            raise AssertionError(output_of(result))
        return cls(bin_folder, destination)

    def entries(self, test, archive, stream=False):
        """One dict per entry, in the order the reader delivers them."""
        result = subprocess.run([os.path.join(self.bin, "java"), "-cp", self.classes,
                                 "ZipCheck", archive] + (["stream"] if stream else []),
                                capture_output=True, env=child_environment(),
                                timeout=DEADLINE_SECONDS)
        test.assertEqual(result.returncode, 0, output_of(result))
        entries = []
        for line in result.stdout.decode().splitlines():
            name, kind, method, size, compressed, crc, crc_read, count, sha = line.split("\t")
            entries.append({"name": bytes.fromhex(name).decode("utf-8"), "dir": kind == "dir",
                            "method": int(method), "size": int(size),
                            "compressed": int(compressed), "crc": int(crc),
                            "crc_read": int(crc_read), "count": int(count), "sha": sha})
        return entries

#!/usr/bin/env python3
"""vemra-zip under faults of its surroundings: a full output disk, standard streams that are
closed or whose reader goes away, the process killed mid-run, and FIFOs, sockets and device
nodes among its sources. (An output pipe closed before the run starts is in
tests/zip-builder/e2e/failure_paths_test.py.)

Every case ends within the deadline: nothing here may hang.

The full disk is a tmpfs of 1 MiB, mounted for the test; where mounting is not allowed
(no root, no CAP_SYS_ADMIN) those cases are skipped with a message.

Usage: VEMRA_ZIP=path/to/vemra-zip process_faults_test.py [unittest arguments]
"""

import hashlib
import os
import signal
import socket
import stat
import subprocess
import unittest
import zipfile

from fault_support import SMALL, FaultTest, long_data
from e2e_support import (DEADLINE_SECONDS, SCAN_END, HeldRun, Run, check_with_unzip,
                         child_environment, compressible, incompressible, mount_tmpfs, program,
                         run_zip, write_file)

ENOSPC = 28
MZ_WRITE_SHORT = -116


def snapshot(folder, leave_out):
    """Every path below `folder` but `leave_out`, with its type, mode, size, time and bytes."""
    seen = {}
    for directory, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(directory, name)
            if path == leave_out:
                continue
            st = os.lstat(path)
            digest = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            seen[os.path.relpath(path, folder)] = (st.st_mode, st.st_size, st.st_mtime_ns, digest)
    return seen


class ProcessFaultsTest(FaultTest):
    def small_tree(self):
        """A folder of a few files and the request entries that archive it."""
        tree = self.path("tree")
        os.makedirs(os.path.join(tree, "sub"))
        write_file(os.path.join(tree, "a.txt"), compressible(SMALL, 1))
        write_file(os.path.join(tree, "sub", "b.bin"), incompressible(SMALL, 2))
        return [(tree, "tree")]

    def assert_intact(self, entries_count):
        """A complete archive from its first byte: nothing but entries before the first."""
        with open(self.archive, "rb") as f:
            self.assertEqual(f.read(4), b"PK\x03\x04")
        with zipfile.ZipFile(self.archive) as archive:
            self.assertEqual(len(archive.infolist()), entries_count)
            self.assertIsNone(archive.testzip())
        check_with_unzip(self, self.archive)

    # --- Full output disk ------------------------------------------------------------------

    def mount_small_disk(self):
        disk = self.path("disk")
        os.mkdir(disk)
        mount_tmpfs(self, disk, 1)
        return disk

    def test_full_output_disk(self):
        disk = self.mount_small_disk()
        # Stored from a worker's slot (the write falls short), and streamed.
        cases = [("slot.bin", 2 * 1024**2, "zip_entry", MZ_WRITE_SHORT),
                 ("streamed.bin", 6 * 1024**2, "zip_write", -1)]
        for name, size, phase, code in cases:
            with self.subTest(phase=phase):
                source = self.path(name)
                write_file(source, incompressible(size, 3))
                self.archive = os.path.join(disk, "out.zip")
                run = run_zip(self.archive, self.request([(source, name)]))
                self.assert_failed_run(run, phase, code)
                self.assertEqual(run.errors()[0][2], str(ENOSPC))
                os.remove(self.archive)

    def test_disk_full_only_at_the_close(self):
        # Every entry fits and the central directory does not: the close must fail the run.
        # The data file is sized from a first run on a roomy disk, so that the entries end
        # 2,000 bytes short of the small disk's end and the central directory (some 40 KB of
        # long names) runs past it.
        disk = self.mount_small_disk()
        tree = self.path("names")
        os.mkdir(tree)
        for i in range(150):
            write_file(os.path.join(tree, "%03d" % i + "n" * 200), b"")
        data = self.path("data.bin")
        entries = [(data, "data.bin"), (tree, "names")]
        write_file(data, incompressible(512 * 1024, 4))
        run = run_zip(self.archive, self.request(entries))
        self.assertEqual(run.returncode, 0, run.describe())
        with zipfile.ZipFile(self.archive) as archive:
            entries_end = archive.start_dir
        write_file(data, incompressible(512 * 1024 + 1024**2 - 2000 - entries_end, 4))
        self.archive = os.path.join(disk, "out.zip")
        run = run_zip(self.archive, self.request(entries))
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertIn(run.errors()[0][0], ("zip_close", "stream_close"), run.describe())
        self.assertEqual(len(run.errors()), 1, run.describe())
        self.assertFalse([l for l in run.out_lines if l.startswith("DONE")], run.stdout)

    # --- Closed standard streams -----------------------------------------------------------

    def test_standard_stream_closed_from_the_start(self):
        # A descriptor that is not open at all must not become the archive's: the lines
        # meant for it would be written into the archive. A reader that has gone before the
        # start makes each line fail. Neither changes the exit code.
        entries = self.small_tree()
        missing = [(self.path("missing"), "missing")]

        def close(fd):
            return lambda: os.close(fd)

        cases = [
            ("stdout descriptor closed", dict(stdout=None, stderr=subprocess.PIPE,
                                              preexec_fn=close(1))),
            ("stderr descriptor closed", dict(stdout=subprocess.PIPE, stderr=None,
                                              preexec_fn=close(2))),
            ("stdin descriptor closed", dict(stdin=None, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, preexec_fn=close(0))),
            ("stderr reader gone", "pipe"),
        ]
        for name, how in cases:
            for sources, exit_code in [(entries, 0), (missing, 1)]:
                with self.subTest(case=name, exit_code=exit_code):
                    if os.path.exists(self.archive):
                        os.remove(self.archive)
                    request = self.request(sources)
                    if how == "pipe":
                        read_end, write_end = os.pipe()
                        os.close(read_end)
                        try:
                            result = subprocess.run(
                                [program(), self.archive, request], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=write_end,
                                env=child_environment(), timeout=DEADLINE_SECONDS)
                        finally:
                            os.close(write_end)
                    else:
                        arguments = dict(stdin=subprocess.DEVNULL)
                        arguments.update(how)
                        result = subprocess.run([program(), self.archive, request],
                                                env=child_environment(),
                                                timeout=DEADLINE_SECONDS, **arguments)
                    run = Run(result.returncode, result.stdout or b"", result.stderr or b"")
                    self.assertEqual(run.returncode, exit_code, run.describe())
                    if exit_code == 0:
                        self.assert_intact(4)
                    if result.stderr is not None:
                        self.assertEqual([(p, c) for p, c, _ in run.errors()],
                                         [] if exit_code == 0 else [("root_metadata", "2")])
                    if result.stdout is not None:
                        self.assertEqual(run.out_lines[-1].startswith("DONE"), exit_code == 0)

    def test_standard_output_closed_mid_run(self):
        # The reader goes away while the writer is blocked on a PROGRESS line inside a long
        # file; every later line fails. A run that then succeeds still exits with 0, and one
        # whose long file changed meanwhile still exits with 1 and its line.
        first = self.path("first.txt")
        long_path = self.path("long.bin")
        entries = [(first, "first.txt"), (long_path, "long.bin")]

        def touch_later(path):
            st = os.stat(path)
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 2_000_000_000))

        for change, exit_code in [(None, 0), (touch_later, 1)]:
            with self.subTest(exit_code=exit_code):
                write_file(first, compressible(SMALL, 1))
                write_file(long_path, long_data())
                held = HeldRun(self.archive, self.request(entries))
                self.addCleanup(held.kill)
                held.wait_until_held(SCAN_END)
                if change:
                    change(long_path)
                os.close(held.read_end)
                held.read_end = None
                returncode = held.process.wait(timeout=DEADLINE_SECONDS)
                held.stderr_thread.join(timeout=DEADLINE_SECONDS)
                run = Run(returncode, b"", "".join(l + "\n" for l in held.stderr).encode())
                self.assertEqual(run.returncode, exit_code, run.describe())
                if exit_code == 0:
                    self.assertEqual(run.errors(), [])
                    self.assert_intact(2)
                else:
                    self.assertEqual([(p, c) for p, c, _ in run.errors()],
                                     [("source_changed", "-1")])

    # --- Killed mid-run --------------------------------------------------------------------

    def test_killed_mid_run_leaves_only_its_partial_output(self):
        entries = self.small_tree()
        long_path = self.path("long.bin")
        write_file(long_path, long_data())
        entries.insert(0, (long_path, "long.bin"))
        request = self.request(entries)
        before = snapshot(self.tmp.name, self.archive)
        held = HeldRun(self.archive, request)
        self.addCleanup(held.kill)
        held.wait_until_held()
        held.process.send_signal(signal.SIGKILL)
        self.assertEqual(held.process.wait(timeout=DEADLINE_SECONDS), -signal.SIGKILL)
        self.assertTrue(os.path.isfile(self.archive))
        self.assertEqual(snapshot(self.tmp.name, self.archive), before)

    # --- FIFOs, sockets and device nodes ---------------------------------------------------

    def test_fifo_socket_and_device_node_are_refused_without_waiting(self):
        sockets = []
        self.addCleanup(lambda: [s.close() for s in sockets])

        def make_fifo(path):
            os.mkfifo(path)

        def make_socket(path):
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            listener.listen(1)
            sockets.append(listener)

        def make_device(path):
            # The numbers of /dev/null: reading it would harm nothing, were it read.
            try:
                os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
            except PermissionError as e:
                self.skipTest("no device node can be made here (%s)" % e)

        for maker in [make_fifo, make_socket, make_device]:
            for where in ["request entry", "inside a folder", "left out by name"]:
                with self.subTest(kind=maker.__name__, where=where):
                    tree = self.path("%s %s" % (maker.__name__, where))
                    os.mkdir(tree)
                    write_file(os.path.join(tree, "plain.txt"), compressible(SMALL, 5))
                    special = os.path.join(tree, ".vemra-part-x" if where == "left out by name"
                                           else "special")
                    maker(special)
                    entries = ([(special, "special")] if where == "request entry"
                               else [(tree, "tree")])
                    run = run_zip(self.archive, self.request(entries))
                    if where == "left out by name":
                        self.assertEqual(run.returncode, 0, run.describe())
                        with zipfile.ZipFile(self.archive) as archive:
                            self.assertEqual(archive.namelist(), ["tree/", "tree/plain.txt"])
                        continue
                    self.assert_failed_run(run, "reparse_point_not_supported", -1,
                                           scan_status="error")
                    # Whatever the writer wrote before it saw the failure, intact.
                    with zipfile.ZipFile(self.archive) as archive:
                        self.assertLessEqual(set(archive.namelist()),
                                             {"tree/", "tree/plain.txt"})
                        self.assertIsNone(archive.testzip())


if __name__ == "__main__":
    unittest.main()

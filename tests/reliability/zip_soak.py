#!/usr/bin/env python3
"""Soaks vemra-zip: many runs over a tree that another thread changes (files rewritten,
grown, cut short, retimed, deleted, created, renamed; folders made and removed), meant for a
ThreadSanitizer build (tests/reliability/soak.sh builds one). The tree changes during every
other run and holds still during the others.

    zip_soak.py VEMRA_ZIP [--runs N] [--seed S]

Every run must end by itself with exit code 0 or 1 and no sanitizer report; a run over a
still tree must succeed. A run with exit code 0 ends with DONE, and its archive, read with
Python's zipfile, holds exactly the files and bytes that DONE counts, each with a matching
CRC-32. A run with exit code 1 writes one error line whose phase word is one that a changing
source explains, and its archive opens with every entry intact but the one a failure may
have left open. Prints a summary; exits with 1 after the first run that breaks a rule.
"""

import argparse
import collections
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts"))
import make_request  # noqa: E402

ERROR_LINE = re.compile(r"^ZIP_ERROR phase=([a-z_]+) code=(-?\d+) errno=(-?\d+)$")
DONE = re.compile(r"^DONE (\d+) (\d+)$")
# What a source changed or removed by another program can lead to.
CHANGE_PHASES = {"source_read_or_changed", "source_changed", "source_read", "source_open",
                 "root_metadata", "enumerate_open", "enumerate_next"}
# Failures of a streamed file that leave its entry open, closed as it stands by the close.
LEFT_OPEN_PHASES = {"source_changed", "source_read"}
RUN_DEADLINE_SECONDS = 600
SMALL_FILE_LIMIT = 4194304


class Mutator(threading.Thread):
    """Changes the tree, one random operation after another, while `changing` is set; the
    request entries (`kept`) stay where they are."""

    def __init__(self, tree, kept, seed):
        super().__init__(daemon=True)
        self.tree = tree
        self.kept = kept
        self.rng = random.Random(seed)
        self.changing = threading.Event()
        self.still = threading.Event()
        self.stopped = False
        self.operations = collections.Counter()
        self.counter = 0

    def pause(self):
        """Returns once the tree holds still."""
        self.changing.clear()
        self.still.wait()

    def resume(self):
        self.still.clear()
        self.changing.set()

    def files(self):
        found = []
        for directory, _, names in os.walk(self.tree):
            found.extend(os.path.join(directory, n) for n in names)
        return found

    def folders(self):
        return [d for d, _, _ in os.walk(self.tree)]

    def new_name(self):
        self.counter += 1
        return "n%d%s" % (self.counter, self.rng.choice(["", ".txt", ".bin"]))

    def data(self):
        size = self.rng.choice([0, 1, 100, 5000, 70000, 300000,
                                SMALL_FILE_LIMIT, SMALL_FILE_LIMIT + 1 + self.rng.randrange(9)])
        return self.rng.randbytes(size) if self.rng.random() < 0.5 else b"abc\n" * (size // 4)

    def step(self):
        files = self.files()
        op = self.rng.choice(["rewrite", "append", "truncate", "touch", "delete", "create",
                              "rename", "mkdir", "rmdir"])
        self.operations[op] += 1
        target = self.rng.choice(files) if files else None
        if op == "rewrite" and target:
            with open(target, "wb") as f:
                f.write(self.data())
        elif op == "append" and target:
            with open(target, "ab") as f:
                f.write(b"+" * self.rng.randrange(1, 5000))
        elif op == "truncate" and target:
            os.truncate(target, os.path.getsize(target) // 2)
        elif op == "touch" and target:
            os.utime(target, ns=(0, time.time_ns() + self.rng.randrange(1, 10**9)))
        elif op == "delete" and target and len(files) > 20:
            os.remove(target)
        elif op in ("create", "delete"):
            with open(os.path.join(self.rng.choice(self.folders()), self.new_name()), "wb") as f:
                f.write(self.data())
        elif op == "rename" and target:
            os.rename(target, os.path.join(self.rng.choice(self.folders()), self.new_name()))
        elif op == "mkdir":
            os.mkdir(os.path.join(self.rng.choice(self.folders()), "d%d" % self.rng.randrange(50)))
        elif op == "rmdir":
            folders = [f for f in self.folders() if f not in self.kept]
            if folders:
                shutil.rmtree(self.rng.choice(folders))

    def run(self):
        while not self.stopped:
            if not self.changing.is_set():
                self.still.set()
                self.changing.wait()
                continue
            try:
                self.step()
            except OSError:
                # Its own earlier steps moved the tree under this operation: go on.
                pass


def make_tree(tree, rng):
    for folder in ["", "a", "a/b", "c"]:
        os.makedirs(os.path.join(tree, folder), exist_ok=True)
        for i in range(20):
            size = rng.choice([0, 10, 4000, 60000, 250000])
            with open(os.path.join(tree, folder, "f%d" % i), "wb") as f:
                f.write(rng.randbytes(size))
    for i in range(2):
        with open(os.path.join(tree, "large%d.bin" % i), "wb") as f:
            f.write(b"xyz" * ((SMALL_FILE_LIMIT + 1024**2) // 3))


def check_run(result, archive):
    """None when the run keeps every rule, else what it broke."""
    out = result.stdout.decode("utf-8", "replace")
    err = result.stderr.decode("utf-8", "replace")
    if "ThreadSanitizer" in err or "AddressSanitizer" in err or "runtime error" in err:
        return "sanitizer report"
    if result.returncode not in (0, 1):
        return "exit code %d" % result.returncode
    errors = [ERROR_LINE.match(l).groups() for l in err.splitlines() if ERROR_LINE.match(l)]
    infos, broken = [], []
    try:
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
            for info in infos:
                try:
                    # zipfile checks the CRC-32 as it reads.
                    z.read(info)
                except (zipfile.BadZipFile, zlib.error, EOFError):
                    broken.append(info.filename)
    except zipfile.BadZipFile as e:
        return "archive unreadable: %s" % e
    if result.returncode == 0:
        done = DONE.match(out.splitlines()[-1]) if out else None
        files = [i for i in infos if not i.is_dir()]
        if errors or not done:
            return "success without DONE, or with an error line"
        if (int(done.group(1)), int(done.group(2))) != (sum(i.file_size for i in files),
                                                        len(files)):
            return "DONE %s %s does not match the archive" % done.groups()
        if broken:
            return "CRC mismatch in %s" % broken
        return None
    if len(errors) != 1 or errors[0][0] not in CHANGE_PHASES:
        return "error lines %s" % errors
    allowed = 1 if errors[0][0] in LEFT_OPEN_PHASES else 0
    if len(broken) > allowed or (broken and broken[0] != infos[-1].filename):
        return "damaged entries %s after %s" % (broken, errors[0][0])
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program", help="vemra-zip, best built with ThreadSanitizer")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    environment = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC")
    environment.setdefault("TSAN_OPTIONS", "halt_on_error=1:exitcode=66:second_deadlock_stack=1")
    outcomes = collections.Counter()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vemra-soak-") as base:
        tree = os.path.join(base, "tree")
        make_tree(tree, random.Random(args.seed))
        request = os.path.join(base, "request.bin")
        entries = [(tree, "soak/tree"), (os.path.join(tree, "a"), "soak/a")]
        make_request.write_request(request, "soak", entries)
        archive = os.path.join(base, "out.zip")
        mutator = Mutator(tree, {source for source, _ in entries}, args.seed)
        mutator.start()
        try:
            for number in range(1, args.runs + 1):
                changing = number % 2 == 1
                if changing:
                    mutator.resume()
                else:
                    mutator.pause()
                result = subprocess.run([args.program, archive, request],
                                        stdin=subprocess.DEVNULL, capture_output=True,
                                        env=environment, timeout=RUN_DEADLINE_SECONDS)
                problem = check_run(result, archive)
                if not changing and not problem and result.returncode != 0:
                    problem = "a run over a still tree failed"
                if problem:
                    print("run %d broke a rule: %s\nexit %d\nstdout (end):\n%s\nstderr:\n%s"
                          % (number, problem, result.returncode, result.stdout[-2000:].decode(),
                             result.stderr[-6000:].decode("utf-8", "replace")))
                    return 1
                phase = re.search(rb"phase=([a-z_]+)", result.stderr)
                outcomes[("changing, " if changing else "still, ") +
                         ("exit 0" if result.returncode == 0 else
                          "exit 1 " + phase.group(1).decode())] += 1
        finally:
            mutator.stopped = True
            mutator.resume()
            mutator.join()
    print("%d runs in %.0f s: %s" % (args.runs, time.monotonic() - started,
                                      ", ".join("%s: %d" % kv for kv in sorted(outcomes.items()))))
    print("tree changes: %s" % ", ".join("%s %d" % kv for kv in sorted(mutator.operations.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Where each thread of a vemra-zip run spends its CPU time, from a perf recording.

Record with call chains, then summarise:
    perf record -F 999 -g -o run.perf -- vemra-zip OUT.zip REQUEST > /dev/null
    perf_threads.py run.perf

Threads are named by their start order: the process's own thread is the writer, the
first thread it starts is the scanner, the next ones are the compression workers. Each
sample is put in the first category whose symbol appears in its call chain, looked at
from the leaf up, so a page fault inside deflate counts as a page fault and a futex call
under a condition-variable broadcast counts as locking.
"""

import collections
import re
import subprocess
import sys

# (category, patterns matched against whole symbol names), first match from the leaf wins.
CATEGORIES = [
    ("page faults", [r"exc_page_fault"]),
    ("locks and wakeups (futex)", [r".*futex.*", r"__GI___lll_lock_w.*", r"pthread_cond_.*",
                                   r"pthread_mutex_.*", r"__condvar_.*", r"__pthread_mutex.*"]),
    ("deflate (isa-l)", [r"isal_deflate.*"]),
    ("CRC-32 (isa-l)", [r"crc32_gzip_refl.*"]),
    ("CRC-32 (zlib, inside minizip-ng)", [r"crc32_z", r"crc32"]),
    ("read()", [r"ksys_read", r"__x64_sys_read", r"(__GI___libc_)?read"]),
    ("write()", [r"ksys_write", r"__x64_sys_write", r"(__GI___libc_)?write"]),
    ("lseek()", [r"ksys_lseek", r"__x64_sys_lseek", r"(__GI___)?lseek(64)?"]),
    ("open()", [r"do_sys_openat2", r"(__GI___libc_)?open(64)?"]),
    ("close()", [r"__x64_sys_close", r"(__GI___)?close"]),
    ("stat/fstat", [r"vfs_statx", r"vfs_fstat", r".*fstatat.*", r"__x64_sys_newfstat.*"]),
    ("getdents (folder reads)", [r".*getdents.*", r"readdir.*"]),
    ("fadvise", [r".*fadvise.*"]),
    ("mmap/munmap/mprotect/brk", [r"__x64_sys_(mmap|munmap|mprotect|brk|madvise)",
                                  r"(__)?(mmap|munmap|mprotect|brk|madvise)(64)?"]),
    ("memcpy (user space)", [r"__memmove.*", r"__memcpy.*", r"memcpy", r"memmove"]),
    ("malloc/free (user space)", [r"malloc", r"_int_malloc", r"free", r"_int_free",
                                  r"cfree@.*", r"__libc_(malloc|free|calloc|realloc)",
                                  r"sysmalloc", r"realloc", r"calloc", r"_int_realloc",
                                  r"malloc_consolidate", r"unlink_chunk.*", r"tcache_.*",
                                  r"arena_get2.*", r"heap_trim", r"shrink_heap"]),
    ("text conversion and paths", [r".*Utf8ToLongPath.*", r".*WideToUtf8.*",
                                   r".*MultiByteToWideChar.*", r".*WideCharToMultiByte.*",
                                   r".*GetFullPathNameW.*", r".*NativePathInto.*",
                                   r".*BytesToWide.*", r".*WideToBytes.*", r".*DecodeUtf8.*"]),
    ("process start and exit", [r".*execve.*", r"_dl_.*", r"dl_main", r"_start",
                                r"exit_mmap", r"do_exit"]),
]
COMPILED = [(name, re.compile("|".join("(?:%s)" % p for p in patterns)))
            for name, patterns in CATEGORIES]


def categorise(chain):
    for _, symbol in chain:
        for name, pattern in COMPILED:
            if pattern.fullmatch(symbol):
                return name
    return "other: " + (chain[0][1] if chain else "?")


def main(path):
    script = subprocess.run(["perf", "script", "-i", path, "-F", "pid,tid,ip,sym"],
                            capture_output=True, text=True, errors="replace", check=True)
    counts = collections.defaultdict(collections.Counter)
    pid = None
    tid = None
    chain = []

    def flush():
        if tid is not None:
            counts[tid][categorise(chain)] += 1

    for line in script.stdout.splitlines():
        if not line.strip():
            continue
        if not line.startswith("\t"):
            flush()
            head = line.split()
            ids = head[0].split("/")
            pid, tid = int(ids[0]), int(ids[-1])
            chain = []
        else:
            parts = line.split(None, 1)
            chain.append((parts[0], parts[1] if len(parts) > 1 else ""))
    flush()

    others = sorted(t for t in counts if t != pid)
    roles = {pid: "writer (main)"}
    if others:
        roles[others[0]] = "scanner"
    for i, t in enumerate(others[1:]):
        roles[t] = "worker %d" % (i + 1)
    total = sum(sum(c.values()) for c in counts.values())
    print("%d samples in all" % total)
    for t in [pid] + others:
        if t not in counts:
            continue
        c = counts[t]
        n = sum(c.values())
        print("\n%s (tid %d): %d samples, %.1f%% of all" % (roles[t], t, n, 100.0 * n / total))
        for name, k in c.most_common(12):
            print("  %6d  %5.1f%%  %s" % (k, 100.0 * k / n, name))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))

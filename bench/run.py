#!/usr/bin/env python3
"""Side-by-side benchmark of vemra-zip, the archivers a user would otherwise pick, and the
machine's limits, on the same warm corpus, in one run.

For each corpus the runner warms the page cache, then runs every command several times,
interleaved (one round runs each command once, in an order that rotates from round to
round), each under /usr/bin/time -v. It reports the median wall time, the median CPU time
(user + system, children included), the input rate, the peak resident set, the output
size and each command's time as a multiple of vemra-zip's. Every archive produced is
checked with `unzip -tqq`, and its file entries are counted against the corpus.

The numbers of one run are meant to be compared with each other: on a shared machine the
absolute times move from run to run, the ratios much less.

Usage: run.py [--corpora small,large,mixed] [--reps N] [--slow-reps N] [--skip-slow]
              [--only REGEX] [--skip REGEX] [--no-two-cores] [--scale S]
              [--corpus-dir DIR] [--vemra-zip PATH] [--variant NAME=PATH]
              [--check-first-only] [--results FILE] [--markdown FILE]
"""

import argparse
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "scripts"))

import corpus  # noqa: E402
import make_request  # noqa: E402

MB = 1e6
MIB = 1 << 20
TWO_CORES = "0,1"
STORING_PEERS = ("7zz -mx0", "zip -r -0")


class Command:
    """One thing to time. kind: "subject", "peer" or "limit"."""

    def __init__(self, name, argv, kind, archive=False, slow=False, shell=False, creates=None):
        self.name = name
        self.creates = creates  # a file the command writes, removed before each run
        self.argv = argv
        self.kind = kind
        self.archive = archive
        self.slow = slow
        self.shell = shell
        self.runs = []  # one dict per run
        self.checked = None  # result of the archive check
        self.output_bytes = None

    def slug(self):
        return re.sub(r"[^A-Za-z0-9]+", "-", self.name).strip("-")


def pinned(cores, argv):
    return ["taskset", "-c", cores] + argv


def build_commands(args, tools, root, out_dir, file_count):
    """The commands for one corpus; paths of outputs use {out}."""
    batch = 64 if file_count >= 64 * 16 else 1
    vz = args.vemra_zip
    request = os.path.join(out_dir, "request.bin")
    tree = os.path.join(root, "tree")
    make_request.write_request(request, b"", [(tree, "tree")])
    seven = ["7zz", "a", "-tzip", "-bso0", "-bsp0", "-bse1"]
    listing = os.path.join(out_dir, "files.lst")
    concat = os.path.join(out_dir, "all-bytes.bin")
    commands = [
        Command("vemra-zip", [vz, "{out}", request], "subject", archive=True),
        Command("7zz -mx1 -mmt=8", seven + ["-mx1", "-mmt=8", "{out}", "tree"], "peer",
                archive=True),
        Command("7zz -mx1 -mmt=4", seven + ["-mx1", "-mmt=4", "{out}", "tree"], "peer",
                archive=True),
        Command("7zz -mx0", seven + ["-mx0", "{out}", "tree"], "peer", archive=True),
        Command("zip -r -1", ["zip", "-r", "-1", "-q", "{out}", "tree"], "peer", archive=True,
                slow=True),
        Command("zip -r -0", ["zip", "-r", "-0", "-q", "{out}", "tree"], "peer", archive=True),
        Command("bsdtar --format zip", ["bsdtar", "--format", "zip", "-cf", "{out}", "tree"],
                "peer", archive=True, slow=True),
        Command("python zipfile -1",
                [sys.executable, os.path.join(HERE, "tools", "pyzip.py"), "{out}", "tree"],
                "peer", archive=True, slow=True),
        Command("read all files, 1 thread", [tools["read_walk"], "1", listing], "limit"),
        Command("read all files, 4 threads", [tools["read_walk"], "4", listing], "limit"),
        Command("isa-l level 0 file by file, 4 threads, no archive",
                [tools["read_walk"], "4", listing, "deflate"], "limit"),
        Command("write all bytes to one file (cat)",
                "xargs -0 cat < %s > %s" % (listing, concat), "limit", shell=True,
                creates=concat),
        Command("igzip -0, one stream, 1 core",
                "igzip -0 -c %s > /dev/null" % concat, "limit", shell=True),
        Command("igzip -0, one stream, 1 core, output to a file",
                "igzip -0 -c %s > %s" % (concat, concat + ".gz"), "limit", shell=True,
                creates=concat + ".gz"),
        # Files go to the processes in batches, to spread the start-up cost; a corpus of a
        # few files gets one file per process, so that four of them still run at once.
        Command("igzip -0, file by file, 4 processes",
                "xargs -0 -P 4 -n %d igzip -0 -c < %s > /dev/null" % (batch, listing), "limit",
                shell=True),
    ]
    for variant in args.variant:
        label, _, path = variant.partition("=")
        commands.insert(1, Command(label, [os.path.abspath(path), "{out}", request], "subject",
                                   archive=True))
    if args.two_cores:
        commands.insert(1, Command("vemra-zip @2 cores", pinned(TWO_CORES, commands[0].argv),
                                   "subject", archive=True))
        seven_index = [c.name for c in commands].index("7zz -mx1 -mmt=8")
        commands.insert(seven_index + 1, Command("7zz -mx1 -mmt=8 @2 cores",
                                                 pinned(TWO_CORES, commands[seven_index].argv),
                                                 "peer", archive=True))
    selected = []
    for command in commands:
        if args.only and not re.search(args.only, command.name):
            continue
        if args.skip and re.search(args.skip, command.name):
            continue
        if command.slow and args.skip_slow:
            continue
        selected.append(command)
    return selected, listing, concat


def parse_time_v(path):
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().rpartition(": ")
            values[key] = value
    return {
        "user": float(values.get("User time (seconds)", "nan")),
        "system": float(values.get("System time (seconds)", "nan")),
        "rss_kib": int(values.get("Maximum resident set size (kbytes)", "0")),
        "minor_faults": int(values.get("Minor (reclaiming a frame) page faults", "0")),
        "voluntary_switches": int(values.get("Voluntary context switches", "0")),
        "involuntary_switches": int(values.get("Involuntary context switches", "0")),
    }


def count_file_entries(archive):
    listing = subprocess.run(["zipinfo", "-1", archive], capture_output=True, text=True,
                             errors="replace")
    return sum(1 for name in listing.stdout.splitlines() if name and not name.endswith("/"))


def check_archive(archive, expected_files):
    test = subprocess.run(["unzip", "-tqq", archive], capture_output=True, text=True,
                          errors="replace")
    if test.returncode != 0:
        return "unzip -tqq failed (%d): %s" % (test.returncode, (test.stdout + test.stderr)[:300])
    files = count_file_entries(archive)
    if files != expected_files:
        return "%d file entries, expected %d" % (files, expected_files)
    return "ok"


def run_once(command, cwd, out_dir, log):
    out = os.path.join(out_dir, command.slug() + ".zip")
    for stale in (out, command.creates):
        if stale and os.path.exists(stale):
            os.remove(stale)
    time_file = os.path.join(out_dir, "time.txt")
    if command.shell:
        argv = ["/usr/bin/time", "-v", "-o", time_file, "bash", "-c", command.argv]
    else:
        argv = ["/usr/bin/time", "-v", "-o", time_file] + [a.replace("{out}", out)
                                                          for a in command.argv]
    started = time.perf_counter()
    result = subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - started
    measured = parse_time_v(time_file)
    measured["wall"] = wall
    measured["exit"] = result.returncode
    if result.returncode != 0:
        log.write("%s: exit %d\n%s\n" % (command.name, result.returncode,
                                         result.stderr.decode(errors="replace")[-2000:]))
    elif command.name == "vemra-zip":
        log.write(result.stderr.decode(errors="replace"))
    return measured, out


def run_corpus(args, tools, name):
    stamp = corpus.generate(args.corpus_dir, name, args.scale, args.seed)
    root = corpus.corpus_path(args.corpus_dir, name, args.scale)
    out_dir = os.path.join(root, "out")
    os.makedirs(out_dir, exist_ok=True)
    commands, listing, concat = build_commands(args, tools, root, out_dir, stamp["files"])

    # Sorted list of every file, relative to the corpus folder, for the limits.
    files = []
    for base, dirs, names in os.walk(os.path.join(root, "tree")):
        dirs.sort()
        files.extend(os.path.relpath(os.path.join(base, n), root) for n in sorted(names))
    with open(listing, "wb") as f:
        f.write(b"\0".join(os.fsencode(p) for p in files))
    # Warm: read every file, and write the one-stream input for igzip.
    subprocess.run([tools["read_walk"], "4", listing], cwd=root, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run("xargs -0 cat < %s > %s" % (listing, concat), shell=True, cwd=root,
                   check=True)

    print("== %s: %d files, %d folders, %.1f MiB" % (name, stamp["files"], stamp["folders"],
                                                    stamp["bytes"] / MIB), flush=True)
    log = open(os.path.join(out_dir, "run.log"), "w")
    rounds = max(args.reps, args.slow_reps)
    for round_index in range(rounds):
        shift = round_index % len(commands)
        for command in commands[shift:] + commands[:shift]:
            wanted = args.slow_reps if command.slow else args.reps
            if len(command.runs) >= wanted:
                continue
            measured, out = run_once(command, root, out_dir, log)
            command.runs.append(measured)
            if command.archive and os.path.exists(out):
                command.output_bytes = os.path.getsize(out)
                if command.checked is None or args.check_all:
                    verdict = check_archive(out, stamp["files"])
                    if command.checked in (None, "ok"):
                        command.checked = verdict
                os.remove(out)
            print("  round %d  %-40s %7.2f s  exit %d" % (round_index + 1, command.name,
                                                          measured["wall"], measured["exit"]),
                  flush=True)
    log.close()
    for leftover in (concat, concat + ".gz"):
        if os.path.exists(leftover):
            os.remove(leftover)
    return {"corpus": name, "stamp": stamp, "commands": [summarise(c, stamp) for c in commands]}


def summarise(command, stamp):
    good = [r for r in command.runs if r["exit"] == 0]
    summary = {"name": command.name, "kind": command.kind, "runs": command.runs,
               "failed_runs": len(command.runs) - len(good), "check": command.checked,
               "output_bytes": command.output_bytes}
    if good:
        wall = statistics.median(r["wall"] for r in good)
        summary.update(
            wall=wall,
            cpu=statistics.median(r["user"] + r["system"] for r in good),
            mb_s=stamp["bytes"] / MB / wall,
            rss_mib=max(r["rss_kib"] for r in good) / 1024,
            minor_faults=statistics.median(r["minor_faults"] for r in good),
        )
    return summary


def find(summaries, name):
    for s in summaries:
        if s["name"] == name and "wall" in s:
            return s
    return None


def targets(result):
    """The issue's goals for this corpus, as (text, measured, met) rows."""
    cmds = result["commands"]
    vz = find(cmds, "vemra-zip")
    if vz is None:
        return []
    rows = []
    seven = find(cmds, "7zz -mx1 -mmt=8")
    name = result["corpus"]
    if seven and name in ("small", "mixed"):
        ratio = seven["wall"] / vz["wall"]
        rows.append(("7zz -mx1 -mmt=8 time / vemra-zip time >= 3", "%.2f" % ratio, ratio >= 3))
    limit = find(cmds, "igzip -0, file by file, 4 processes")
    if limit and name == "small":
        ratio = vz["wall"] / limit["wall"]
        rows.append(("vemra-zip / igzip -0 file by file, 4 processes <= 1.25", "%.2f" % ratio,
                     ratio <= 1.25))
    limit = find(cmds, "igzip -0, one stream, 1 core")
    if limit and name == "large":
        ratio = vz["wall"] / limit["wall"]
        rows.append(("vemra-zip / igzip -0 one stream, 1 core <= 1.2", "%.2f" % ratio,
                     ratio <= 1.2))
        # The peers that compress; storing peers only copy bytes.
        peers = [c for c in cmds if c["kind"] == "peer" and "wall" in c and "@" not in c["name"]
                 and c["name"] not in STORING_PEERS]
        if peers:
            fastest = min(peers, key=lambda c: c["wall"])
            rows.append(("vemra-zip faster than every compressing peer (fastest: %s)" % fastest["name"],
                         "%.2f" % (fastest["wall"] / vz["wall"]), fastest["wall"] > vz["wall"]))
    rows.append(("vemra-zip peak RSS < 80 MiB", "%.1f MiB" % vz["rss_mib"], vz["rss_mib"] < 80))
    for subject, base in (("vemra-zip @2 cores", "vemra-zip"),
                          ("7zz -mx1 -mmt=8 @2 cores", "7zz -mx1 -mmt=8")):
        two, eight = find(cmds, subject), find(cmds, base)
        if two and eight:
            rows.append(("%s: 2-core time / 8-core time" % base,
                         "%.2f" % (two["wall"] / eight["wall"]), None))
    return rows


def markdown(results, environment):
    lines = ["Run of %s on %s (%d cores, load average at start %s); medians of the runs shown."
             % (environment["date"], environment["cpu"], environment["cores"],
                environment["load_start"]), ""]
    for result in results:
        stamp = result["stamp"]
        lines.append("### %s: %d files, %d folders, %.1f MiB" % (
            result["corpus"], stamp["files"], stamp["folders"], stamp["bytes"] / MIB))
        lines.append("")
        lines.append("| command | runs | wall s | CPU s | MB/s | peak RSS MiB | output MiB "
                     "| time / vemra-zip | archive check |")
        lines.append("|---|---|---|---|---|---|---|---|---|")
        vz = find(result["commands"], "vemra-zip")
        for c in result["commands"]:
            if "wall" not in c:
                lines.append("| %s | %d | failed | | | | | | |" % (c["name"], len(c["runs"])))
                continue
            ratio = "%.2f" % (c["wall"] / vz["wall"]) if vz else ""
            out = "%.1f" % (c["output_bytes"] / MIB) if c["output_bytes"] else ""
            label = c["name"] if c["kind"] != "limit" else "limit: " + c["name"]
            lines.append("| %s | %d | %.2f | %.2f | %.0f | %.1f | %s | %s | %s |" % (
                label, len(c["runs"]), c["wall"], c["cpu"], c["mb_s"], c["rss_mib"], out, ratio,
                c["check"] or ""))
        rows = targets(result)
        if rows:
            lines.append("")
            lines.append("| goal | measured | met |")
            lines.append("|---|---|---|")
            for text, value, met in rows:
                lines.append("| %s | %s | %s |" % (text, value,
                                                   "" if met is None else ("yes" if met else "NO")))
        lines.append("")
    return "\n".join(lines)


def build_tools(work):
    read_walk = os.path.join(work, "read_walk")
    source = os.path.join(HERE, "tools", "read_walk.c")
    if not os.path.exists(read_walk) or os.path.getmtime(read_walk) < os.path.getmtime(source):
        # With isa-l's headers (libisal-dev) the tool can also deflate as the workers do.
        built = subprocess.run(["cc", "-O2", "-pthread", "-DWITH_ISAL", "-o", read_walk, source,
                                "-lisal"], stderr=subprocess.DEVNULL)
        if built.returncode != 0:
            subprocess.run(["cc", "-O2", "-pthread", "-o", read_walk, source], check=True)
    return {"read_walk": read_walk}


def default_vemra_zip():
    return os.environ.get("VEMRA_ZIP",
                          os.path.join(REPO, "build", "bench", "zip-builder", "vemra-zip"))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpora", default="small,large,mixed")
    parser.add_argument("--corpus-dir", default=corpus.default_corpus_dir())
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--reps", type=int, default=5, help="runs of each fast command")
    parser.add_argument("--slow-reps", type=int, default=1,
                        help="runs of zip -1, bsdtar and Python zipfile")
    parser.add_argument("--skip-slow", action="store_true",
                        help="leave out zip -1, bsdtar and Python zipfile")
    parser.add_argument("--only", help="run only commands whose name matches this regex")
    parser.add_argument("--skip", help="leave out commands whose name matches this regex")
    parser.add_argument("--no-two-cores", dest="two_cores", action="store_false",
                        help="leave out the runs pinned to cores %s" % TWO_CORES)
    parser.add_argument("--check-first-only", dest="check_all", action="store_false",
                        help="check only the first archive of each command (saves time)")
    parser.add_argument("--vemra-zip", default=default_vemra_zip(),
                        help="the program under test (default: $VEMRA_ZIP or "
                        "build/bench/zip-builder/vemra-zip)")
    parser.add_argument("--variant", action="append", default=[], metavar="NAME=PATH",
                        help="time another build of vemra-zip too (repeatable), e.g. "
                        "--variant before=old/vemra-zip")
    parser.add_argument("--results", help="write all measurements as JSON to this file")
    parser.add_argument("--markdown", help="write the tables to this file too")
    args = parser.parse_args(argv)
    args.vemra_zip = os.path.abspath(args.vemra_zip)
    if not os.access(args.vemra_zip, os.X_OK):
        parser.error("no vemra-zip at %s (build it, or pass --vemra-zip)" % args.vemra_zip)
    for tool in ("7zz", "zip", "unzip", "zipinfo", "bsdtar", "igzip", "taskset", "cc"):
        if shutil.which(tool) is None:
            parser.error("%s is missing; see bench/README.md" % tool)
    if not os.access("/usr/bin/time", os.X_OK):
        parser.error("/usr/bin/time is missing (Debian package time)")

    os.makedirs(args.corpus_dir, exist_ok=True)
    tools = build_tools(args.corpus_dir)
    environment = {
        "date": time.strftime("%Y-%m-%d %H:%M"),
        "cores": os.cpu_count(),
        "cpu": platform.processor() or platform.machine(),
        "load_start": "%.1f" % os.getloadavg()[0],
        "kernel": platform.release(),
    }
    try:
        with open("/proc/cpuinfo") as f:
            models = [l.split(":", 1)[1].strip() for l in f if l.startswith("model name")]
        if models:
            environment["cpu"] = models[0]
    except OSError:
        pass

    results = [run_corpus(args, tools, name) for name in args.corpora.split(",") if name]
    environment["load_end"] = "%.1f" % os.getloadavg()[0]
    text = markdown(results, environment)
    print()
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    results_path = args.results or os.path.join(
        args.corpus_dir, "results-%s.json" % time.strftime("%Y%m%d-%H%M%S"))
    with open(results_path, "w") as f:
        json.dump({"environment": environment, "results": results}, f, indent=1)
    print("all measurements: %s" % results_path)
    failed = any(c["failed_runs"] or (c["check"] not in (None, "ok"))
                 for r in results for c in r["commands"])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

"""Running the Windows binaries from the tests: directly on Windows, or under Wine when the
environment names the Wine launcher (WINE, set by CMake). Under Wine the tests expect the
prefix that scripts/test-windows prepares (WINEPREFIX and the settings that keep Wine quiet),
so a stray run never touches a developer's own prefix.
"""

import os
import subprocess

WINE = os.environ.get("WINE", "")
UNDER_WINE = bool(WINE)

# Generous: the first start of a program in a prefix loads much of Wine, but never for this
# long.
RUN_TIMEOUT_SECONDS = 120

if UNDER_WINE and not os.environ.get("WINEPREFIX"):
    raise SystemExit("WINEPREFIX is not set: run the Windows tests through scripts/test-windows")


def windows_path(path):
    """The Windows form of a local path. Wine shows the POSIX root as drive Z:; its shell
    also takes only this form as an item's parsing name (a POSIX path crashes it)."""
    path = os.path.abspath(path)
    if not UNDER_WINE:
        return path
    return "Z:" + path.replace("/", "\\")


class Run:
    def __init__(self, program, args, completed):
        self.program = program
        self.args = args
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr

    def describe(self):
        return "%s %r -> %d\nstdout: %r\nstderr: %r" % (
            os.path.basename(self.program), self.args, self.returncode, self.stdout[:4000],
            self.stderr[:4000])


# On a busy machine Wine now and then fails to start a program at all: the launcher exits
# with 1 and prints nothing (seen twice in about 70 suite runs on 2 cores, for stillgrab.exe,
# which never exits with 1, and for vemra-zip.exe runs that must print an error line). Such a
# run is started again; a program that really ends with 1 and no output does so every time,
# so its result is still seen.
WINE_START_ATTEMPTS = 3


def run_windows(program, *args, timeout=RUN_TIMEOUT_SECONDS, env=None):
    """Runs a Windows program with `args` (str), in `env` when given (else this process's
    environment); raises subprocess.TimeoutExpired on a hang."""
    command = [WINE, program] if UNDER_WINE else [program]
    for _ in range(WINE_START_ATTEMPTS if UNDER_WINE else 1):
        completed = subprocess.run(command + list(args), stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=timeout, env=env)
        if (completed.returncode, completed.stdout, completed.stderr) != (1, b"", b""):
            break
    return Run(program, args, completed)

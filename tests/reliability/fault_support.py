"""Shared pieces of vemra-zip's fault tests: the end-to-end support module, and the
helpers of the failure-path tests that hold the archive writer still on a full output pipe
while a test changes a source file (tests/zip-builder/e2e).

The program under test is given by the VEMRA_ZIP environment variable.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "zip-builder",
                                "e2e"))
import e2e_support  # noqa: E402,F401
import failure_paths_test  # noqa: E402

_held = failure_paths_test.FailurePathsTest


class FaultTest(unittest.TestCase):
    """A temporary folder per test (path()), an archive path in it (self.archive), request
    files (request()), and the held-writer helpers: run_held(entries, make_sources, change,
    ready), assert_failed_run(run, phase, code, scan_status) and
    assert_archive_holds(sources_and_names, extra_allowed)."""

    setUp = _held.setUp
    path = _held.path
    request = _held.request
    small_file_behind_the_window = _held.small_file_behind_the_window
    run_held = _held.run_held
    assert_failed_run = _held.assert_failed_run
    assert_archive_holds = _held.assert_archive_holds

    def assert_changes_fail(self, entries, make_sources, target, cases, ready):
        """Per (change, phase word): a held run whose `target` (the last of `entries`)
        undergoes the change fails with that phase word and code -1, its archive holding
        the entries before it."""
        for change, phase in cases:
            with self.subTest(change=change.__name__):
                run = self.run_held(entries, make_sources, lambda: change(target), ready)
                self.assert_failed_run(run, phase, -1)
                self.assert_archive_holds(entries[:-1])


SMALL = failure_paths_test.SMALL
LONG_SIZE = failure_paths_test.LONG_SIZE
long_data = failure_paths_test.long_data

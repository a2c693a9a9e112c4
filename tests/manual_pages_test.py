#!/usr/bin/env python3
"""The manual pages: groff and man render them without a single warning,
every page has the sections a reader looks for, and the examples work as
written when run with the built programs.

  manual_pages_test.py --pages DIR --samples DIR PROGRAM_PATH...

The examples run in a temporary directory holding a copy of samples/ (as at
the top of the source tree), under a private Xvfb server. Commands that need
an X session with windows of other programs (those using xdotool) are only
parsed, not run.
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES", "NOTES",
            "SEE ALSO")


def unescape(line):
    for escape, text in (("\\e", "\\"), ("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\&", ""),
                         ("\\(lq", "\u201c"), ("\\(rq", "\u201d")):
        line = line.replace(escape, text)
    return line


def examples(page_text):
    """(command, expected output lines) for every "$ " line of the EXAMPLES
    section's .EX blocks; the lines after a command up to the next one are
    its output, when given."""
    section = page_text.split(".SH EXAMPLES", 1)[1].split("\n.SH ", 1)[0]
    found = []
    for block in re.findall(r"^\.EX\n(.*?)^\.EE$", section, re.S | re.M):
        for line in block.splitlines():
            line = unescape(line)
            if line.startswith("$ "):
                found.append((line[2:], []))
            elif found:
                found[-1][1].append(line)
    return found


class ManualPages(unittest.TestCase):
    def pages(self):
        for program in ARGS.programs:
            name = os.path.basename(program)
            yield name, pathlib.Path(ARGS.pages) / f"{name}.1"

    def test_rendered_without_warnings(self):
        for name, page in self.pages():
            with self.subTest(name, renderer="groff"):
                run = subprocess.run(["groff", "-man", "-ww", "-z", str(page)], capture_output=True, text=True)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
            with self.subTest(name, renderer="man"):
                environment = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
                run = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", str(page)], capture_output=True,
                                     text=True, env=environment)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assertIn(name, run.stdout)

    def test_sections(self):
        for name, page in self.pages():
            with self.subTest(name):
                text = page.read_text()
                self.assertTrue(text.startswith(f".TH {name.upper()} 1 "), text[:80])
                headings = re.findall(r"^\.SH (.+)$", text, re.M)
                for section in SECTIONS:
                    self.assertIn(section, headings)
                self.assertRegex(text, rf"(?m)^{re.escape(name)} \\- ", "the NAME line")

    def test_examples_work_as_written(self):
        work = pathlib.Path(tempfile.mkdtemp(prefix="brenvik-man-examples-"))
        self.addCleanup(shutil.rmtree, work, True)
        shutil.copytree(ARGS.samples, work / "samples")
        read, write = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0",
                                   "640x480x24"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        os.close(write)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        with os.fdopen(read) as numbers:
            display = numbers.readline().strip()
        self.assertTrue(display.isdigit(), "Xvfb did not start")
        path = os.pathsep.join([os.path.dirname(os.path.abspath(p)) for p in ARGS.programs] + [os.environ["PATH"]])
        environment = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE")}
        environment.update(PATH=path, DISPLAY=f":{display}")
        ran = 0
        for name, page in self.pages():
            commands = examples(page.read_text())
            self.assertTrue(any(command.startswith(name + " ") for command, _ in commands), name)
            for command, expected in commands:
                if "xdotool" in command:
                    continue
                with self.subTest(name, command=command):
                    run = subprocess.run(["bash", "-c", "set -o pipefail; " + command], capture_output=True,
                                         text=True, cwd=work, env=environment, timeout=300)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertEqual(run.stderr, "")
                    if expected:
                        self.assertEqual(run.stdout.splitlines(), expected)
                    ran += 1
        self.assertGreaterEqual(ran, len(ARGS.programs))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--pages", required=True)
    parser.add_argument("--samples", required=True)
    parser.add_argument("programs", nargs="+")
    ARGS, rest = parser.parse_known_args()
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The logic of every tool builds unchanged on every platform: only the
backend files (named *_linux*, *_x11*, *_xcb*, *_portal*, *_macos*) may depend on the
system, and CMake picks them. This check fails when a logic file under a
tool's src/ tests an operating-system or C-library macro in a preprocessor
conditional. Feature macros that CMake detects (HAVE_FULLFSYNC) are fine."""

import pathlib
import re
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL_SOURCES = ["apply_patch/src", "visual_grounding/src", "probes/window_presence/src",
                "probes/screen_recording_permission/src"]
BACKEND = re.compile(r"_(linux|x11|xcb|portal|macos)(_|\.)")
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".in", ".mm"}

CONDITIONAL = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|elifdef|elifndef)\b(.*)$")
PLATFORM_MACRO = re.compile(
    r"\b(__APPLE__|__MACH__|__linux__|__linux|linux|__gnu_linux__|__unix__|__unix|_WIN32|_WIN64|"
    r"__CYGWIN__|__FreeBSD__|__NetBSD__|__OpenBSD__|__DragonFly__|__ANDROID__|__EMSCRIPTEN__|"
    r"__GLIBC__|__GLIBCXX__|_LIBCPP_VERSION|TARGET_OS_\w+|TARGET_CPU_\w+)\b")


def platform_conditionals(text):
    """(line number, line) of every preprocessor conditional naming a platform macro."""
    found = []
    lines = text.split("\n")
    number = 0
    while number < len(lines):
        start = number
        logical = lines[number]
        while logical.endswith("\\") and number + 1 < len(lines):
            number += 1
            logical = logical[:-1] + " " + lines[number]
        number += 1
        match = CONDITIONAL.match(logical)
        if match and PLATFORM_MACRO.search(re.sub(r"//.*|/\*.*?\*/", "", match.group(2))):
            found.append((start + 1, logical.strip()))
    return found


def logic_files():
    files = []
    for folder in TOOL_SOURCES:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.is_file() and path.suffix in SOURCE_SUFFIXES and not BACKEND.search(path.name):
                files.append(path)
    return files


class DetectorTest(unittest.TestCase):
    CASES = [
        ("#ifdef __APPLE__", True),
        ("#if defined(__linux__) && FOO", True),
        ("  #  elif TARGET_OS_OSX", True),
        ("#ifndef _WIN32", True),
        ("#if FOO || \\\n    defined(__APPLE__)", True),
        ("#if _LIBCPP_VERSION >= 170000", True),
        ("#ifdef HAVE_FULLFSYNC", False),
        ("#if FOO // not on __APPLE__", False),
        ("// #ifdef __APPLE__", False),
        ('#include "window_server_linux.hpp"', False),
        ("#define __APPLE_LIKE 1", False),
        ("int linux_count = 0;", False),
    ]

    def test_flags_platform_conditionals_only(self):
        for text, flagged in self.CASES:
            with self.subTest(text=text):
                self.assertEqual(bool(platform_conditionals(text)), flagged)

    def test_reports_the_line_where_a_continued_conditional_starts(self):
        text = "int a;\n#if A || \\\n  __linux__\n#endif\n"
        self.assertEqual([number for number, _ in platform_conditionals(text)], [2])


class RepositoryTest(unittest.TestCase):
    def test_scan_sees_the_logic_and_skips_the_backends(self):
        names = {path.relative_to(ROOT).as_posix() for path in logic_files()}
        for expected in ["apply_patch/src/file_ops.cpp", "visual_grounding/src/record.cpp",
                         "visual_grounding/src/analysis.hpp", "probes/window_presence/src/presence.cpp",
                         "probes/screen_recording_permission/src/permission.cpp"]:
            self.assertIn(expected, names)
        self.assertFalse([name for name in names if BACKEND.search(name.rsplit("/", 1)[-1])])

    def test_no_logic_file_holds_a_platform_conditional(self):
        offenders = []
        for path in logic_files():
            for number, line in platform_conditionals(path.read_text(encoding="utf-8", errors="replace")):
                offenders.append(f"{path.relative_to(ROOT)}:{number}: {line}")
        self.assertEqual(offenders, [], "platform code belongs in a backend file that CMake picks")


if __name__ == "__main__":
    unittest.main(verbosity=2)

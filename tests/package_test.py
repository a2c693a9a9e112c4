#!/usr/bin/env python3
"""The Debian package, built from this build tree with CPack (or one built
already), extracted with dpkg-deb -x into a temporary directory (never
installed) and run from there, and checked by lintian.

  package_test.py --build DIR --source DIR --cpack CPACK
  package_test.py --deb FILE --source DIR
"""
import argparse
import gzip
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import schema_support  # noqa: E402

PROGRAMS = ("brenvik-apply-patch", "brenvik-browser-visual-grounding", "brenvik-window-presence",
            "brenvik-screen-recording-permission")
SCHEMA_FILES = ("patch-request", "patch-response", "version-record", "grounding-record", "permission-answer")
ARGS = None


def project_version(source):
    text = (pathlib.Path(source) / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*brenvik\s+VERSION\s+([0-9.]+)", text).group(1)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="brenvik-package-"))
        if ARGS.deb:
            cls.deb = pathlib.Path(ARGS.deb)
        else:
            build = subprocess.run([ARGS.cpack, "-G", "DEB", "--config", f"{ARGS.build}/CPackConfig.cmake",
                                    "-B", str(cls.work / "out")], capture_output=True, text=True, timeout=600)
            if build.returncode != 0:
                raise AssertionError(f"cpack failed:\n{build.stdout}\n{build.stderr}")
            debs = list((cls.work / "out").glob("*.deb"))
            if len(debs) != 1:
                raise AssertionError(f"expected one package, found {debs}")
            cls.deb = debs[0]
        cls.root = cls.work / "root"
        subprocess.run(["dpkg-deb", "-x", str(cls.deb), str(cls.root)], check=True)
        cls.schemas = schema_support.load_schemas(pathlib.Path(ARGS.source) / "schemas")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", str(self.deb), name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def run_program(self, program, *arguments, cwd=None, env=None):
        path = self.root / "usr" / "bin" / program
        return subprocess.run([str(path), *arguments], capture_output=True, text=True, cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL if program != "brenvik-apply-patch" else None,
                              timeout=300)

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "brenvik")
        self.assertEqual(self.field("Version"), project_version(ARGS.source))
        self.assertEqual(self.field("Section"), "utils")
        depends = {d.strip().split(" ")[0] for d in self.field("Depends").split(",")}
        # The model is data read at run time; no library names it.
        self.assertIn("tesseract-ocr-eng", depends)
        # Every library a program links comes from a package the package depends on.
        for program in PROGRAMS:
            with self.subTest(program):
                for library in self.libraries(self.root / "usr/bin" / program):
                    owner = self.owner(library)
                    self.assertIsNotNone(owner, library)
                    self.assertIn(owner.split(":")[0], depends, library)

    @staticmethod
    def libraries(binary):
        """The libraries the program names itself (not those they load in turn)."""
        dynamic = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
        listed = subprocess.run(["ldd", str(binary)], capture_output=True, text=True).stdout
        where = dict(re.findall(r"^\s*(\S+) => (/\S+)", listed, re.M))
        return [where[name] for name in needed if name in where]

    @staticmethod
    def owner(library):
        real = os.path.realpath(library)
        candidates = {library, real}
        for path in list(candidates):  # Debian 12 merges /lib into /usr/lib
            candidates.add(path[4:] if path.startswith("/usr/") else "/usr" + path)
        for path in candidates:
            found = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
            if found.returncode == 0:
                return found.stdout.split(":")[0].strip()
        return None

    def test_layout(self):
        listed = subprocess.run(["dpkg-deb", "-c", str(self.deb)], capture_output=True, text=True,
                                check=True).stdout
        files = sorted(line.split()[-1].lstrip(".") for line in listed.splitlines() if not line.startswith("d"))
        expected = sorted(
            [f"/usr/bin/{p}" for p in PROGRAMS]
            + [f"/usr/share/man/man1/{p}.1.gz" for p in PROGRAMS]
            + [f"/usr/share/brenvik/schemas/{s}.schema.json" for s in SCHEMA_FILES]
            + [f"/usr/share/doc/brenvik/{d}" for d in ("LICENSE", "NOTICE", "copyright", "changelog.gz")])
        self.assertEqual(files, expected)
        for line in listed.splitlines():
            self.assertIn("root/root", line)
        for program in PROGRAMS:
            self.assertTrue(os.access(self.root / "usr/bin" / program, os.X_OK))
        for program in PROGRAMS:
            page = gzip.decompress((self.root / f"usr/share/man/man1/{program}.1.gz").read_bytes())
            self.assertEqual(page, (pathlib.Path(ARGS.source) / "man" / f"{program}.1").read_bytes())

    def test_patch_tool(self):
        version = self.run_program("brenvik-apply-patch", "--version-json")
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertEqual(schema_support.faults(self.schemas["version-record"], version.stdout), [])
        self.assertEqual(json.loads(version.stdout)["runtime_version"], project_version(ARGS.source))

        usage = self.run_program("brenvik-apply-patch", "--help")
        self.assertEqual((usage.returncode, usage.stdout), (2, ""))
        self.assertIn("only --version-json is supported", usage.stderr)

        tree = self.work / "tree"
        shutil.copytree(pathlib.Path(ARGS.source) / "samples" / "tree", tree)
        request = (pathlib.Path(ARGS.source) / "samples" / "request.json").read_text()
        path = self.root / "usr/bin/brenvik-apply-patch"
        applied = subprocess.run([str(path)], input=request, capture_output=True, text=True, cwd=tree, timeout=60)
        self.assertEqual(applied.returncode, 0, applied.stdout + applied.stderr)
        self.assertEqual(schema_support.faults(self.schemas["patch-response"], applied.stdout), [])
        self.assertTrue((tree / "config/app.ini").exists())
        self.assertFalse((tree / "notes/scratch.txt").exists())

    def test_grounding_tool(self):
        source = pathlib.Path(ARGS.source)
        record = self.run_program("brenvik-browser-visual-grounding", "--recognition", "hybrid",
                                  "samples/screenshot.png", cwd=source)
        self.assertEqual(record.returncode, 0, record.stderr)
        self.assertEqual(schema_support.faults(self.schemas["grounding-record"], record.stdout), [])
        found = json.loads(record.stdout)
        self.assertTrue(found["text"] and found["rectangles"], record.stdout[:300])

        usage = self.run_program("brenvik-browser-visual-grounding", "samples/screenshot.png", cwd=source)
        self.assertEqual((usage.returncode, usage.stdout), (1, ""))
        self.assertTrue(usage.stderr.startswith("usage: brenvik-browser-visual-grounding"))

    def test_probes(self):
        # No display and no session bus: the probes answer without one.
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS",
                                    "XDG_RUNTIME_DIR")}
        answer = self.run_program("brenvik-screen-recording-permission", "--request", env=environment)
        self.assertEqual(answer.returncode, 0, answer.stderr)
        self.assertEqual(schema_support.faults(self.schemas["permission-answer"], answer.stdout), [])
        usage = self.run_program("brenvik-screen-recording-permission", "--Request")
        self.assertEqual((usage.returncode, usage.stdout), (64, ""))
        self.assertIn("usage: brenvik-screen-recording-permission --request", usage.stderr)

        unreachable = self.run_program("brenvik-window-presence", "1", "1", env=environment)
        self.assertEqual((unreachable.returncode, unreachable.stdout, unreachable.stderr), (1, "", ""))
        usage = self.run_program("brenvik-window-presence", "0", "1")
        self.assertEqual((usage.returncode, usage.stdout, usage.stderr), (64, "", ""))

    def test_lintian(self):
        run = subprocess.run(["lintian", "--tag-display-limit", "0", "--display-info", str(self.deb)],
                             capture_output=True, text=True, timeout=600)
        print(run.stdout, file=sys.stderr)  # the warnings, for the record
        errors = [line for line in run.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], run.stdout + run.stderr)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", help="the build tree to package with --cpack")
    parser.add_argument("--source", required=True)
    parser.add_argument("--cpack")
    parser.add_argument("--deb", help="a package built already")
    ARGS, rest = parser.parse_known_args()
    if not ARGS.deb and not (ARGS.build and ARGS.cpack):
        parser.error("give --deb, or --build and --cpack")
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

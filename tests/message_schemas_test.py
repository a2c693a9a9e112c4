#!/usr/bin/env python3
"""The message schemas against the programs' real outputs.

  message_schemas_test.py reset DIR
      empties DIR, where the harnesses of the programs' own tests keep every
      answer they got (BRENVIK_TEST_OUTPUT_DIR)
  message_schemas_test.py check --schemas DIR --outputs DIR
                                [--apply-patch PROGRAM] [--grounding] [--permission PROGRAM]
      validates every kept answer against its schema, checks that the request
      schema accepts exactly the requests the patch tool accepts, and that a
      real answer with one key too many or one key missing is refused
"""
import argparse
import copy
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import schema_support  # noqa: E402

ARGS = None


def kept(kind):
    return sorted(pathlib.Path(ARGS.outputs).glob(f"{kind}-*.json"))


class KeptOutputs(unittest.TestCase):
    """Every answer the programs gave in their own tests fits its schema."""

    def check_all(self, kind):
        files = kept(kind)
        for path in files:
            with self.subTest(path.name):
                text = path.read_text(encoding="utf-8")
                self.assertEqual(schema_support.faults(SCHEMAS[kind], text), [], text[:500])
        return [json.loads(path.read_text(encoding="utf-8")) for path in files]

    def test_patch_responses_and_version_records(self):
        if not ARGS.apply_patch:
            self.skipTest("the patch tool is not built")
        responses = self.check_all("patch-response")
        records = self.check_all("version-record")
        # The tests cover both outcomes, every failure kind and a move; fewer
        # would mean the outputs are no longer kept.
        self.assertTrue(any(r["ok"] for r in responses), "no successful response kept")
        kinds = {r.get("failure_kind") for r in responses}
        self.assertLessEqual({"parse", "context", "execution"}, kinds)
        self.assertTrue(any("from_path" in op for r in responses for op in r["planned_operations"]))
        self.assertTrue(records, "no version record kept")
        # The identity of a response is that of the version record.
        identity = {k: records[0][k] for k in ("protocol", "runtime_version", "upstream_revision",
                                               "brenvik_extraction_revision")}
        for response in responses:
            self.assertEqual({k: response[k] for k in identity}, identity)
        self.assertEqual(records[0]["provenance"]["upstream_revision"], records[0]["upstream_revision"])

    def test_grounding_records(self):
        if not ARGS.grounding:
            self.skipTest("the grounding tool is not built")
        records = self.check_all("grounding-record")
        self.assertTrue(any(r["rectangles"] for r in records), "no record with rectangles kept")
        for record in records:
            self.assertEqual([a["box"] for a in record["appearances"]], record["rectangles"])


class PermissionAnswer(unittest.TestCase):
    def test_answer_without_a_display(self):
        if not ARGS.permission:
            self.skipTest("the probes are not built")
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS",
                                    "XDG_RUNTIME_DIR")}
        run = subprocess.run([ARGS.permission, "--request"], capture_output=True, text=True, env=environment,
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(schema_support.faults(SCHEMAS["permission-answer"], run.stdout), [])
        self.assertEqual(json.loads(run.stdout), {"screenRecording": False})


class RequestSchema(unittest.TestCase):
    """The request schema accepts exactly what the patch tool reads as a request."""

    PATCH = "*** Begin Patch\n*** Add File: a.txt\n+a\n*** End Patch\n"
    CASES = [
        ("object", {"patch": PATCH}, True),
        ("one-element array", [PATCH], True),
        ("patch text the parser refuses", {"patch": "not a patch"}, True),
        ("empty object", {}, False),
        ("another key beside patch", {"patch": PATCH, "mode": None}, False),
        ("patch null", {"patch": None}, False),
        ("patch a number", {"patch": 1}, False),
        ("patch an array", {"patch": [PATCH]}, False),
        ("empty array", [], False),
        ("two-element array", [PATCH, PATCH], False),
        ("array of a number", [1], False),
        ("a bare string", PATCH, False),
        ("null", None, False),
    ]

    def test_schema_and_program_agree(self):
        schema = SCHEMAS["patch-request"]
        for name, request, accepted in self.CASES:
            with self.subTest(name):
                self.assertEqual(schema_support.is_valid(schema, request), accepted)
                if not ARGS.apply_patch:
                    continue
                with tempfile.TemporaryDirectory() as work:
                    run = subprocess.run([ARGS.apply_patch], input=json.dumps(request), capture_output=True,
                                         text=True, cwd=work, timeout=60)
                self.assertIn(run.returncode, (0, 1), run.stderr)
                response = json.loads(run.stdout)
                refused_as_request = response.get("error", "").startswith("invalid request JSON: ")
                self.assertEqual(not refused_as_request, accepted, response)

    def test_bundled_sample_request(self):
        request = json.loads((pathlib.Path(ARGS.schemas).parent / "samples" / "request.json").read_text())
        self.assertTrue(schema_support.is_valid(SCHEMAS["patch-request"], request))


class ExactKeySets(unittest.TestCase):
    """A real answer with one key too many or one key missing is refused, at
    the top and in every nested object."""

    def objects(self, instance, where="$"):
        if isinstance(instance, dict):
            yield where, instance
            for key, value in instance.items():
                yield from self.objects(value, f"{where}.{key}")
        elif isinstance(instance, list):
            for index, value in enumerate(instance):
                yield from self.objects(value, f"{where}[{index}]")

    def mutations(self, instance):
        """Copies with one key added to, or one key removed from, one object.
        Only keys that are always present are removed: the optional ones are
        covered by the key-set rules of the schema itself."""
        for where, target in list(self.objects(instance)):
            index = [w for w, _ in self.objects(instance)].index(where)
            for key in list(target) + [None]:
                mutated = copy.deepcopy(instance)
                victim = list(self.objects(mutated))[index][1]
                if key is None:
                    victim["unexpected"] = True
                    yield f"{where} + unexpected", mutated
                elif key not in ("failure_kind", "error", "from_path"):
                    del victim[key]
                    yield f"{where} - {key}", mutated

    def check(self, kind, instance):
        schema = SCHEMAS[kind]
        self.assertTrue(schema_support.is_valid(schema, instance))
        count = 0
        for name, mutated in self.mutations(instance):
            count += 1
            with self.subTest(kind=kind, change=name):
                self.assertFalse(schema_support.is_valid(schema, mutated))
        self.assertGreater(count, 1)

    def richest(self, kind, measure):
        files = kept(kind)
        if not files:
            self.skipTest(f"no {kind} kept")
        return max((json.loads(p.read_text(encoding="utf-8")) for p in files), key=measure)

    def test_patch_response(self):
        if not ARGS.apply_patch:
            self.skipTest("the patch tool is not built")
        self.check("patch-response", self.richest(
            "patch-response", lambda r: sum("from_path" in op for op in r["operation_states"])))
        self.check("patch-response", self.richest("patch-response", lambda r: r["ok"] is False))
        # The keys present only on failure may not appear on success, nor be missing on failure.
        success = self.richest("patch-response", lambda r: r["ok"])
        failure = self.richest("patch-response", lambda r: not r["ok"])
        for key in ("failure_kind", "error"):
            with self.subTest(key=key):
                added = dict(success, **{key: failure[key]})
                self.assertFalse(schema_support.is_valid(SCHEMAS["patch-response"], added))
                removed = {k: v for k, v in failure.items() if k != key}
                self.assertFalse(schema_support.is_valid(SCHEMAS["patch-response"], removed))

    def test_version_record(self):
        if not ARGS.apply_patch:
            self.skipTest("the patch tool is not built")
        self.check("version-record", self.richest("version-record", lambda r: 0))

    def test_grounding_record(self):
        if not ARGS.grounding:
            self.skipTest("the grounding tool is not built")
        self.check("grounding-record", self.richest(
            "grounding-record", lambda r: bool(r["text"]) + bool(r["rectangles"]) + bool(r["contours"])))

    def test_permission_answer(self):
        self.check("permission-answer", {"screenRecording": True})


def main():
    global ARGS, SCHEMAS
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    reset = sub.add_parser("reset")
    reset.add_argument("directory")
    check = sub.add_parser("check")
    check.add_argument("--schemas", required=True)
    check.add_argument("--outputs", required=True)
    check.add_argument("--apply-patch")
    check.add_argument("--grounding", action="store_true")
    check.add_argument("--permission")
    ARGS, rest = parser.parse_known_args()
    if ARGS.command == "reset":
        shutil.rmtree(ARGS.directory, ignore_errors=True)
        os.makedirs(ARGS.directory)
        return 0
    SCHEMAS = schema_support.load_schemas(ARGS.schemas)
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The CI workflow, read with a YAML parser: a Linux job runs the test command
in Debian 12; a macOS job builds, tests, and checks the signature and the
entitlements of every program. The programs it checks, and the entitlements it
expects of each, must be those the build signs (brenvik_codesign calls in the
CMake files) with the plists of the repository, and those plists must grant
what each program is meant to carry."""

import os
import pathlib
import plistlib
import re
import unittest

import yaml

ROOT = pathlib.Path(__file__).resolve().parents[2]
WORKFLOW = ROOT / ".github" / "workflows" / "ci.yml"

# What each program is signed with; an empty set: no entitlements at all.
ENTITLEMENTS = {
    "brenvik-apply-patch": {"com.apple.security.cs.allow-jit", "com.apple.security.network.client",
                            "com.apple.security.device.audio-input"},
    "brenvik-browser-visual-grounding": set(),
    "brenvik-window-presence": set(),
    "brenvik-screen-recording-permission": {"com.apple.security.device.screen-capture"},
}

SIGN_CALL = re.compile(r"brenvik_codesign\(\s*([\w-]+)(?:\s+ENTITLEMENTS\s+\"\$\{CMAKE_CURRENT_SOURCE_DIR\}/([^\"]+)\")?\s*\)")


def load_workflow():
    with WORKFLOW.open(encoding="utf-8") as stream:
        return yaml.safe_load(stream)


def runs(job):
    return [step.get("run", "") for step in job.get("steps", [])]


def signed_by_build():
    """program path under the build tree -> entitlements path in the repository, or None."""
    signed = {}
    for top, folders, files in os.walk(ROOT):
        # Build trees and hidden folders hold no CMake sources of ours.
        folders[:] = sorted(f for f in folders if not f.startswith((".", "build")))
        if "CMakeLists.txt" not in files:
            continue
        folder = pathlib.Path(top).relative_to(ROOT)
        text = (pathlib.Path(top) / "CMakeLists.txt").read_text(encoding="utf-8")
        for target, entitlements in SIGN_CALL.findall(text):
            signed[(folder / target).as_posix()] = (folder / entitlements).as_posix() if entitlements else None
    return signed


def checked_by_workflow(job):
    """program path under the build tree -> entitlements path, or None, from the check lines."""
    checked = {}
    for run in runs(job):
        for line in run.splitlines():
            words = line.split()
            if len(words) == 3 and words[0] == "check":
                checked[words[1]] = None if words[2] == "none" else words[2]
    return checked


class WorkflowTest(unittest.TestCase):
    def setUp(self):
        self.workflow = load_workflow()
        self.jobs = self.workflow["jobs"]

    def job_where(self, predicate):
        matches = [job for job in self.jobs.values() if predicate(job)]
        self.assertEqual(len(matches), 1)
        return matches[0]

    def test_every_step_runs_a_command_or_an_action(self):
        # YAML reads the key "on" as true.
        triggers = self.workflow.get("on", self.workflow.get(True))
        self.assertIn("push", triggers)
        self.assertIn("pull_request", triggers)
        for name, job in self.jobs.items():
            self.assertIn("runs-on", job, name)
            self.assertTrue(job.get("steps"), name)
            for step in job["steps"]:
                self.assertEqual(len({"run", "uses"} & set(step)), 1, f"{name}: {step}")

    def test_linux_job_runs_the_test_command_in_debian_12(self):
        linux = self.job_where(lambda job: isinstance(job.get("container"), dict))
        self.assertEqual(linux["container"]["image"], "debian:12")
        self.assertIn("scripts/test", runs(linux))

    def test_macos_job_builds_tests_then_checks_signatures(self):
        macos = self.job_where(lambda job: str(job["runs-on"]).startswith("macos") and checked_by_workflow(job))
        commands = runs(macos)
        order = []
        for needle in ["scripts/setup", "cmake -S", "cmake --build", "ctest ", "codesign --verify --strict",
                       "codesign --display --entitlements -"]:
            at = [i for i, run in enumerate(commands) if needle in run]
            self.assertTrue(at, needle)
            order.append(at[0])
        self.assertEqual(order, sorted(order))
        self.assertIn("runtime", commands[order[-1]])

    def test_the_build_signs_and_the_workflow_checks_the_same_programs(self):
        macos = self.job_where(lambda job: str(job["runs-on"]).startswith("macos") and checked_by_workflow(job))
        signed = signed_by_build()
        self.assertEqual(checked_by_workflow(macos), signed)
        self.assertEqual({path.rsplit("/", 1)[-1] for path in signed}, set(ENTITLEMENTS))

    def test_each_program_carries_exactly_its_entitlements(self):
        for program, entitlements in signed_by_build().items():
            name = program.rsplit("/", 1)[-1]
            with self.subTest(program=name):
                if entitlements is None:
                    self.assertEqual(ENTITLEMENTS[name], set())
                    continue
                with (ROOT / entitlements).open("rb") as stream:
                    granted = plistlib.load(stream)
                self.assertEqual(set(granted), ENTITLEMENTS[name])
                self.assertTrue(all(value is True for value in granted.values()), granted)


class SignCallTest(unittest.TestCase):
    def test_reads_targets_with_and_without_entitlements(self):
        text = ('brenvik_codesign(brenvik-a)\n'
                'brenvik_codesign(brenvik-b\n    ENTITLEMENTS "${CMAKE_CURRENT_SOURCE_DIR}/entitlements.plist")\n'
                'function(brenvik_codesign target)\n')
        self.assertEqual(SIGN_CALL.findall(text), [("brenvik-a", ""), ("brenvik-b", "entitlements.plist")])


if __name__ == "__main__":
    unittest.main(verbosity=2)

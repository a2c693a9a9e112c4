#!/usr/bin/env python3
"""Times brenvik-apply-patch against `git apply` and GNU `patch` on three
large generated cases, in the same run:

  1000-files   one patch of 1,000 hunks (800 updates, 100 adds, 100 deletes)
  200k-lines   one 200,000-line file with 500 chunks
  50mb-patch   a patch of about 50 MB (four ~12 MB added files, one update)

Each engine applies each case RUNS times to a fresh copy of the tree in a
tmpfs directory (/dev/shm), the engines taking turns run by run; the script
prints median wall-clock times of the child process, the ratio of the tool
against each peer, the tool's peak resident memory (getrusage of the child)
against the size of the patch plus the files it touches, and the tool's
median time on the real disk.

  python3 bench/apply_patch/large_cases.py build/h2-bench/apply_patch/brenvik-apply-patch [--runs 5]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402


TIME = "/usr/bin/time"


def run_child(cmd, cwd, stdin_path):
    """Runs cmd in cwd; returns (seconds, exit status)."""
    with open(stdin_path, "rb") as stdin:
        start = time.perf_counter()
        status = subprocess.run(cmd, cwd=cwd, stdin=stdin, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode
        return time.perf_counter() - start, status


def peak_memory(cmd, cwd, stdin_path):
    """Peak resident memory of cmd in KiB, measured by /usr/bin/time: a
    child forked from this (large) Python process would report Python's own
    pages as its peak."""
    if not os.path.exists(TIME):
        return float("nan")
    fd, out = tempfile.mkstemp()
    os.close(fd)
    try:
        with open(stdin_path, "rb") as stdin:
            subprocess.run([TIME, "-f", "%M", "-o", out] + cmd, cwd=cwd, stdin=stdin,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            return int(f.read().strip().splitlines()[-1])
    finally:
        os.unlink(out)


def measure(engines, case, scratch, runs, check):
    """Median seconds and peak KiB per engine. engines maps a name to (cmd,
    stdin path). The engines take turns run by run, so that a change in the
    machine's load falls on all of them alike."""
    times = {name: [] for name in engines}
    work = os.path.join(scratch, "work")
    for _ in range(runs):
        for name, (cmd, stdin_path) in engines.items():
            cases.reset_tree(work, case.before)
            elapsed, status = run_child(cmd, work, stdin_path)
            if status != 0:
                raise SystemExit(f"{name} failed on {case.name} with status {status}")
            if check:
                got = cases.read_tree(work)
                want = {p: t.encode() for p, t in case.after.items()}
                if got != want:
                    raise SystemExit(f"{name} produced a different tree on {case.name}")
            times[name].append(elapsed)
    result = {}
    for name, (cmd, stdin_path) in engines.items():
        cases.reset_tree(work, case.before)
        result[name] = (statistics.median(times[name]), peak_memory(cmd, work, stdin_path))
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--tmpfs", default="/dev/shm")
    parser.add_argument("--disk", default="/var/tmp")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)

    print(f"{'case':<12} {'engine':<7} {'median_ms':>10} {'tool/peer':>10} {'peak_MiB':>9}")
    for build in (cases.thousand_files, cases.big_file, cases.fifty_megabytes):
        case = build()
        inputs = tempfile.mkdtemp(prefix="apply-patch-inputs-", dir=args.tmpfs)
        scratch = tempfile.mkdtemp(prefix="apply-patch-bench-", dir=args.tmpfs)
        disk = tempfile.mkdtemp(prefix="apply-patch-bench-", dir=args.disk)
        try:
            request = os.path.join(inputs, "request.json")
            with open(request, "w", encoding="utf-8") as f:
                json.dump({"patch": case.patch_text()}, f)
            diff = os.path.join(inputs, "unified.diff")
            with open(diff, "w", encoding="utf-8") as f:
                f.write(case.diff_text())
            empty = os.path.join(inputs, "empty")
            open(empty, "w").close()
            patch_bytes = len(case.patch_text().encode())
            touched = sum(len(t.encode()) for t in case.before.values()) + \
                sum(len(t.encode()) for p, t in case.after.items() if p not in case.before)

            measured = measure({
                "tool": ([binary], request),
                "git": (["git", "apply", "-p1", "--whitespace=nowarn", diff], empty),
                "patch": (["patch", "-p1", "-s", "-f", "--no-backup-if-mismatch", "-i", diff], empty),
            }, case, scratch, args.runs, True)
            (tool_time, tool_peak), (git_time, git_peak), (patch_time, patch_peak) = (
                measured["tool"], measured["git"], measured["patch"])
            disk_time, _ = measure({"tool": ([binary], request)}, case, disk, max(3, args.runs // 2), False)["tool"]

            print(f"{case.name:<12} {'tool':<7} {tool_time * 1000:>10.1f} {'':>10} {tool_peak / 1024:>9.1f}")
            print(f"{'':<12} {'git':<7} {git_time * 1000:>10.1f} {tool_time / git_time:>10.2f} {git_peak / 1024:>9.1f}")
            print(f"{'':<12} {'patch':<7} {patch_time * 1000:>10.1f} {tool_time / patch_time:>10.2f} "
                  f"{patch_peak / 1024:>9.1f}")
            print(f"{'':<12} {'tool on disk':<18} {disk_time * 1000:>10.1f} ms")
            budget = patch_bytes + touched
            print(f"{'':<12} tool peak {tool_peak / 1024:.1f} MiB = {tool_peak * 1024 / budget:.2f} x "
                  f"(patch {patch_bytes / 2**20:.1f} MiB + files {touched / 2**20:.1f} MiB)")
        finally:
            for d in (inputs, scratch, disk):
                shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()

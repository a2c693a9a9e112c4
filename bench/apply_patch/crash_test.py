#!/usr/bin/env python3
"""Crash test for brenvik-apply-patch: kill it at random moments and check
that no file is ever half written.

The tool applies one patch of 1,000 changes (600 updates, 100 adds, 100
deletes, 100 moves onto new paths, 100 moves onto existing files) in a tmpfs
directory and is killed with SIGKILL after a
random delay, spread over its whole run time. After each kill:

  - every file holds exactly its old bytes or its new bytes (or is absent
    where the old or new state has no file);
  - the changes form a prefix: every change before some index k is fully
    done, every change after k untouched, and change k is old, new, or (a
    move) installed at the destination with the source still present;
  - nothing else is left but the temporary file of the interrupted write
    and, during a move onto an existing file, the second name under which
    the old destination is kept; both are named
    ".{name}.brenvik-apply-patch-{12 random letters and digits}.tmp", and the
    second name holds the destination's old bytes, whole.

  python3 bench/apply_patch/crash_test.py build/h2-bench/apply_patch/brenvik-apply-patch [--trials 1000]
"""

import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402

ABSENT = None


def build(seed=7):
    """Returns (before files, patch text, changes); each change is a list of
    (path, old bytes or ABSENT, new bytes or ABSENT), a move also allows the
    state (source old, destination new)."""
    rng = random.Random(seed)
    before = {}
    patch = ["*** Begin Patch\n"]
    changes = []
    for i in range(1000):
        directory = f"d{i % 25:02d}"
        path = f"{directory}/file_{i:04d}.txt"
        lines = cases.source_lines(rng, 30, i)
        text = "".join(line + "\n" for line in lines)
        kind = i % 10
        if kind == 0:  # add
            patch.append(f"*** Add File: {path}\n" + "".join("+" + line + "\n" for line in lines))
            changes.append(("add", [(path, ABSENT, text.encode())]))
            continue
        before[path] = text
        if kind == 5:  # delete
            patch.append(f"*** Delete File: {path}\n")
            changes.append(("delete", [(path, text.encode(), ABSENT)]))
            continue
        new_lines = list(lines)
        new_lines[12] = lines[12] + "  # changed"
        new_text = "".join(line + "\n" for line in new_lines).encode()
        chunk = "@@\n" + "".join(" " + line + "\n" for line in lines[9:12]) + f"-{lines[12]}\n+{new_lines[12]}\n"
        if kind == 7:  # move
            target = f"{directory}/moved_{i:04d}.txt"
            patch.append(f"*** Update File: {path}\n*** Move to: {target}\n" + chunk)
            changes.append(("move", [(path, text.encode(), ABSENT), (target, ABSENT, new_text)]))
        elif kind == 8:  # move onto an existing file
            target = f"{directory}/existing_{i:04d}.txt"
            old_target = "".join(line + "\n" for line in cases.source_lines(rng, 20, i + 5000))
            before[target] = old_target
            patch.append(f"*** Update File: {path}\n*** Move to: {target}\n" + chunk)
            changes.append(("move", [(path, text.encode(), ABSENT), (target, old_target.encode(), new_text)]))
        else:
            patch.append(f"*** Update File: {path}\n" + chunk)
            changes.append(("update", [(path, text.encode(), new_text)]))
    patch.append("*** End Patch\n")
    return before, "".join(patch), changes


def classify(kind, entries, tree):
    """'old', 'new', 'mid' (a move between install and source removal), or
    None when the paths hold anything else."""
    old = all(tree.get(path, ABSENT) == o for path, o, _ in entries)
    new = all(tree.get(path, ABSENT) == n for path, _, n in entries)
    if old:
        return "old"
    if new:
        return "new"
    if kind == "move":
        (source, source_old, _), (target, _, target_new) = entries
        if tree.get(source, ABSENT) == source_old and tree.get(target, ABSENT) == target_new:
            return "mid"
    return None


TEMPORARY = re.compile(r"\.(.+)\.brenvik-apply-patch-[0-9a-z]{12}\.tmp$")


def check(tree, changes, known, before_bytes):
    """Returns (problem or None, number of changes done, temporary files of a
    write left, old destinations kept aside left)."""
    states = [classify(kind, entries, tree) for kind, entries in changes]
    if None in states:
        bad = states.index(None)
        return f"change {bad} ({changes[bad][0]}) holds neither its old nor its new bytes", 0, 0, 0
    k = next((i for i, s in enumerate(states) if s != "new"), len(states))
    if any(s != "old" for s in states[k + 1:]):
        return f"changes after {k} are not all untouched", 0, 0, 0
    leftovers = [p for p in tree if p not in known]
    writes = asides = 0
    for p in leftovers:
        match = TEMPORARY.fullmatch(os.path.basename(p))
        if not match:
            return f"unexpected file left over: {p}", 0, 0, 0
        # A kept-aside destination holds the old bytes of the file it is
        # named after (which, killed before the rename, may still hold them
        # too); anything else is the temporary file of a write.
        original = os.path.join(os.path.dirname(p), match.group(1))
        if before_bytes.get(original) == tree[p]:
            asides += 1
        else:
            writes += 1
    if writes > 1 or asides > 1:
        return f"{len(leftovers)} temporary files left over", 0, 0, 0
    return None, k, writes, asides


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("--trials", type=int, default=1000)
    parser.add_argument("--dir", default="/dev/shm")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    rng = random.Random(args.seed)

    before, patch, changes = build()
    known = set(before) | {path for _, entries in changes for path, _, _ in entries}
    before_bytes = {p: t.encode() for p, t in before.items()}
    scratch = tempfile.mkdtemp(prefix="apply-patch-crash-", dir=args.dir)
    try:
        request = os.path.join(scratch, "request.json")
        with open(request, "w", encoding="utf-8") as f:
            json.dump({"patch": patch}, f)
        work = os.path.join(scratch, "work")

        def reset():
            shutil.rmtree(work, ignore_errors=True)
            os.makedirs(work)
            cases.write_tree(work, before)

        def start():
            with open(request, "rb") as stdin:
                return subprocess.Popen([binary], cwd=work, stdin=stdin, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

        # The run time without interruption sets the range of kill delays.
        durations = []
        for _ in range(3):
            reset()
            began = time.perf_counter()
            proc = start()
            if proc.wait() != 0:
                raise SystemExit("the patch does not apply cleanly")
            durations.append(time.perf_counter() - began)
        full = statistics.median(durations)

        counts = {"killed before any change": 0, "killed during the commit": 0, "finished before the kill": 0}
        with_leftover = 0
        with_aside = 0
        failures = []
        for trial in range(args.trials):
            reset()
            delay = rng.uniform(0, full * 1.1)
            proc = start()
            time.sleep(delay)
            proc.kill()
            status = proc.wait()
            tree = cases.read_tree(work)
            problem, done, leftovers, asides = check(tree, changes, known, before_bytes)
            if problem:
                failures.append(f"trial {trial} (delay {delay * 1000:.1f} ms): {problem}")
                continue
            with_leftover += leftovers
            with_aside += asides
            if status == 0:
                counts["finished before the kill"] += 1
            elif done == 0 and tree == before_bytes:
                counts["killed before any change"] += 1
            else:
                counts["killed during the commit"] += 1

        print(f"uninterrupted run: {full * 1000:.1f} ms; kill delays uniform in [0, {full * 1100:.1f}] ms")
        for name, count in counts.items():
            print(f"  {name:<28} {count}")
        print(f"  temporary file left by the killed write: {with_leftover} trials")
        print(f"  old move destination left under its second name: {with_aside} trials")
        print(f"  violations: {len(failures)}")
        for line in failures[:10]:
            print("    " + line)
        print(f"trials={args.trials} ok={args.trials - len(failures)}")
        return 1 if failures else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Memory and time of brenvik-apply-patch where its cost could grow faster
than its input, each case against a twin that the tool handles the cheap way:

  many-updates   200 update hunks on one 5.3 MB file: peak resident memory
                 against the size of the request plus the file (target: at
                 most 3x)
  short-lines    an 18 MB request of very short lines (an added file of
                 3,000,000 lines "+x", an update of 750,000 "-y" "+z" pairs)
                 on a 1.5 MB file: peak against request plus file (target:
                 at most 3x)
  crlf           1,000 chunks on a 500,000-line file with CRLF line ends,
                 written with LF in the patch (found by the tolerant passes
                 only), against its LF twin (found exactly)
  typographic    400 chunks whose file lines have typographic quotes and
                 dashes where the patch has ASCII, against an ASCII twin
  typographic-hunks
                 the same on a 4.4 MB file, as 200 update hunks of one chunk
                 each

  shapes         memory of the request shapes whose per-line or per-hunk
                 cost is largest against their bytes, each about 4 MB of
                 request or file (scaled by --scale): empty context lines on a
                 file of empty lines, context lines of a space only, added
                 empty lines, one-character "-y"/"+z" pairs, one-character
                 context lines, a small patch on a file of one-character or
                 empty lines, many tiny added files, many tiny updated files,
                 many updates of one file, many chunks of one update. Each
                 prints peak against request plus files (the files before
                 and the files created; target: at most 3x)

For crlf and typographic the script prints the CPU time (user + system) of
both and the target: at most 3x the exact twin's time plus 0.2 s. Every case
is run RUNS times in a tmpfs directory and checked against the expected
result; medians are printed.

  python3 bench/apply_patch/cost_cases.py build/release/apply_patch/brenvik-apply-patch [--runs 3]
      [--only NAME|shapes] [--scale S]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile

TIME = "/usr/bin/time"


def run(binary, work, request):
    """(cpu seconds, peak KiB) of one run; fails loudly unless it applied."""
    fd, out = tempfile.mkstemp()
    os.close(fd)
    try:
        with open(request, "rb") as stdin:
            result = subprocess.run([TIME, "-f", "%U %S %M", "-o", out, binary], cwd=work, stdin=stdin,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if result.returncode != 0:
            raise SystemExit(f"the tool failed: {result.stdout[:400]!r}")
        user, system, peak = open(out).read().split()[-3:]
        return float(user) + float(system), int(peak)
    finally:
        os.unlink(out)


def measure(binary, scratch, name, files, patch, expected, runs):
    request = os.path.join(scratch, name + ".json")
    with open(request, "w", encoding="utf-8") as f:
        json.dump({"patch": patch}, f)
    work = os.path.join(scratch, name)
    cpu, peaks = [], []
    for _ in range(runs):
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        for path, text in files.items():
            with open(os.path.join(work, path), "w", encoding="utf-8", newline="") as f:
                f.write(text)
        seconds, peak = run(binary, work, request)
        for path, text in expected.items():
            with open(os.path.join(work, path), encoding="utf-8", newline="") as f:
                if f.read() != text:
                    raise SystemExit(f"{name}: {path} differs from the expected result")
        cpu.append(seconds)
        peaks.append(peak)
    request_bytes = os.path.getsize(request)
    shutil.rmtree(work, ignore_errors=True)
    os.unlink(request)
    return statistics.median(cpu), max(peaks), request_bytes


def many_updates():
    lines = [f"line {i:06d} " + "x" * 42 for i in range(100_000)]
    hunks, after = [], list(lines)
    for k in range(200):
        i = k * 500 + 7
        hunks.append(f"*** Update File: big.txt\n@@\n {lines[i - 1]}\n-{lines[i]}\n+changed {k}\n")
        after[i] = f"changed {k}"
    patch = "*** Begin Patch\n" + "".join(hunks) + "*** End Patch\n"
    return {"big.txt": "\n".join(lines) + "\n"}, patch, {"big.txt": "\n".join(after) + "\n"}


def short_lines():
    file_text = "y\n" * 750_000
    patch = ("*** Begin Patch\n*** Add File: new.txt\n" + "+x\n" * 3_000_000 +
             "*** Update File: f.txt\n@@\n" + "-y\n+z\n" * 750_000 + "*** End Patch\n")
    return {"f.txt": file_text}, patch, {"f.txt": "z\n" * 750_000, "new.txt": "x\n" * 3_000_000}


def memory_shapes(n):
    """(name, files, patch, expected) of the shapes listed above; n sets the
    size (lines or hunks per shape scale with it)."""
    def patch(body):
        return "*** Begin Patch\n" + body + "*** End Patch\n"
    m = n // 20
    numbered = "".join(f"{i}\n" for i in range(m))
    yield ("empty-context", {"f.txt": "\n" * n + "end\n"},
           patch("*** Update File: f.txt\n@@\n" + "\n" * n + "-end\n+END\n"), {"f.txt": "\n" * n + "END\n"})
    yield ("space-context", {"f.txt": "\n" * n + "end\n"},
           patch("*** Update File: f.txt\n@@\n" + " \n" * n + "-end\n+END\n"), {"f.txt": "\n" * n + "END\n"})
    yield ("added-empty", {"f.txt": "a\n"}, patch("*** Update File: f.txt\n@@\n a\n" + "+\n" * n + "+end\n"),
           {"f.txt": "a\n" + "\n" * n + "end\n"})
    yield ("one-char-pairs", {"f.txt": "y\n" * n}, patch("*** Update File: f.txt\n@@\n" + "-y\n+z\n" * n),
           {"f.txt": "z\n" * n})
    yield ("one-char-context", {"f.txt": "y\n" * n + "e\n"},
           patch("*** Update File: f.txt\n@@\n" + " y\n" * n + "-e\n+E\n"), {"f.txt": "y\n" * n + "E\n"})
    yield ("one-char-file", {"f.txt": "y\n" * (4 * n) + "e\n"}, patch("*** Update File: f.txt\n@@\n-e\n+E\n"),
           {"f.txt": "y\n" * (4 * n) + "E\n"})
    yield ("empty-line-file", {"f.txt": "\n" * (4 * n) + "e\n"}, patch("*** Update File: f.txt\n@@\n-e\n+E\n"),
           {"f.txt": "\n" * (4 * n) + "E\n"})
    yield ("tiny-adds", {}, patch("".join(f"*** Add File: f{i}\n+x\n" for i in range(m))),
           {f"f{i}": "x\n" for i in range(m)})
    yield ("tiny-updates", {f"f{i}": "a\n" for i in range(n // 50)},
           patch("".join(f"*** Update File: f{i}\n@@\n-a\n+b\n" for i in range(n // 50))),
           {f"f{i}": "b\n" for i in range(n // 50)})
    yield ("hunks-one-file", {"f.txt": numbered},
           patch("".join(f"*** Update File: f.txt\n@@\n-{i}\n+x{i}\n" for i in range(0, m, 10))),
           {"f.txt": "".join(f"x{i}\n" if i % 10 == 0 else f"{i}\n" for i in range(m))})
    yield ("chunks-one-update", {"f.txt": numbered},
           patch("*** Update File: f.txt\n" + "".join(f"@@\n-{i}\n+x{i}\n" for i in range(m))),
           {"f.txt": "".join(f"x{i}\n" for i in range(m))})


def crlf_pair():
    plain = [f"row {i} of the table" for i in range(500_000)]
    pairs = []
    for end in ("\r\n", "\n"):
        chunks, after = [], [line + end for line in plain]
        for k in range(1000):
            i = k * 500 + 250
            chunks.append(f"@@\n {plain[i - 1]}\n-{plain[i]}\n+changed {k}\n {plain[i + 1]}\n")
            # Every line keeps the file's line end.
            after[i - 1], after[i], after[i + 1] = plain[i - 1] + end, f"changed {k}" + end, plain[i + 1] + end
        patch = "*** Begin Patch\n*** Update File: f.txt\n" + "".join(chunks) + "*** End Patch\n"
        pairs.append(({"f.txt": "".join(line + end for line in plain)}, patch, {"f.txt": "".join(after)}))
    return pairs


def typographic_pair():
    def line(i, fancy):
        quote_open, quote_close, dash = ("\u201c", "\u201d", "\u2014") if fancy else ('"', '"', "-")
        return f"say {quote_open}item {i}{quote_close} {dash} value {i}"
    ascii_lines = [line(i, False) for i in range(200_000)]
    pairs = []
    for fancy in (True, False):
        file_lines = [line(i, fancy) for i in range(200_000)]
        chunks, after = [], list(file_lines)
        for k in range(400):
            i = k * 500 + 250
            chunks.append(f"@@\n {ascii_lines[i - 1]}\n-{ascii_lines[i]}\n+changed {k}\n {ascii_lines[i + 1]}\n")
            after[i - 1], after[i], after[i + 1] = ascii_lines[i - 1], f"changed {k}", ascii_lines[i + 1]
        patch = "*** Begin Patch\n*** Update File: f.txt\n" + "".join(chunks) + "*** End Patch\n"
        pairs.append(({"f.txt": "\n".join(file_lines) + "\n"}, patch, {"f.txt": "\n".join(after) + "\n"}))
    return pairs


def typographic_hunks_pair():
    """200 update hunks of one chunk each on a 4.4 MB file, found only by the
    typographic pass, against an ASCII twin."""
    def line(i, fancy):
        quote_open, quote_close, dash = ("\u201c", "\u201d", "\u2014") if fancy else ('"', '"', "-")
        return f"say {quote_open}item {i}{quote_close} {dash} value {i}"
    count = 110_000
    ascii_lines = [line(i, False) for i in range(count)]
    pairs = []
    for fancy in (True, False):
        file_lines = [line(i, fancy) for i in range(count)]
        hunks, after = [], list(file_lines)
        for k in range(200):
            i = k * 500 + 250
            hunks.append(f"*** Update File: f.txt\n@@\n {ascii_lines[i - 1]}\n-{ascii_lines[i]}\n+changed {k}\n"
                         f" {ascii_lines[i + 1]}\n")
            after[i - 1], after[i], after[i + 1] = ascii_lines[i - 1], f"changed {k}", ascii_lines[i + 1]
        patch = "*** Begin Patch\n" + "".join(hunks) + "*** End Patch\n"
        pairs.append(({"f.txt": "\n".join(file_lines) + "\n"}, patch, {"f.txt": "\n".join(after) + "\n"}))
    return pairs


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--tmpfs", default="/dev/shm")
    parser.add_argument("--scale", type=float, default=1.0, help="size of the memory shapes (1: ~4 MB each)")
    parser.add_argument("--only", help="run only the case of this name (or 'shapes')")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    scratch = tempfile.mkdtemp(prefix="apply-patch-cost-", dir=args.tmpfs)
    try:
        for name, case in (("many-updates", many_updates), ("short-lines", short_lines)):
            if args.only and args.only != name:
                continue
            files, patch, expected = case()
            cpu, peak, request_bytes = measure(binary, scratch, name, files, patch, expected, args.runs)
            budget = request_bytes + sum(len(t.encode()) for t in files.values())
            print(f"{name:<13} cpu {cpu:.2f} s  peak {peak / 1024:.1f} MiB = {peak * 1024 / budget:.2f} x "
                  f"(request {request_bytes / 2**20:.2f} MiB + file {(budget - request_bytes) / 2**20:.2f} MiB)"
                  f"  target <= 3.00 x")
        if not args.only or args.only == "shapes":
            for name, files, patch, expected in memory_shapes(int(2_000_000 * args.scale)):
                _, peak, request_bytes = measure(binary, scratch, name, files, patch, expected, 1)
                file_bytes = sum(len(t.encode()) for t in files.values()) + \
                    sum(len(t.encode()) for p, t in expected.items() if p not in files)
                ratio = peak * 1024 / (request_bytes + file_bytes)
                print(f"{name:<18} peak {peak / 1024:6.1f} MiB = {ratio:5.2f} x (request {request_bytes / 2**20:.2f} MiB"
                      f" + files {file_bytes / 2**20:.2f} MiB)  {'met' if ratio <= 3 else 'missed'}", flush=True)
        for name, (loose, exact) in (("crlf", crlf_pair()), ("typographic", typographic_pair()),
                                     ("typographic-hunks", typographic_hunks_pair())):
            if args.only and args.only != name:
                continue
            loose_cpu, _, _ = measure(binary, scratch, name, *loose, args.runs)
            exact_cpu, _, _ = measure(binary, scratch, name + "-twin", *exact, args.runs)
            target = 3 * exact_cpu + 0.2
            print(f"{name:<13} cpu {loose_cpu:.2f} s  exact twin {exact_cpu:.2f} s  "
                  f"ratio {loose_cpu / max(exact_cpu, 1e-3):.1f}  target <= {target:.2f} s "
                  f"({'met' if loose_cpu <= target else 'missed'})")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()

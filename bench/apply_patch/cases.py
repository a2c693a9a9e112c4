"""Large generated cases for brenvik-apply-patch and its peers.

A case is a tree of files before the change, the same tree after it, the
patch in the tool's patch language, and the same change as a git-style
unified diff (for `git apply -p1` and `patch -p1`). Everything is generated
from a seed, so runs are repeatable. Python standard library only.
"""

import os
import random
import shutil


class Case:
    def __init__(self, name):
        self.name = name
        self.before = {}   # path -> text
        self.after = {}    # path -> text
        self.patch = []    # pieces of the patch-language text
        self.diff = []     # pieces of the unified diff

    def patch_text(self):
        return "*** Begin Patch\n" + "".join(self.patch) + "*** End Patch\n"

    def diff_text(self):
        return "".join(self.diff)

    # -- building blocks -------------------------------------------------

    def add(self, path, lines):
        text = "".join(line + "\n" for line in lines)
        self.after[path] = text
        self.patch.append(f"*** Add File: {path}\n" + "".join("+" + line + "\n" for line in lines))
        self.diff.append(f"diff --git a/{path} b/{path}\nnew file mode 100644\n--- /dev/null\n+++ b/{path}\n"
                         f"@@ -0,0 +1,{len(lines)} @@\n" + "".join("+" + line + "\n" for line in lines))

    def delete(self, path, lines):
        self.before[path] = "".join(line + "\n" for line in lines)
        self.patch.append(f"*** Delete File: {path}\n")
        self.diff.append(f"diff --git a/{path} b/{path}\ndeleted file mode 100644\n--- a/{path}\n+++ /dev/null\n"
                         f"@@ -1,{len(lines)} +0,0 @@\n" + "".join("-" + line + "\n" for line in lines))

    def update(self, path, lines, edits, context=3):
        """edits: sorted list of (index, new_lines); each replaces lines[index]
        with new_lines, with `context` unchanged lines around it that no other
        edit touches."""
        self.before[path] = "".join(line + "\n" for line in lines)
        out = []
        chunks = []
        hunks = []
        previous = 0
        shift = 0
        for index, new in edits:
            lo = max(0, index - context)
            hi = min(len(lines), index + 1 + context)
            out.extend(lines[previous:index])
            out.extend(new)
            previous = index + 1
            before_ctx = lines[lo:index]
            after_ctx = lines[index + 1:hi]
            body = ([" " + line for line in before_ctx] + ["-" + lines[index]] + ["+" + line for line in new] +
                    [" " + line for line in after_ctx])
            chunk = "@@\n" + "".join(b + "\n" for b in body)
            if hi == len(lines):
                chunk += "*** End of File\n"
            chunks.append(chunk)
            old_count = hi - lo
            new_count = old_count - 1 + len(new)
            hunks.append(f"@@ -{lo + 1},{old_count} +{lo + 1 + shift},{new_count} @@\n" + "".join(b + "\n" for b in body))
            shift += len(new) - 1
        out.extend(lines[previous:])
        self.after[path] = "".join(line + "\n" for line in out)
        self.patch.append(f"*** Update File: {path}\n" + "".join(chunks))
        self.diff.append(f"diff --git a/{path} b/{path}\n--- a/{path}\n+++ b/{path}\n" + "".join(hunks))


def source_lines(rng, count, tag):
    """Lines that look like code and are distinct enough for context to be
    unique: every line carries its number."""
    words = ["value", "result", "config", "handler", "request", "buffer", "index", "total"]
    return [f"    {rng.choice(words)}_{tag}_{i} = compute({i}, \"{rng.choice(words)}\")" for i in range(count)]


def thousand_files(seed=1):
    """One patch of 1,000 hunks: 800 updates, 100 adds, 100 deletes in 40
    directories."""
    rng = random.Random(seed)
    case = Case("1000-files")
    for i in range(1000):
        path = f"pkg{i % 40:02d}/module_{i:04d}.py"
        lines = source_lines(rng, 40, i)
        if i % 10 == 0:
            case.add(path.replace(".py", "_new.py"), lines[:20])
        elif i % 10 == 5:
            case.delete(path, lines)
        else:
            edits = [(8, [lines[8] + "  # changed"]), (25, [lines[25], f"    extra_{i} = True"])]
            case.update(path, lines, edits)
    return case


def big_file(seed=2, count=200_000, chunks=500):
    """One 200,000-line file with 500 chunks."""
    rng = random.Random(seed)
    case = Case("200k-lines")
    lines = source_lines(rng, count, "b")
    step = count // chunks
    edits = [(k * step + step // 2, [lines[k * step + step // 2].replace("compute", "compute_fast")])
             for k in range(chunks)]
    case.update("big/source.py", lines, edits)
    return case


def fifty_megabytes(seed=3):
    """A patch of about 50 MB: four added files of about 12 MB and an update
    with 50 chunks of 400 added lines."""
    rng = random.Random(seed)
    case = Case("50mb-patch")
    for f in range(4):
        case.add(f"data/blob_{f}.txt", [f"row {f}-{i}: " + "x" * 40 + f" {rng.randrange(10**9)}" for i in range(200_000)])
    lines = source_lines(rng, 5000, "u")
    edits = [(k * 100 + 50, [lines[k * 100 + 50]] + [f"    added_{k}_{j} = {j}" + " " * 60 for j in range(400)])
             for k in range(50)]
    case.update("src/updated.py", lines, edits)
    return case


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8", newline="") as out:
            out.write(text)


def reset_tree(root, files):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    write_tree(root, files)


def read_tree(root):
    """Every regular file under root: relative path -> bytes."""
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            full = os.path.join(directory, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, root)] = f.read()
    return found

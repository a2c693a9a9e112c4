#!/usr/bin/env python3
"""Whole runs of brenvik-browser-visual-grounding against the single-threaded
Tesseract command line on the same screenshots, in the same sitting.

    python3 bench/visual_grounding/compare.py BUILD_DIR [IMAGE_DIR ...] [--rounds N] [--dense]

For every PNG in each IMAGE_DIR (default: the three evaluation sets) it
runs, alternating, the tool (`--recognition hybrid IMAGE`) and the bare
Tesseract command line, `tesseract IMAGE stdout -l eng --psm 11 tsv` with
OMP_THREAD_LIMIT=1 (one thread, as the tool runs), N rounds each (default
3). Per image it prints the best wall time and the peak resident memory of
each and their ratios; per set the median and maximum of the per-image time
ratios and the largest memory ratio. The machine's other work shifts
absolute times; the ratios, taken in one sitting, are what compare. (The
evaluation sets' adapter, which the scorer runs, starts Python before the
command line: timing it would flatter the tool by that start.)

--dense adds two generated pages of full-screen text (1920x1080 at 14 px
and 3840x2160 at 12 px, drawn with ImageMagick's `convert`) and prints the
tool's CPU time on them against the bundled sample screenshot, whole and
per character read.

Then it runs BUILD_DIR's grounding_stages for the time of each stage.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SETS = [os.path.normpath(os.path.join(ROOT, "..", "shared", "eval", name)) for name in ("grounding", "grounding-admin",
                                                                                           "grounding-docs-dev")]


def measure(cmd, env=None, cwd=None):
    """Wall seconds, exit status, peak resident kilobytes and CPU seconds of one run.

    The figures come from wait4's rusage of that one child, not the maximum
    over every child so far."""
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, cwd=cwd)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    return wall, os.waitstatus_to_exitcode(status), usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def compare_set(tool, image_dir, rounds):
    data = os.path.join(image_dir, "data") if os.path.isdir(os.path.join(image_dir, "data")) else image_dir
    images = sorted(os.path.join(data, f) for f in os.listdir(data) if f.endswith(".png"))
    if not images:
        sys.exit("no PNG images in " + data)
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    print("== %s" % image_dir)
    print("%-32s %9s %8s %9s %8s %6s %6s" % ("image", "tool ms", "tool MB", "cli ms", "cli MB", "time", "memory"))
    time_ratios, memory_ratios = [], []
    for image in images:
        best_tool = best_cli = float("inf")
        peak_tool = peak_cli = 0
        for _ in range(rounds):
            wall, status, peak, _ = measure([tool, "--recognition", "hybrid", image])
            if status != 0:
                print("%s: the tool exited with %d" % (image, status))
            best_tool, peak_tool = min(best_tool, wall), max(peak_tool, peak)
            wall, status, peak, _ = measure(["tesseract", image, "stdout", "-l", "eng", "--psm", "11", "tsv"], env)
            best_cli, peak_cli = min(best_cli, wall), max(peak_cli, peak)
        time_ratios.append(best_tool / best_cli)
        memory_ratios.append(peak_tool / peak_cli)
        print("%-32s %9.0f %8.1f %9.0f %8.1f %6.2f %6.2f" % (os.path.basename(image), best_tool * 1000, peak_tool / 1024,
                                                          best_cli * 1000, peak_cli / 1024, time_ratios[-1],
                                                          memory_ratios[-1]))
    print("time ratio median %.2f maximum %.2f; memory ratio maximum %.2f; images %d" %
          (statistics.median(time_ratios), max(time_ratios), max(memory_ratios), len(images)))
    return images


def dense_pages(tool):
    """CPU seconds of the tool on two generated pages of full-screen text and on the bundled sample."""
    words = ("grounding reads every line of text on the screen where a person would read it "
             "and reports its box and confidence for the assistant that clicks it ").split()
    with tempfile.TemporaryDirectory() as folder:
        pages = []
        for name, width, height, size in (("page-1080p-14px.png", 1920, 1080, 14), ("page-4k-12px.png", 3840, 2160, 12)):
            line_height = int(size * 1.5)
            lines = []
            for row in range(height // line_height - 1):
                text, k = "", row
                while len(text) * size * 0.55 < width - 40:
                    text += words[k % len(words)] + " "
                    k += 7
                lines.append(text.strip())
            path = os.path.join(folder, name)
            subprocess.run(["convert", "-size", "%dx%d" % (width, height), "xc:white", "-fill", "#222",
                            "-font", "DejaVu-Sans", "-pointsize", str(size), "-interline-spacing",
                            str(line_height - size), "-annotate", "+20+%d" % (size + 4), "\n".join(lines), path],
                           check=True)
            pages.append(path)
        sample = os.path.join(ROOT, "samples", "screenshot.png")
        cpu = {}
        per_character = {}
        for path in [sample] + pages:
            best = float("inf")
            for _ in range(2):
                _, status, peak, seconds = measure([tool, "--recognition", "hybrid", path])
                best = min(best, seconds)
            cpu[path] = best
            characters = characters_read(tool, path)
            per_character[path] = 1000 * best / max(1, characters)
            print("%-24s status %d  CPU %.2f s  peak %.0f MB  %d characters read, %.2f ms each" %
                  (os.path.basename(path), status, best, peak / 1024, characters, per_character[path]))
        print("1080p page / sample CPU %.1fx; 4K page / 1080p page CPU %.1fx" %
              (cpu[pages[0]] / cpu[sample], cpu[pages[1]] / cpu[pages[0]]))
        print("CPU per character read: 1080p page / sample %.2fx; 4K page / 1080p page %.2fx" %
              (per_character[pages[0]] / per_character[sample], per_character[pages[1]] / per_character[pages[0]]))


def characters_read(tool, path):
    """The characters (spaces aside) of every text line the tool reports for an image."""
    run = subprocess.run([tool, "--recognition", "hybrid", path], capture_output=True, text=True)
    try:
        record = json.loads(run.stdout)
    except ValueError:
        return 0
    return sum(len(line.get("text", "").replace(" ", "")) for line in record.get("text", []))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("image_dirs", nargs="*", default=SETS)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dense", action="store_true")
    args = parser.parse_args()

    tool = os.path.join(args.build_dir, "visual_grounding", "brenvik-browser-visual-grounding")
    stages = os.path.join(args.build_dir, "bench", "visual_grounding", "grounding_stages")
    images = []
    for image_dir in args.image_dirs:
        images += compare_set(tool, image_dir, args.rounds)
        print()
    if args.dense:
        dense_pages(tool)
        print()
    if os.path.exists(stages):
        sys.stdout.flush()
        subprocess.run([stages] + images, check=False)


if __name__ == "__main__":
    main()

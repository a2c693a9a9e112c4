#!/usr/bin/env python3
"""Whole runs of brenvik-browser-visual-grounding against the Tesseract
command line on the same screenshots, in the same sitting.

    python3 bench/visual_grounding/compare.py BUILD_DIR [IMAGE_DIR] [--rounds N]

For every PNG in IMAGE_DIR (default: the development screenshots) it runs,
alternating, the tool (`--recognition hybrid IMAGE`) and `tesseract IMAGE
stdout --psm 11` with OMP_THREAD_LIMIT=1 (one thread, as the tool runs), N
rounds each (default 3), and prints per image the best wall time and the peak
resident memory of each, then the medians and maxima. The machine's other
work shifts absolute times; compare the two columns, not runs of different
days. Then it runs BUILD_DIR's grounding_stages for the time of each stage.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time


def measure(cmd, env=None):
    """Wall seconds, exit status and peak resident kilobytes of one run.

    The peak comes from wait4's rusage of that one child, so it is the
    child's own, not the maximum over every child so far."""
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    return wall, child.returncode, usage.ru_maxrss


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("image_dir", nargs="?", default="/work/shared/eval/grounding/data")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    tool = os.path.join(args.build_dir, "visual_grounding", "brenvik-browser-visual-grounding")
    stages = os.path.join(args.build_dir, "bench", "visual_grounding", "grounding_stages")
    images = sorted(os.path.join(args.image_dir, f) for f in os.listdir(args.image_dir) if f.endswith(".png"))
    if not images:
        sys.exit("no PNG images in " + args.image_dir)
    env = dict(os.environ, OMP_THREAD_LIMIT="1")

    print("%-32s %10s %8s %10s %8s %6s" % ("image", "tool ms", "tool MB", "tess ms", "tess MB", "ratio"))
    tool_ms, tess_ms, tool_mb, tess_mb = [], [], [], []
    for image in images:
        best_tool = best_tess = float("inf")
        peak_tool = peak_tess = 0
        for _ in range(args.rounds):
            wall, status, peak = measure([tool, "--recognition", "hybrid", image])
            if status != 0:
                print("%s: the tool exited with %d" % (image, status))
            best_tool, peak_tool = min(best_tool, wall), max(peak_tool, peak)
            wall, status, peak = measure(["tesseract", image, "stdout", "--psm", "11"], env)
            best_tess, peak_tess = min(best_tess, wall), max(peak_tess, peak)
        tool_ms.append(best_tool * 1000)
        tess_ms.append(best_tess * 1000)
        tool_mb.append(peak_tool / 1024)
        tess_mb.append(peak_tess / 1024)
        print("%-32s %10.0f %8.1f %10.0f %8.1f %6.2f" % (os.path.basename(image), tool_ms[-1], tool_mb[-1],
                                                       tess_ms[-1], tess_mb[-1], tool_ms[-1] / tess_ms[-1]))
    print("%-32s %10.0f %8.1f %10.0f %8.1f %6.2f" % ("median", statistics.median(tool_ms), statistics.median(tool_mb),
                                                   statistics.median(tess_ms), statistics.median(tess_mb),
                                                   statistics.median(tool_ms) / statistics.median(tess_ms)))
    print("%-32s %10.0f %8.1f %10.0f %8.1f" % ("maximum", max(tool_ms), max(tool_mb), max(tess_ms), max(tess_mb)))

    if os.path.exists(stages):
        print()
        sys.stdout.flush()
        subprocess.run([stages] + images, check=False)


if __name__ == "__main__":
    main()

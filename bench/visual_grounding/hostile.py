#!/usr/bin/env python3
"""Whole runs of brenvik-browser-visual-grounding on hostile images: dense
text, decoder bombs, huge, thin, blank and noisy pages.

    python3 bench/visual_grounding/hostile.py BUILD_DIR [--only NAME ...]
        [--limit SECONDS] [--keep DIR]

The images are generated into a temporary directory (nothing large lives in
the repository), then the tool runs once on each, and once on the bundled
sample screenshot (samples/screenshot.png) as the reference. For every image
it prints the exit status, the CPU time (user + system) and its ratio to the
sample's, the characters of text read and the CPU milliseconds per
character (a dense page should cost no more per character than the sample),
and the peak resident memory, all taken from wait4's resource
usage of that one child. For an image the tool accepts it also prints the
memory the image may take (2.5 times its decoded RGB size plus 60 MB for the
engine, at most 600 MB), marked "over" when the peak exceeds it; all memory
figures are in MB of 2^20 bytes. A run that takes more CPU time than the
limit (default 120 s) is killed and shown as "killed"; its CPU time is then a
lower bound. The text pages need ImageMagick (scripts/setup bench).
"""
import argparse
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "..", "samples", "screenshot.png")

WORDS = ("the of and to in is was for on are with as his they be at one have this from or had by hot word but "
         "what some we can out other were all there when up use your how said an each she which do their time if "
         "will way about many then them write would like so these her long make thing see him two has look more "
         "day could go come did number sound no most people my over know water than call first who may down side "
         "been now find any new work part take get place made live where after back little only round man year "
         "came show every good me give our under name very through just form sentence great think say help low "
         "line differ turn cause much mean before move right boy old too same tell does set three want air well "
         "also play small end put home read hand port large spell add even land here must big high such follow "
         "act why ask men change went light kind off need house picture try us again animal point mother world "
         "near build self earth father head stand own page should country found answer school grow study still "
         "learn plant cover food sun four between state keep eye never last let thought city tree cross farm "
         "hard start might story saw far sea draw left late run while press close night real life few north "
         "open seem together next white children begin got walk example ease paper group always music those both "
         "mark often letter until mile river car feet care second book carry took science eat room friend began "
         "idea fish mountain stop once base hear horse cut sure watch color face wood main enough plain girl "
         "usual young ready above ever red list though feel talk bird soon body dog family direct pose leave "
         "song measure door product black short numeral class wind question happen complete ship area half rock "
         "order fire south problem piece told knew pass since top whole king space heard best hour better true "
         "during hundred five remember step early hold west ground interest reach fast verb sing listen six table "
         "travel less morning ten simple several vowel toward war lay against pattern slow center love person "
         "money serve appear road map rain rule govern pull cold notice voice unit power town fine certain fly "
         "fall lead cry dark machine note wait plan figure star box noun field rest correct able pound done "
         "beauty drive stood contain front teach week final gave green oh quick develop ocean warm free minute "
         "strong special mind behind clear tail produce fact street inch multiply nothing course stay wheel full "
         "force blue object decide surface deep moon island foot system busy test record boat common gold "
         "possible plane stead dry wonder laugh thousand ago ran check game shape equate miss brought heat snow "
         "tire bring yes distant fill east paint language among").split()


# --- PNG

def png_chunk(kind, data, length=None):
    body = kind + data
    declared = len(data) if length is None else length
    return struct.pack(">I", declared) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)


def png_header(width, height, colour_type=2):
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))


def write_png(path, width, height, row):
    """An 8-bit RGB PNG; row(y) gives the 3 * width bytes of row y."""
    squeeze = zlib.compressobj(6)
    parts = []
    for y in range(height):
        parts.append(squeeze.compress(b"\0" + row(y)))
    parts.append(squeeze.flush())
    with open(path, "wb") as out:
        out.write(png_header(width, height))
        data = b"".join(parts)
        for at in range(0, max(len(data), 1), 1 << 20):
            out.write(png_chunk(b"IDAT", data[at:at + (1 << 20)]))
        out.write(png_chunk(b"IEND", b""))


def chunk_bomb(path, kind):
    """A 10 KB PNG whose one ancillary chunk declares 2 GiB of data."""
    with open(path, "wb") as out:
        out.write(png_header(64, 64))
        out.write(struct.pack(">I", 0x7fffffff) + kind + b"\0" * 10000)


def blank(path, width, height):
    white = b"\xff" * (3 * width)
    write_png(path, width, height, lambda y: white)


def noise(path, width, height, seed=1):
    rng = random.Random(seed)
    write_png(path, width, height, lambda y: rng.randbytes(3 * width))


# --- Text pages, drawn by ImageMagick

def convert_program():
    for name in ("convert-im6.q16", "convert"):
        found = shutil.which(name)
        if found:
            return found
    return None


def draw_text(path, width, height, lines):
    """lines: (x, y, point size, text) on a white page. ImageMagick's usual
    policy refuses images wider than 16000 pixels, so the page is drawn in
    slices (a line crossing a seam is drawn in both) and joined here."""
    program = convert_program()
    if program is None:
        raise RuntimeError("ImageMagick's convert is needed for the text pages")
    slices = []
    for left in range(0, width, 12000):
        part = min(12000, width - left)
        command = [program, "-size", "%dx%d" % (part, height), "xc:white", "-fill", "black", "-font", "DejaVu-Sans"]
        for x, y, size, text in lines:
            command += ["-pointsize", str(size), "-annotate", "%+d%+d" % (x - left, y), text]
        command += ["-depth", "8", "rgb:-"]
        slices.append((part, subprocess.run(command, check=True, stdout=subprocess.PIPE).stdout))
    def row(y):
        return b"".join(data[3 * part * y:3 * part * (y + 1)] for part, data in slices)
    write_png(path, width, height, row)


def sentence(rng, characters):
    words = []
    while sum(len(w) + 1 for w in words) < characters:
        words.append(rng.choice(WORDS))
    return " ".join(words)


def text_page(path, width, height, size, seed=2, advance=None, one_bit=False):
    """A page filled with lines of text, as a terminal or an editor shows it,
    `advance` rows from one baseline to the next (DejaVu Sans at 12 px inks
    13 rows from ascender to descender, at 14 px 14 rows: an advance of 15
    and 16 leaves two blank rows between lines, of 13 and 14 none)."""
    rng = random.Random(seed)
    advance = advance or int(size * 1.35)
    per_line = int((width - 2 * size) / (size * 0.6))
    lines = []
    for y in range(advance, height - size // 2, advance):
        lines.append((size, y, size, sentence(rng, rng.randint(per_line // 3, per_line))))
    draw_text(path, width, height, lines)
    if one_bit:
        subprocess.run([convert_program(), path, "-threshold", "50%", "-type", "bilevel", "-define", "png:bit-depth=1",
                        path], check=True)


def sparse_page(path, width, height, count, seed=3):
    """A large page with a few short lines scattered over it."""
    rng = random.Random(seed)
    lines = []
    for _ in range(count):
        lines.append((rng.randint(20, width - 800), rng.randint(40, height - 20), 18, sentence(rng, 40)))
    draw_text(path, width, height, lines)


# --- GIF

class Bits:
    """Least-significant-bit-first packing of variable-width codes."""

    def __init__(self):
        self.out = bytearray()
        self.value = 0
        self.count = 0

    def put(self, code, width):
        self.value |= code << self.count
        self.count += width
        while self.count >= 8:
            self.out.append(self.value & 0xff)
            self.value >>= 8
            self.count -= 8

    def finish(self):
        if self.count:
            self.out.append(self.value & 0xff)
        return bytes(self.out)


def lzw_one_colour(pixels, index, minimum=2):
    """The LZW data of `pixels` pixels of one palette index, as a GIF encoder
    with a clear code at a full table writes it: every code stands for one
    pixel more than the one before, so a huge frame takes a few hundred KB."""
    clear, end = 1 << minimum, (1 << minimum) + 1
    bits = Bits()
    width, limit, running = minimum + 1, 1 << (minimum + 1), end + 1
    longest = 1  # the longest run the table holds
    bits.put(clear, width)
    left = pixels
    while left > 0:
        take = min(longest, left)
        code = index if take == 1 else end + take - 1
        bits.put(code, width)
        if running >= limit and width < 12:
            width += 1
            limit <<= 1
        left -= take
        if left <= 0:
            break
        if running >= 4095:
            bits.put(clear, width)
            width, limit, running, longest = minimum + 1, 1 << (minimum + 1), end + 1, 1
        else:
            running += 1
            longest += 1
    bits.put(end, width)
    return bits.finish()


def gif_blocks(data):
    out = bytearray()
    for at in range(0, len(data), 255):
        piece = data[at:at + 255]
        out += bytes([len(piece)]) + piece
    return bytes(out) + b"\0"


def write_gif(path, width, height, frames):
    """frames: palette indices (0-3), each a whole frame of one colour."""
    palette = bytes([255, 255, 255, 0, 0, 0, 200, 40, 40, 40, 40, 200])
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", width, height, 0x81, 0, 0) + palette)
    if len(frames) > 1:
        out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for index in frames:
        out += b"\x21\xf9\x04\x04\x0a\x00\x00\x00"  # 0.1 s per frame
        out += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0)
        out += b"\x02" + gif_blocks(lzw_one_colour(width * height, index))
    out += b"\x3b"
    with open(path, "wb") as f:
        f.write(out)


# --- JPEG

def jpeg_segment(marker, payload):
    return b"\xff" + bytes([marker]) + struct.pack(">H", len(payload) + 2) + payload


class JpegBits:
    def __init__(self):
        self.out = bytearray()
        self.value = 0
        self.count = 0

    def put(self, code, width):
        for shift in range(width - 1, -1, -1):
            self.value = (self.value << 1) | ((code >> shift) & 1)
            self.count += 1
            if self.count == 8:
                self.out.append(self.value)
                if self.value == 0xff:
                    self.out.append(0)
                self.value = self.count = 0

    def finish(self):
        if self.count:
            self.put((1 << (8 - self.count)) - 1, 8 - self.count)
        return bytes(self.out)


def progressive_jpeg(path, width, height, scans):
    """A flat grey progressive JPEG: one DC scan, then `scans` AC scans that
    each carry nothing but one end-of-band run (a few bytes each)."""
    blocks_x, blocks_y = (width + 7) // 8, (height + 7) // 8
    out = bytearray(b"\xff\xd8")
    out += jpeg_segment(0xdb, b"\x00" + b"\x01" * 64)
    out += jpeg_segment(0xc2, struct.pack(">BHHB", 8, height, width, 3) + b"\x01\x11\x00\x02\x11\x00\x03\x11\x00")
    # DC: only difference category 0 (code 0); AC: only the end-of-band runs
    # EOB0..EOB14, four bits each (code r for a run of 2^r plus r more bits).
    dc_table = b"\x01" + b"\x00" * 15 + b"\x00"
    ac_table = b"\x00" * 3 + b"\x0f" + b"\x00" * 12 + bytes(16 * r for r in range(15))
    out += jpeg_segment(0xc4, b"\x00" + dc_table + b"\x10" + ac_table)
    out += jpeg_segment(0xda, b"\x03\x01\x00\x02\x00\x03\x00\x00\x00\x00")
    dc = JpegBits()
    for _ in range(3 * blocks_x * blocks_y):
        dc.put(0, 1)  # difference category 0
    out += dc.finish()
    ac = JpegBits()
    left = blocks_x * blocks_y
    while left > 0:
        run = min(left, 32767)
        r = run.bit_length() - 1
        ac.put(r, 4)
        ac.put(run - (1 << r), r)
        left -= run
    band = ac.finish()
    for scan in range(scans):
        component = 1 + scan % 3
        out += jpeg_segment(0xda, bytes([1, component, 0x00, 1, 63, 0]))
        out += band
    out += b"\xff\xd9"
    with open(path, "wb") as f:
        f.write(out)


# --- Other formats

def header_only(path, header):
    """A file of a header alone, declaring a whole image."""
    with open(path, "wb") as f:
        f.write(header)


def uncompressed_tiff(width, height, strip_rows=16):
    """An 8-bit RGB TIFF, its directory right after the header, then its strips."""
    strips = (height + strip_rows - 1) // strip_rows
    entries = 11
    bits_at = 8 + 2 + 12 * entries + 4
    offsets_at = bits_at + 6
    counts_at = offsets_at + 4 * strips
    data_at = counts_at + 4 * strips
    row = 3 * width
    fields = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 3, bits_at), (259, 3, 1, 1), (262, 3, 1, 2),
              (273, 4, strips, offsets_at), (277, 3, 1, 3), (278, 4, 1, strip_rows), (279, 4, strips, counts_at),
              (284, 3, 1, 1), (339, 3, 1, 1)]
    out = bytearray(b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", entries))
    for tag, kind, count, value in fields:
        out += struct.pack("<HHII", tag, kind, count, value)
    out += struct.pack("<I", 0) + struct.pack("<HHH", 8, 8, 8)
    out += b"".join(struct.pack("<I", data_at + k * strip_rows * row) for k in range(strips))
    out += b"".join(struct.pack("<I", min(strip_rows, height - k * strip_rows) * row) for k in range(strips))
    line = bytes(range(256)) * (row // 256 + 1)
    out += b"".join(line[y % 256:y % 256 + row] for y in range(height))
    return bytes(out)


def cut_tiff(path, width, height, share):
    whole = uncompressed_tiff(width, height)
    with open(path, "wb") as f:
        f.write(whole[:int(len(whole) * share)])


def converted(path, width, height, options):
    """A white image in another format, through ImageMagick."""
    subprocess.run([convert_program(), "-size", f"{width}x{height}", "xc:white", *options, path], check=True)


# --- The set

def cases():
    """(name, description, maker(path)) for every hostile image."""
    items = [
        ("text-1080p-14px", "1920x1080 full of 14 px text", lambda p: text_page(p, 1920, 1080, 14)),
        ("text-4k-12px", "3840x2160 full of 12 px text", lambda p: text_page(p, 3840, 2160, 12)),
        # Dense text: lines two blank rows apart, and lines that touch.
        ("dense-1080p-gap2", "1920x1080, 14 px lines 2 rows apart", lambda p: text_page(p, 1920, 1080, 14, advance=16)),
        ("dense-1080p-touch", "1920x1080, 14 px lines touching", lambda p: text_page(p, 1920, 1080, 14, advance=14)),
        ("dense-4k-gap2", "3840x2160, 12 px lines 2 rows apart", lambda p: text_page(p, 3840, 2160, 12, advance=15)),
        ("dense-4k-touch", "3840x2160, 12 px lines touching", lambda p: text_page(p, 3840, 2160, 12, advance=13)),
        ("dense-8000x5000-1bit", "one-bit 8000x5000, 12 px lines 2 rows apart",
         lambda p: text_page(p, 8000, 5000, 12, advance=15, one_bit=True)),
    ]
    for kind in ("tEXt", "zTXt", "iTXt", "pCAL", "sCAL", "sPLT"):
        items.append(("bomb-" + kind, "10 KB PNG declaring a 2 GiB " + kind,
                      lambda p, k=kind: chunk_bomb(p, k.encode())))
    items += [
        ("gif-20000x20000", "one-colour GIF of 400 MP", lambda p: write_gif(p, 20000, 20000, [1])),
        ("gif-300-frames", "animated GIF, 300 frames of 2000x2000", lambda p: write_gif(p, 2000, 2000,
                                                                                       [i % 4 for i in range(300)])),
        ("jpeg-clean", "progressive JPEG 4000x3000, 3 AC scans", lambda p: progressive_jpeg(p, 4000, 3000, 3)),
        ("jpeg-1000-scans", "the same with 1,000 AC scans", lambda p: progressive_jpeg(p, 4000, 3000, 1000)),
        ("jpeg-10000-scans", "the same with 10,000 AC scans", lambda p: progressive_jpeg(p, 4000, 3000, 10000)),
        ("sparse-8000x5000", "40 short lines on 8000x5000", lambda p: sparse_page(p, 8000, 5000, 40)),
        ("blank-40mp", "white 8000x5000", lambda p: blank(p, 8000, 5000)),
        ("wide-25000x1500", "12 short lines on 25000x1500", lambda p: sparse_page(p, 25000, 1500, 12)),
        ("thin-10000x2", "white 10000x2", lambda p: blank(p, 10000, 2)),
        ("noise-0.25mp", "RGB noise 500x500", lambda p: noise(p, 500, 500)),
        ("noise-1mp", "RGB noise 1000x1000", lambda p: noise(p, 1000, 1000)),
        ("noise-16mp", "RGB noise 4000x4000", lambda p: noise(p, 4000, 4000)),
        ("thin-40000000x1", "white 40,000,000x1 (a side longer than 65,535)", lambda p: blank(p, 40000000, 1)),
        ("ppm-header-only", "P6 header alone, 8000x5000 declared",
         lambda p: header_only(p, b"P6\n8000 5000\n255\n")),
        ("pam-header-only", "PAM header alone, 8000x5000 declared",
         lambda p: header_only(p, b"P7\nWIDTH 8000\nHEIGHT 5000\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n")),
        ("tiff-cut-10pc", "uncompressed TIFF 3000x2000 cut to 10 %", lambda p: cut_tiff(p, 3000, 2000, 0.1)),
        ("jp2-40mp", "white JPEG 2000 8000x5000", lambda p: converted(p, 8000, 5000, ["-depth", "8"])),
        ("webp-40mp", "white lossless WebP 8000x5000",
         lambda p: converted(p, 8000, 5000, ["-define", "webp:lossless=true"])),
    ]
    return items


def extension(name):
    for prefix, suffix in (("gif", ".gif"), ("jpeg", ".jpg"), ("ppm", ".ppm"), ("pam", ".pam"), ("tiff", ".tif"),
                           ("jp2", ".jp2"), ("webp", ".webp")):
        if name.startswith(prefix):
            return suffix
    return ".png"


# --- Runs

def cpu_seconds(pid):
    """User + system time of a running process so far, from /proc."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def memory_limit(record):
    """The peak memory an accepted image may take, in MB of 2^20 bytes (the
    unit of the peak): 2.5 times its decoded RGB size plus the engine's own
    60 MB, and never over 600 MB. None when the run gave no record."""
    try:
        answer = json.loads(record)
        pixels = int(answer["width"]) * int(answer["height"])
    except (ValueError, KeyError, TypeError):
        return None
    return min(600.0, 2.5 * pixels * 3 / 2 ** 20 + 60)


def characters_read(record):
    """The number of characters of the text lines of a record (0 without)."""
    try:
        return sum(len(line["text"]) for line in json.loads(record)["text"])
    except (ValueError, KeyError, TypeError):
        return 0


def measure(tool, image, limit):
    """(status, CPU seconds, peak MB, standard error, memory limit MB or None,
    characters read) of one run; status is "killed" when it used more than `limit` CPU seconds
    (or ten times that in wall time, on a machine too busy to give it the
    CPU)."""
    with tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as out:
        child = subprocess.Popen([tool, "--recognition", "hybrid", image], stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=err)
        deadline = time.monotonic() + 10 * limit
        killed = False
        while True:
            pid, status, usage = os.wait4(child.pid, os.WNOHANG)
            if pid == child.pid:
                break
            if not killed and (cpu_seconds(child.pid) > limit or time.monotonic() > deadline):
                child.send_signal(signal.SIGKILL)
                killed = True
            time.sleep(0.05)
        child.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        message = err.read().decode("utf-8", "replace")
        out.seek(0)
        record = out.read()
        allowed = memory_limit(record) if child.returncode == 0 and not killed else None
        characters = characters_read(record) if child.returncode == 0 and not killed else 0
    shown = "killed" if killed else str(child.returncode)
    return shown, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, message, allowed, characters


def generate(directory, names):
    """Writes the named images that are missing from the directory."""
    for name, _, make in cases():
        path = os.path.join(directory, name + extension(name))
        if name in names and not os.path.exists(path):
            make(path)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--generate-into":
        generate(sys.argv[2], set(sys.argv[3:]))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--only", nargs="*", help="names of the images to run (default: all)")
    parser.add_argument("--limit", type=float, default=120, help="CPU seconds per run (default 120)")
    parser.add_argument("--keep", help="generate into this directory and keep the images")
    args = parser.parse_args()

    tool = os.path.join(args.build_dir, "visual_grounding", "brenvik-browser-visual-grounding")
    if not os.access(tool, os.X_OK):
        sys.exit("no tool at " + tool)
    directory = args.keep or tempfile.mkdtemp(prefix="grounding-hostile-")
    os.makedirs(directory, exist_ok=True)
    try:
        selected = [c for c in cases() if not args.only or c[0] in args.only]
        # The images are made by a process of their own: a child's peak
        # resident memory counts what it inherited at fork time, so the
        # process that starts the tool must stay small.
        subprocess.run([sys.executable, os.path.abspath(__file__), "--generate-into", directory] +
                       [name for name, _, _ in selected], check=True)
        images = [(name, description, os.path.join(directory, name + extension(name)))
                  for name, description, _ in selected]

        def allowance(peak, allowed):
            if allowed is None:
                return "%10s" % "-"
            return "%10.0f%s" % (allowed, " over" if peak > allowed else "")

        def per_character(cpu, characters):
            return "%8s" % "-" if characters == 0 else "%8.2f" % (1000 * cpu / characters)

        status, reference, peak, _, allowed, characters = measure(tool, SAMPLE, args.limit)
        print("%-20s %-44s %9s %7s %8s %8s %8s %8s %8s %10s" % ("image", "what", "file KB", "status", "CPU s",
                                                               "x sample", "chars", "ms/char", "peak MB", "limit MB"))
        print("%-20s %-44s %9.0f %7s %8.2f %8.2f %8d %s %8.0f %s" % (
            "sample", "samples/screenshot.png 1280x800", os.path.getsize(SAMPLE) / 1024, status, reference, 1.0,
            characters, per_character(reference, characters), peak, allowance(peak, allowed)))
        sys.stdout.flush()
        for name, description, path in images:
            status, cpu, peak, message, allowed, characters = measure(tool, path, args.limit)
            note = "" if message in ("", "could not decode image\n", "vision extraction failed\n") else \
                "  stderr: " + " | ".join(message.strip().splitlines())[:70]
            print("%-20s %-44s %9.0f %7s %8.2f %8.2f %8d %s %8.0f %s%s" % (
                name, description, os.path.getsize(path) / 1024, status, cpu, cpu / reference, characters,
                per_character(cpu, characters), peak, allowance(peak, allowed), note))
            sys.stdout.flush()
    finally:
        if not args.keep:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Loads every file of a corpus with epsx, Ghostscript, ImageMagick and
Pillow, and says for each reader how many files it loads, how many at the
right size and how many with the right picture. Prints the README's table,
then every file where epsx falls short of what another reader drew.

  bench/compare_readers.py [EPSX] [CORPUS_FILES_DIR]

Right size: the %%BoundingBox or %%HiResBoundingBox at 72 dpi (the latter
rounded either way) for a PostScript file that has one (in its header, or
its trailer when it says "(atend)"); any size for one without, and for PDF. Right picture: a picture of the right size that is not blank
(not one colour) and agrees with another reader's picture of that size
(mean grey difference at most 16 levels), or, drawn by one reader alone,
is not blank. ImageMagick's policy against PostScript is lifted for the
run through a private HOME, as on a machine where it is allowed.
"""
import concurrent.futures
import io
import os
import re
import subprocess
import sys
import tempfile

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
EPSX = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release", "bin", "epsx")
FILES = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "tests", "data", "corpus", "files")
TIMEOUT = 40
READERS = ["epsx", "Ghostscript", "ImageMagick", "Pillow"]
POLICY = """<policymap>
  <policy domain="coder" rights="read|write" pattern="{PS,PS2,PS3,EPS,EPSI,EPSF,EPT,PDF}" />
</policymap>
"""
PILLOW = """
import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load(scale=1)
im.convert("RGB").save(sys.argv[2], "PPM")
"""


def run(args, out, env=None):
    try:
        subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT, env=env,
                       check=False)
    except subprocess.TimeoutExpired:
        return None
    if not os.path.exists(out) or os.path.getsize(out) == 0:
        return None
    try:
        with Image.open(out) as im:
            im.load()
            return im.convert("L")
    except Exception:  # a reader that wrote something unreadable loaded nothing
        return None


def load_all(path, work, home):
    base = os.path.join(work, os.path.basename(path))
    env = dict(os.environ, HOME=home)
    return {
        "epsx": run([EPSX, "convert", path, base + ".epsx.ppm"], base + ".epsx.ppm"),
        "Ghostscript": run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dEPSCrop", "-r72", "-sDEVICE=ppmraw",
                            "-sOutputFile=" + base + ".gs.ppm", path], base + ".gs.ppm"),
        "ImageMagick": run(["/usr/bin/convert-im6.q16", "-density", "72", path + "[0]", base + ".im.ppm"],
                           base + ".im.ppm", env),
        "Pillow": run([sys.executable, "-c", PILLOW, path, base + ".pil.ppm"], base + ".pil.ppm"),
    }


def box_sizes(path):
    """The sizes a file's box allows: its %%BoundingBox, and its
    %%HiResBoundingBox rounded either way; None for a file without one (and
    for PDF, whose page is its own)."""
    with open(path, "rb") as f:
        data = f.read()
    if b"%PDF-" in data[:1024]:
        return None
    number = rb"[-+0-9.]+"
    four = number + rb"[ \t]+" + number + rb"[ \t]+" + number + rb"[ \t]+" + number
    sizes = set()
    for key in (rb"%%BoundingBox:", rb"%%HiResBoundingBox:"):
        boxes = re.findall(key + rb"[ \t]*(\(atend\)|" + four + rb")", data)
        if not boxes:
            continue
        box = boxes[0]
        if box == b"(atend)":
            numeric = [b for b in boxes if b != b"(atend)"]
            if not numeric:
                continue
            box = numeric[-1]
        try:
            llx, lly, urx, ury = (float(v) for v in box.split())
        except ValueError:
            continue
        if urx <= llx or ury <= lly:
            continue
        w, h = urx - llx, ury - lly
        for fw in (int(w), round(w), -int(-w)):
            for fh in (int(h), round(h), -int(-h)):
                sizes.add((fw, fh))
    return sizes or None


def blank(im):
    lo, hi = im.getextrema()
    return lo == hi


def mean_difference(a, b):
    pa, pb = a.tobytes(), b.tobytes()
    return sum(abs(x - y) for x, y in zip(pa, pb)) / max(1, len(pa))


def judge(path, pictures):
    want = box_sizes(path)
    right_size = {}
    for reader, im in pictures.items():
        if im is None:
            right_size[reader] = False
        elif want is None:
            right_size[reader] = True
        else:
            right_size[reader] = im.size in want
    right_picture = {}
    for reader, im in pictures.items():
        ok = im is not None and right_size[reader] and not blank(im)
        if ok:
            peers = [p for r, p in pictures.items() if r != reader and p is not None and p.size == im.size
                     and right_size[r] and not blank(p)]
            ok = not peers or any(mean_difference(im, p) <= 16 for p in peers)
        right_picture[reader] = ok
    return want, right_size, right_picture


def main():
    names = sorted(os.listdir(FILES))
    with tempfile.TemporaryDirectory() as work:
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, ".config", "ImageMagick"))
        with open(os.path.join(home, ".config", "ImageMagick", "policy.xml"), "w") as f:
            f.write(POLICY)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda n: (n, load_all(os.path.join(FILES, n), work, home)), names))
    totals = {r: [0, 0, 0] for r in READERS}
    shortfalls = []
    for name, pictures in results:
        want, right_size, right_picture = judge(os.path.join(FILES, name), pictures)
        for r in READERS:
            totals[r][0] += pictures[r] is not None
            totals[r][1] += right_size[r]
            totals[r][2] += right_picture[r]
        drawn_by_others = [r for r in READERS[1:] if pictures[r] is not None and not blank(pictures[r])]
        epsx = pictures["epsx"]
        if drawn_by_others and (epsx is None or not right_size["epsx"]):
            shortfalls.append((name, drawn_by_others, "not loaded" if epsx is None else
                               "size %dx%d, box %s" % (epsx.size[0], epsx.size[1], sorted(want))))
        if not right_picture["epsx"] and any(right_picture[r] for r in READERS[1:]):
            shortfalls.append((name, [r for r in READERS[1:] if right_picture[r]], "picture differs"))
    print("| Reader | Loads | Right size | Right picture |")
    print("|---|---:|---:|---:|")
    for r in READERS:
        print("| %s | %d | %d | %d |" % (r, totals[r][0], totals[r][1], totals[r][2]))
    print("\n%d files" % len(names))
    for name, others, what in shortfalls:
        print("epsx short of %s on %s: %s" % (", ".join(others), name, what))


if __name__ == "__main__":
    main()

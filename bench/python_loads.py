#!/usr/bin/python3
"""kfepsx in one Python process: LOADS loads of a small EPS file through
kfepsx.load and the kfepsx.pillow plug-in against Pillow's own EPS reader
(Image.open + load, which starts Ghostscript for each file), and kfepsx.load against the C API's
KvHostLoadRows called through ctypes on the same file (what numpy adds).
The ways take turns in each of RUNS runs; medians.

Where a load's time goes: the same load without anti-aliasing (Pillow's
reader draws without), a load of an empty page of the same size (what a
warm job costs with nothing to draw), and Ghostscript alone drawing the
file LOADS times over in one process (the drawing itself, warm, its fonts
loaded once), with and without anti-aliasing.

  PYTHONPATH=python bench/python_loads.py [FILE...]   (RUNS=5, LOADS=100)
"""
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from PIL import EpsImagePlugin, Image  # noqa: F401  (Pillow's own EPS reader)

import kfepsx
import kfepsx.pillow

CORPUS = Path(__file__).resolve().parents[1] / "tests" / "data" / "corpus" / "files"
RUNS = int(os.environ.get("RUNS", "5"))
LOADS = int(os.environ.get("LOADS", "100"))


class KvHostRows(ctypes.Structure):
    _fields_ = [("StructSize", ctypes.c_uint32), ("Width", ctypes.c_int32), ("Height", ctypes.c_int32),
                ("Channels", ctypes.c_int32), ("Stride", ctypes.c_int64), ("Pixels", ctypes.c_void_p),
                ("PixelBytes", ctypes.c_uint64)]


class KvHostOptions(ctypes.Structure):
    _fields_ = [("StructSize", ctypes.c_uint32), ("FilterName", ctypes.c_char_p), ("LoadMode", ctypes.c_int32),
                ("LoadOptionFlags", ctypes.c_uint32), ("ReadBufferSize", ctypes.c_int32),
                ("LoadFlags", ctypes.c_uint8), ("Resolution", ctypes.c_int32), ("TimeLimitSeconds", ctypes.c_int32),
                ("WantGrey", ctypes.c_int32), ("Page", ctypes.c_int32), ("Width", ctypes.c_int32),
                ("Height", ctypes.c_int32), ("MemoryLimit", ctypes.c_uint64), ("RenderWriteLimit", ctypes.c_uint64)]


def kernel():
    """The kernel the extension was linked against (already loaded)."""
    for line in open("/proc/self/maps"):
        if "libKvKrnx.so" in line:
            return ctypes.CDLL(line.split()[-1])
    raise SystemExit("the kernel is not loaded")


def main():
    files = sys.argv[1:] or [str(CORPUS / "tool_pil_RGB_rgb70x46.eps"), str(CORPUS / "repo_pillow_zero_bb.eps")]
    k = kernel()
    k.KvHostLoadRows.argtypes = [ctypes.c_char_p, ctypes.POINTER(KvHostOptions), ctypes.c_int32,
                                 ctypes.POINTER(KvHostRows), ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32]

    def c_api(path):
        options = KvHostOptions()
        k.KvHostDefaultOptions(ctypes.byref(options))
        options.LoadOptionFlags |= kfepsx._k.LOAD_FLAG_ANTIALIAS  # as kfepsx.load and epsx convert draw
        rows = KvHostRows(StructSize=ctypes.sizeof(KvHostRows))
        r = k.KvHostLoadRows(path.encode(), ctypes.byref(options), 0, ctypes.byref(rows), None, None, 0)
        assert r == 1, r
        k.KvHostFreeRows(ctypes.byref(rows))

    def pillow(path):
        with Image.open(path) as im:
            im.load()

    def plugin(path):
        # What Image.open gives after kfepsx.pillow.register(), without
        # registering it: Pillow's own reader stays the one Image.open takes.
        with kfepsx.pillow.KfEpsxImageFile(path) as im:
            im.load()

    def gs_alone(path, antialias, pages):
        # One Ghostscript drawing the file pages times, as the renderer draws it.
        quoted = path.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
        aa = ["-dTextAlphaBits=4", "-dGraphicsAlphaBits=4"] if antialias else []
        subprocess.run(["gs", "-q", "-dSAFER", f"--permit-file-read={path}", "-dBATCH", "-dNOPAUSE",
                        "-sDEVICE=ppmraw", "-r72", "-dEPSCrop", *aa, "-sOutputFile=/dev/null", "-c",
                        f"{pages} {{ ({quoted}) run }} repeat"], check=True)

    def drawing(path, antialias):
        # Per page once warm: LOADS + 1 pages less one page, over LOADS.
        t = time.perf_counter()
        gs_alone(path, antialias, 1)
        one = time.perf_counter() - t
        t = time.perf_counter()
        gs_alone(path, antialias, LOADS + 1)
        return time.perf_counter() - t - one

    empty = tempfile.NamedTemporaryFile(suffix=".eps")
    for f in files:
        a = kfepsx.load(f)
        w, h = a.shape[1], a.shape[0]
        empty.seek(0)
        empty.truncate()
        empty.write(f"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 {w} {h}\nshowpage\n".encode())
        empty.flush()
        ways = {"kfepsx.load": lambda p: kfepsx.load(p), "KvHostLoadRows (ctypes)": c_api,
                "kfepsx.pillow plug-in": plugin, "Pillow": pillow,
                "kfepsx.load antialias=False": lambda p: kfepsx.load(p, antialias=False),
                "kfepsx.load, an empty page": lambda p: kfepsx.load(empty.name),
                "gs alone, warm, drawing": None, "gs alone, warm, no AA": None}
        print(f"{Path(f).name}: {w} x {h}, {LOADS} loads, median of {RUNS} runs")
        times = {name: [] for name in ways}
        for way in ways.values():
            if way is not None:
                way(f)  # warm: the renderers started, the files in the cache
        for _ in range(RUNS):
            for name, way in ways.items():
                if way is None:
                    times[name].append(drawing(f, name.endswith("drawing")))
                    continue
                t = time.perf_counter()
                for _ in range(LOADS):
                    way(f)
                times[name].append(time.perf_counter() - t)
        base = statistics.median(times["kfepsx.load"])
        for name, ts in times.items():
            m = statistics.median(ts)
            print(f"  {name:30s} {m:8.3f} s  {1000 * m / LOADS:8.2f} ms a load  {m / base:6.2f} x kfepsx")


if __name__ == "__main__":
    main()

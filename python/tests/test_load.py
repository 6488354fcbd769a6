"""kfepsx.load gives the pixels epsx convert writes, from every kind of source."""
import io
import threading
import time

import numpy as np
import pytest

import kfepsx
from conftest import CHECKOUT, convert_batch, corpus

# Options as kfepsx takes them and as epsx convert does.
OPTION_CASES = [
    ({}, []),
    ({"dpi": 150}, ["--dpi", "150"]),
    ({"width": 200}, ["--width", "200"]),
    ({"height": 50}, ["--height", "50"]),
    ({"fit": (64, 64)}, ["--fit", "64x64"]),
    ({"grey": True}, ["--grey"]),
    ({"antialias": False}, ["--no-antialias"]),
    ({"background": "transparent"}, ["--background", "transparent"]),
    ({"background": "#336699"}, ["--background", "#336699"]),
    ({"full_page": True, "dpi": 20}, ["--full-page", "--dpi", "20"]),
    ({"skip_postscript": True}, ["--skip-postscript"]),
    # Previews are resized as asked; rendered pages are drawn at the size.
    ({"skip_postscript": True, "dpi": 144}, ["--skip-postscript", "--dpi", "144"]),
    ({"skip_postscript": True, "width": 90}, ["--skip-postscript", "--width", "90"]),
    ({"skip_postscript": True, "fit": (40, 30)}, ["--skip-postscript", "--fit", "40x30"]),
    ({"mode": 2}, ["--mode", "2"]),
    ({"mode": 3}, ["--mode", "3"]),
]

# A raster EPS, rendered PostScript, a DOS EPS with a TIFF preview, with a
# WMF preview, an EPSI, CMYK, a 1-bit image, a PDF.
SOME = corpus(
    "tool_pil_RGB_rgb70x46.eps", "repo_pillow_zero_bb.eps", "tool_im_ept_rgb70x46.eps",
    "tool_epstool_wmf_pnmtops_grey.eps", "tool_gs_ps2epsi_pnmtops_grey.epsi", "tool_im_eps2_cmyk70x46.eps",
    "tool_im_eps_bw64x48.eps", "repo_mdx_GitHub-Mark.ai",
)


def same(a, b, what):
    assert a is not None and b is not None, what
    assert a.dtype == np.uint8, what
    assert a.shape == b.shape, what
    assert np.array_equal(a, b), f"{what}: {np.count_nonzero(a != b)} samples differ"


def test_whole_corpus_as_epsx_converts_it(tmp_path, tool):
    files = corpus()
    expected, failed = convert_batch(files, tmp_path)
    loaded = 0
    for f in files:
        try:
            got = kfepsx.load(f)
        except kfepsx.Error as e:
            assert expected[f] is None, f"{f}: {e}"
            assert failed.get(f) == e.name, f
            continue
        same(got, expected[f], f)
        loaded += 1
    assert loaded > len(files) // 2


@pytest.mark.parametrize("options,flags", OPTION_CASES, ids=[" ".join(c[1]) or "defaults" for c in OPTION_CASES])
def test_options_as_epsx_takes_them(tmp_path, tool, options, flags):
    expected, failed = convert_batch(SOME, tmp_path, *flags)
    for f in SOME:
        try:
            got = kfepsx.load(f, **options)
        except kfepsx.Error as e:
            assert failed.get(f) == e.name, f"{f}: {e}"
            continue
        same(got, expected[f], f"{f} {flags}")


def test_page_of_a_multi_page_document(tmp_path, tool):
    f = str(CHECKOUT / "tests" / "data" / "page" / "pages_at_end.ps")
    expected, _ = convert_batch([f], tmp_path, "--page", "2")
    same(kfepsx.load(f, page=2), expected[f], "page 2")
    assert not np.array_equal(kfepsx.load(f, page=2), kfepsx.load(f, page=1))
    with pytest.raises(kfepsx.NoSuchPageError) as e:
        kfepsx.load(f, page=4)
    assert e.value.code == -1010 and e.value.name == "ERROR_NO_SUCH_PAGE"


@pytest.mark.parametrize("name", ["repo_pillow_zero_bb.eps", "tool_im_ept_rgb70x46.eps", "tool_pil_L_grey63x47.eps"])
def test_path_bytes_and_file_objects_agree(tmp_path, name):
    f = corpus(name)[0]
    by_path = kfepsx.load(f)
    data = open(f, "rb").read()
    same(kfepsx.load(data), by_path, "bytes")
    same(kfepsx.load(bytearray(data)), by_path, "bytearray")
    same(kfepsx.load(memoryview(data)), by_path, "memoryview")
    same(kfepsx.load(io.BytesIO(data)), by_path, "BytesIO")
    with open(f, "rb") as fh:
        same(kfepsx.load(fh), by_path, "open file")
    # A name that is not UTF-8 reaches the kernel as bytes.
    odd = tmp_path / "caf\udce9.eps"
    odd.write_bytes(data)
    same(kfepsx.load(odd), by_path, "non-UTF-8 name")


def test_threads_at_once_each_get_their_own_answer():
    files = corpus("tool_pil_RGB_rgb70x46.eps", "repo_pillow_zero_bb.eps", "tool_im_ept_rgb70x46.eps",
                   "tool_gs_ps2epsi_pnmtops_grey.epsi", "repo_mdx_GitHub-Mark.ai", "tool_im_eps2_cmyk70x46.eps")
    alone = {f: kfepsx.load(f) for f in files}
    errors = []

    def work(k):
        try:
            for r in range(3):
                f = files[(k + r) % len(files)]
                same(kfepsx.load(f), alone[f], f)
        except Exception as e:  # reported below, in the test's thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors, errors
    assert not any(t.is_alive() for t in threads)


def test_the_gil_is_released_while_a_file_loads():
    # A page drawn large takes a while; Python code on another thread must
    # run meanwhile, which it cannot while the loading thread holds the GIL.
    f = corpus("repo_pillow_zero_bb.eps")[0]
    span = {}

    def work():
        span["start"] = time.monotonic()
        kfepsx.load(f, dpi=600)
        span["end"] = time.monotonic()

    t = threading.Thread(target=work)
    ticks = []
    t.start()
    while t.is_alive():
        ticks.append(time.monotonic())
        time.sleep(0)
    t.join()
    inside = [x for x in ticks if span["start"] < x < span["end"]]
    assert span["end"] - span["start"] > 0.01
    assert len(inside) > 10, f"{len(inside)} ticks while loading"


def test_arrays_own_their_pixels():
    # The array keeps the kernel's rows alive; freed with it, never before.
    f = corpus("tool_im_ept_rgb70x46.eps")[0]
    a = kfepsx.load(f)
    view = a[5:10]
    del a
    b = kfepsx.load(f)
    same(view, b[5:10], "a view outliving its array")
    assert b.flags.c_contiguous and b.flags.writeable

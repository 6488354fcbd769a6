"""kfepsx.save writes the EPS file epsx save writes of the same picture."""
import errno
import io
import os
import signal
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import kfepsx
import kfepsx.pillow
from conftest import epsx

GRADIENT = (np.arange(20 * 30 * 4) % 251).astype(np.uint8).reshape(20, 30, 4)


# The pictures by Pillow mode: "1" is two levels (as an array, 0 and 255).
PICTURES = {"L": GRADIENT[..., 0], "1": np.where(GRADIENT[..., 0] > 127, 255, 0).astype(np.uint8),
            "RGB": GRADIENT[..., :3], "RGBA": GRADIENT}

# kfepsx.save's options and the epsx save options that write the same file.
OPTIONS = [
    ({}, []),
    ({"colour": "grey"}, ["--colour", "grey"]),
    ({"colour": "rgb"}, ["--colour", "rgb"]),
    ({"color": "cmyk"}, ["--color", "cmyk"]),
    ({"compress": "rle"}, ["--compress", "rle"]),
    ({"compress": "flate", "colour": "rgb"}, ["--compress", "flate", "--colour", "rgb"]),
    ({"dpi": 72}, ["--dpi", "72"]),
    ({"preview": "tiff"}, ["--preview", "tiff"]),
    ({"preview": "epsi", "compress": "flate"}, ["--preview", "epsi", "--compress", "flate"]),
]


def image_of(mode):
    return Image.fromarray(PICTURES[mode], "L" if mode == "1" else mode).convert(mode)


@pytest.mark.parametrize("mode", list(PICTURES))
@pytest.mark.parametrize("options,flags", OPTIONS, ids=lambda o: " ".join(o) if isinstance(o, list) else None)
def test_same_file_as_epsx_save(tmp_path, tool, mode, options, flags):
    image_of(mode).save(tmp_path / "in.png")
    epsx("save", *flags, tmp_path / "in.png", tmp_path / "tool.eps", check=True)
    want = (tmp_path / "tool.eps").read_bytes()
    for i, picture in enumerate([PICTURES[mode], image_of(mode)]):  # an array, a PIL image
        kfepsx.save(picture, tmp_path / f"ours{i}.eps", **options)
        assert (tmp_path / f"ours{i}.eps").read_bytes() == want, ["array", "PIL image"][i]
    out = io.BytesIO()
    kfepsx.save(PICTURES[mode], out, **options)
    assert out.getvalue() == want
    # The Pillow plug-in passes the options on.
    kfepsx.pillow.register()
    image_of(mode).save(tmp_path / "pillow.eps", **options)
    assert (tmp_path / "pillow.eps").read_bytes() == want


def test_pillow_resolution_as_a_pair(tmp_path):
    kfepsx.pillow.register()
    image_of("RGB").save(tmp_path / "pillow.eps", dpi=(72, 72))
    kfepsx.save(PICTURES["RGB"], tmp_path / "ours.eps", dpi=72)
    assert (tmp_path / "pillow.eps").read_bytes() == (tmp_path / "ours.eps").read_bytes()


def test_options_are_the_writers(tmp_path, tool):
    # Told apart in the file: grey, RGB and 1-bit samples; hex and ASCII85 data; the box.
    kfepsx.save(PICTURES["1"], tmp_path / "line.eps")
    kfepsx.save(PICTURES["RGB"], tmp_path / "flate.eps", compress="flate", dpi=72)
    assert b"width height 1" in (tmp_path / "line.eps").read_bytes()
    flate = (tmp_path / "flate.eps").read_bytes()
    assert b"/FlateDecode" in flate and b"%%BoundingBox: 0 0 30 20" in flate
    assert np.array_equal(kfepsx.load(tmp_path / "flate.eps", dpi=72), PICTURES["RGB"])


@pytest.mark.parametrize("options", [{"colour": "purple"}, {"compress": "zip"}, {"dpi": 0}, {"dpi": -3},
                                     {"dpi": 72.0}, {"dpi": True}, {"preview": "png"},
                                     {"colour": "rgb", "color": "grey"}, {"filter": "tiff", "compress": "rle"}],
                         ids=lambda o: repr(o))
def test_options_it_does_not_take(tmp_path, options):
    with pytest.raises(ValueError):
        kfepsx.save(PICTURES["L"], tmp_path / "x.eps", **options)
    assert os.listdir(tmp_path) == []


def test_a_name_without_utf8_form_with_a_preview(tmp_path, tool):
    # Through memory into place: the tool's file, and nothing beside it.
    folder = os.fsencode(tmp_path)
    rgb = PICTURES["RGB"]
    Image.fromarray(rgb).save(tmp_path / "in.png")
    epsx("save", "--preview", "tiff", tmp_path / "in.png", tmp_path / "tool.eps", check=True)
    kfepsx.save(rgb, folder + b"/\xff.eps", preview="tiff")
    assert open(folder + b"/\xff.eps", "rb").read() == (tmp_path / "tool.eps").read_bytes()
    assert sorted(os.listdir(folder)) == [b"in.png", b"tool.eps", b"\xff.eps"]


def test_saved_file_loads_back_as_its_luma(tmp_path):
    grey = GRADIENT[..., 0]
    kfepsx.save(grey, tmp_path / "g.eps")
    assert np.array_equal(kfepsx.load(tmp_path / "g.eps"), grey)


def test_a_failed_save_leaves_nothing(tmp_path):
    with pytest.raises(kfepsx.FileCreateError) as e:
        kfepsx.save(GRADIENT[..., 0], tmp_path / "missing" / "x.eps")
    assert e.value.errno == errno.ENOENT
    assert os.strerror(errno.ENOENT) in str(e.value)
    assert os.listdir(tmp_path) == []


# A save to a file object killed while the file object takes the bytes.
KILLED_SAVE = """
import time, numpy as np, kfepsx
class Stuck:
    def write(self, data):
        print(len(data), flush=True)
        time.sleep(60)
kfepsx.save(np.zeros((20, 30), np.uint8), Stuck())
"""


def test_a_save_killed_leaves_no_temporary(tmp_path):
    temp = tmp_path / "temp"
    temp.mkdir()
    package = os.path.dirname(os.path.dirname(kfepsx.__file__))
    env = dict(os.environ, TMPDIR=str(temp), PYTHONPATH=os.pathsep.join([package, os.environ.get("PYTHONPATH", "")]))
    child = subprocess.Popen([sys.executable, "-c", KILLED_SAVE], stdout=subprocess.PIPE, env=env, cwd=tmp_path)
    try:
        assert int(child.stdout.readline()) > 0
        os.kill(child.pid, signal.SIGKILL)
        child.wait(timeout=60)
    finally:
        child.kill()
        child.stdout.close()
    assert os.listdir(temp) == []
    assert sorted(os.listdir(tmp_path)) == ["temp"]


@pytest.mark.parametrize("picture", [np.zeros((4, 4), np.uint16), np.zeros((4, 4, 2), np.uint8),
                                     np.zeros((0, 4), np.uint8), np.zeros(4, np.uint8)],
                         ids=["16-bit", "two channels", "empty", "one row of samples"])
def test_pictures_it_does_not_take(tmp_path, picture):
    with pytest.raises(ValueError):
        kfepsx.save(picture, tmp_path / "x.eps")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("mode", ["1", "P", "LA", "CMYK"])
def test_other_pillow_modes_as_epsx_save_reads_them(tmp_path, tool, mode):
    # As a PNG (or TIFF for CMYK) that epsx save reads, and as the image itself.
    image = Image.fromarray(GRADIENT).convert(mode)  # LA keeps the alpha
    source = tmp_path / ("in.tif" if mode == "CMYK" else "in.png")
    image.save(source)
    epsx("save", source, tmp_path / "tool.eps", check=True)
    kfepsx.save(image, tmp_path / "ours.eps")
    assert (tmp_path / "ours.eps").read_bytes() == (tmp_path / "tool.eps").read_bytes()

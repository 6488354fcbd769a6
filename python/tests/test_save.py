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
from conftest import epsx

GRADIENT = (np.arange(20 * 30 * 4) % 251).astype(np.uint8).reshape(20, 30, 4)


@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA"])
@pytest.mark.parametrize("as_image", [False, True], ids=["array", "PIL image"])
def test_same_file_as_epsx_save(tmp_path, tool, mode, as_image):
    picture = {"L": GRADIENT[..., 0], "RGB": GRADIENT[..., :3], "RGBA": GRADIENT}[mode]
    Image.fromarray(picture, mode).save(tmp_path / "in.png")
    epsx("save", tmp_path / "in.png", tmp_path / "tool.eps", check=True)
    kfepsx.save(Image.fromarray(picture, mode) if as_image else picture, tmp_path / "ours.eps")
    assert (tmp_path / "ours.eps").read_bytes() == (tmp_path / "tool.eps").read_bytes()
    out = io.BytesIO()
    kfepsx.save(picture, out)
    assert out.getvalue() == (tmp_path / "tool.eps").read_bytes()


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
    assert np.array_equal(kfepsx.load(tmp_path / "ours.eps"), kfepsx.load(tmp_path / "tool.eps"))

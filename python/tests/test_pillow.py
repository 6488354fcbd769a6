"""kfepsx.pillow: Image.open reads EPS through KfEpsx, with Pillow's conventions."""
import io

import numpy as np
import pytest
from PIL import EpsImagePlugin, Image

import kfepsx
import kfepsx.pillow
from conftest import corpus

kfepsx.pillow.register()

# Plain EPS drawn, raster EPS, DOS EPS with TIFF and with WMF, EPSI, PostScript.
KINDS = corpus("repo_pillow_zero_bb.eps", "tool_pil_RGB_rgb70x46.eps", "tool_im_ept_rgb70x46.eps",
               "tool_epstool_wmf_pnmtops_grey.eps", "tool_gs_ps2epsi_pnmtops_grey.epsi", "tool_im_ps_rgb70x46.ps")


@pytest.mark.parametrize("f", KINDS, ids=lambda f: f.rsplit("/", 1)[-1])
def test_opens_through_kfepsx_with_its_size_known_before_loading(f):
    with Image.open(f) as im:
        assert isinstance(im, kfepsx.pillow.KfEpsxImageFile)
        assert im.format == "EPS"
        size = im.size
        assert im.info["BoundingBox"]
        im.load()
        assert im.size == size
        assert np.array_equal(np.asarray(im), kfepsx.load(f))


def test_file_objects_and_bytes():
    f = KINDS[0]
    with Image.open(io.BytesIO(open(f, "rb").read())) as im:
        assert isinstance(im, kfepsx.pillow.KfEpsxImageFile)
        assert np.array_equal(np.asarray(im), kfepsx.load(f))


def test_scale_and_transparency():
    f = KINDS[0]
    with Image.open(f) as im:
        w, h = im.size
        im.load(scale=2)
        assert im.size == (2 * w, 2 * h)
        assert np.array_equal(np.asarray(im), kfepsx.load(f, width=2 * w))
    with Image.open(f) as im:
        im.load(transparency=True)
        assert im.mode == "RGBA"
        assert np.array_equal(np.asarray(im), kfepsx.load(f, background="transparent"))


def test_resize_and_thumbnail_load_it():
    with Image.open(KINDS[0]) as im:
        assert im.resize((50, 40)).size == (50, 40)
    with Image.open(KINDS[0]) as im:
        im.thumbnail((100, 100))
        assert max(im.size) == 100


def test_other_formats_stay_with_pillow(tmp_path):
    Image.new("RGB", (4, 4)).save(tmp_path / "x.png")
    with Image.open(tmp_path / "x.png") as im:
        assert im.format == "PNG"


def test_what_kfepsx_does_not_open_goes_to_pillows_reader(monkeypatch):
    # A header KfEpsx does not recognise: Pillow's reader answers, as it would alone.
    with pytest.raises(OSError, match="bounding box"):
        Image.open(io.BytesIO(b"%!PS-Adobe-3.0 EPSF-3.0\nnothing of a header"))
    # A file KfEpsx is made to refuse: Pillow's reader opens and draws it.
    own = kfepsx.info
    monkeypatch.setattr(kfepsx, "info", lambda data: dict(own(data), result=kfepsx._k.ERROR_NO_FILTER,
                                                          result_name="ERROR_NO_FILTER"))
    for formats in (None, ["EPS"]):
        with Image.open(KINDS[1], formats=formats) as im:
            assert isinstance(im, EpsImagePlugin.EpsImageFile)
            assert not isinstance(im, kfepsx.pillow.KfEpsxImageFile)
            assert im.format == "EPS" and im.size == (70, 46)
            im.load()
            assert im.size == (70, 46)


def test_save_through_the_kfepsx_writer(tmp_path):
    picture = (np.arange(12 * 9 * 3) % 256).astype(np.uint8).reshape(9, 12, 3)
    Image.fromarray(picture).save(tmp_path / "a.eps")
    kfepsx.save(picture, tmp_path / "b.eps")
    assert (tmp_path / "a.eps").read_bytes() == (tmp_path / "b.eps").read_bytes()
    out = io.BytesIO()
    Image.fromarray(picture).save(out, "EPS")
    assert out.getvalue() == (tmp_path / "b.eps").read_bytes()


def test_plain_pixels_when_asked():
    f = KINDS[0]
    try:
        kfepsx.pillow.register(antialias=False)
        with Image.open(f) as im:
            assert np.array_equal(np.asarray(im), kfepsx.load(f, antialias=False))
    finally:
        kfepsx.pillow.register()
    with Image.open(f) as im:
        assert np.array_equal(np.asarray(im), kfepsx.load(f))


@pytest.mark.parametrize("line,mode", [(b"100 67 1 1 0 13 7", "1"), (b"100 100 8 4 0 1 1", "CMYK"),
                                       (b"10 10 8 1 0 1 1", "L"), (b"10 10 8 3 0 1 1", "RGB")])
def test_mode_before_loading_from_image_data(line, mode):
    data = open(KINDS[0], "rb").read().replace(b"%%EndComments", b"%%EndComments\n%ImageData: " + line, 1)
    with Image.open(io.BytesIO(data)) as im:
        assert im.mode == mode
        im.load()
        assert im.mode == "RGB"

"""Files that do not load raise the Error subclass of their result code,
with the system's reason where it has one; wrong arguments raise at once."""
import errno
import os

import numpy as np
import pytest

import kfepsx
from conftest import CHECKOUT, corpus

DATA = CHECKOUT / "tests" / "data"


def test_error_classes_by_result_code():
    assert issubclass(kfepsx.TimeLimitError, kfepsx.Error)
    assert kfepsx.error_class(-1003) is kfepsx.NoFilterError
    assert kfepsx.error_class(-10) is kfepsx.FileOpenError
    assert kfepsx.error_class(-10) is not kfepsx.error_class(-7)
    assert kfepsx.error_class(0) is kfepsx.FailureError


@pytest.mark.parametrize("source,options,cls,code,err", [
    ("/no/such/file.eps", {}, "FileOpenError", -10, errno.ENOENT),
    (str(DATA), {}, "FileOpenError", -10, errno.EISDIR),
    (corpus("derived_empty.eps")[0], {}, "NoFilterError", -1003, None),
    (b"", {}, "NoFilterError", -1003, None),
    (b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n%%EndComments\n{} loop\n", {"time_limit": 1},
     "TimeLimitError", -1004, None),
    (str(DATA / "eps" / "over_pixel_limit_20000x20000.eps"), {}, "ImageTooLargeError", -1001, None),
    (corpus("tool_pil_RGB_rgb70x46.eps")[0], {"max_pixels": 100}, "ImageTooLargeError", -1001, None),
], ids=["missing", "folder", "empty", "empty bytes", "endless loop", "over the limit", "max_pixels"])
def test_failures(source, options, cls, code, err):
    with pytest.raises(kfepsx.Error) as e:
        kfepsx.load(source, **options)
    assert type(e.value).__name__ == cls
    assert e.value.code == code
    assert e.value.name == kfepsx._k.result_name(code)[0]
    assert e.value.errno == err
    if err is not None:
        assert os.strerror(err) in str(e.value)


def test_pixel_limit_is_given_back():
    f = corpus("tool_pil_RGB_rgb70x46.eps")[0]
    with pytest.raises(kfepsx.ImageTooLargeError):
        kfepsx.load(f, max_pixels=100)
    assert kfepsx.load(f).shape == (46, 70, 3)
    assert kfepsx.load(f, max_pixels=100_000).shape == (46, 70, 3)


# Pictures whose rows are padded (70 pixels of 3 bytes or of 1): max_pixels
# counts their pixels, not the padding.
DRAWN_70x46 = b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 70 46\n%%EndComments\n" \
              b"0 0 1 setrgbcolor 10 10 50 26 rectfill showpage\n%%EOF\n"


@pytest.mark.parametrize("source, shape", [
    (corpus("tool_pil_RGB_rgb70x46.eps")[0], (46, 70, 3)),
    ("saved grey", (46, 70)),
    (DRAWN_70x46, (46, 70, 3)),
], ids=["raster RGB", "raster grey", "drawn"])
def test_max_pixels_counts_pixels(tmp_path, source, shape):
    if source == "saved grey":  # an 8-bit raster EPS as kfepsx writes one
        source = tmp_path / "grey.eps"
        kfepsx.save(np.full(shape, 100, np.uint8), source)
    pixels = shape[0] * shape[1]
    assert kfepsx.load(source, max_pixels=pixels).shape == shape
    with pytest.raises(kfepsx.ImageTooLargeError):
        kfepsx.load(source, max_pixels=pixels - 1)


@pytest.mark.parametrize("options,exc", [
    ({"dpi": 0}, ValueError), ({"dpi": 99999}, ValueError), ({"dpi": 1.5}, ValueError),
    ({"fit": (10, 10), "dpi": 72}, ValueError), ({"fit": (10, 10), "width": 5}, ValueError), ({"fit": 10}, ValueError),
    ({"page": 0}, ValueError), ({"mode": 1}, ValueError), ({"background": "#12345"}, ValueError),
    ({"background": "pink"}, ValueError), ({"time_limit": 0}, ValueError), ({"max_pixels": 0}, ValueError),
    ({"width": -1}, ValueError),
], ids=lambda v: str(v))
def test_wrong_arguments(options, exc):
    with pytest.raises(exc):
        kfepsx.load(corpus("tool_pil_RGB_rgb70x46.eps")[0], **options)


def test_wrong_sources():
    with pytest.raises(TypeError):
        kfepsx.load(42)
    with pytest.raises(TypeError):
        kfepsx.load(open(corpus("tool_pil_RGB_rgb70x46.eps")[0]))  # text mode
    with pytest.raises(kfepsx.InvalidParameterError):
        kfepsx.load(corpus("tool_pil_RGB_rgb70x46.eps")[0], filter="nosuch")


def test_errors_cross_processes_whole():
    import pickle

    with pytest.raises(kfepsx.Error) as e:
        kfepsx.load("/no/such/file.eps")
    again = pickle.loads(pickle.dumps(e.value))
    assert type(again) is kfepsx.FileOpenError
    assert (again.code, again.name, again.errno, str(again)) == (e.value.code, e.value.name, e.value.errno,
                                                                 str(e.value))

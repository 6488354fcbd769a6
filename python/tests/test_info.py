"""kfepsx.info answers as epsx info --json does."""
import pytest

import kfepsx
from conftest import CHECKOUT, corpus, info_batch

CASES = [
    ({}, []),
    ({"skip_postscript": True}, ["--skip-postscript"]),
    ({"dpi": 150, "grey": True}, ["--dpi", "150", "--grey"]),
    ({"fit": (100, 40)}, ["--fit", "100x40"]),
    ({"full_page": True}, ["--full-page"]),
]


@pytest.mark.parametrize("options,flags", CASES, ids=[" ".join(c[1]) or "defaults" for c in CASES])
def test_corpus_as_epsx_info_describes_it(tool, options, flags):
    files = corpus() + [str(CHECKOUT / "tests" / "data" / "page" / "pages_at_end.ps"), "/no/such/file.eps"]
    expected = info_batch(files, *flags)
    assert len(expected) == len(files)
    for f, want in zip(files, expected):
        got = kfepsx.info(f, **options)
        assert list(got) == list(want), f
        assert got == want, f


def test_bytes_describe_as_the_file_does():
    for f in corpus("tool_im_ept_rgb70x46.eps", "repo_pillow_zero_bb.eps", "derived_empty.eps"):
        by_path = kfepsx.info(f)
        by_bytes = kfepsx.info(open(f, "rb").read())
        assert by_bytes.pop("file") is None
        by_path.pop("file")
        assert by_bytes == by_path, f

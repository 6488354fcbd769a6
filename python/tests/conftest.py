"""Where the tests find the tool and the corpus, and the tool's answers to
hold kfepsx's against."""
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

CHECKOUT = Path(__file__).resolve().parents[2]
CORPUS = CHECKOUT / "tests" / "data" / "corpus" / "files"
# The ctest registration names the build tree's tool; by hand, the README's build.
EPSX = os.environ.get("KFEPSX_TEST_EPSX") or str(CHECKOUT / "build" / "release" / "bin" / "epsx")


def corpus(*names):
    return [str(CORPUS / n) for n in names] if names else sorted(str(p) for p in CORPUS.iterdir())


def epsx(*args, check=False):
    return subprocess.run([EPSX, *map(str, args)], capture_output=True, timeout=300, check=check)


def convert_batch(files, outdir, *options):
    """epsx convert's PNG of each file by name (None where it failed), and
    the result name it gave for each failure."""
    run = epsx("convert", "--format", "png", "--outdir", outdir, "--jobs", "4", *options, *files)
    out, failed = {}, {}
    for f in files:
        png = Path(outdir) / (Path(f).stem + ".png")
        out[f] = np.asarray(Image.open(png)) if png.exists() else None
    for line in run.stderr.decode("utf-8", "replace").splitlines():
        for f in files:
            if line.startswith(f"epsx: {f}: ERROR_") or line.startswith(f"epsx: {f}: FAILURE"):
                failed[f] = line[len(f"epsx: {f}: "):].split(" ")[0]
    return out, failed


def info_batch(files, *options):
    run = epsx("info", "--json", *options, *files)
    return [json.loads(line) for line in run.stdout.decode().splitlines()]


@pytest.fixture(scope="session")
def tool():
    if not os.access(EPSX, os.X_OK):
        pytest.fail(f"epsx is not built at {EPSX}")
    return EPSX

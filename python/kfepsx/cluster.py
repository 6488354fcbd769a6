"""Conversions spread over a Dask distributed cluster.

Each worker process imports kfepsx once and keeps its warm renderers across
the files it is given. An output is written under a private name beside its
target and moved into place whole, so a worker that dies mid-file leaves no
part of an output; Dask gives the tasks of a lost worker to another one, and
convert() clears what a lost worker left half written.

    from distributed import Client
    import kfepsx.cluster
    with Client("tcp://scheduler:8786") as client:
        results = kfepsx.cluster.convert(client, files, "/shared/out", dpi=150)
"""
import os
import uuid

import kfepsx

# What an output is written under until it is whole.
_PENDING_PREFIX = ".kfepsx-"
_PENDING_SUFFIX = ".part"
FORMATS = ("npy", "png")


def output_name(source, outdir, format="npy"):
    stem = os.path.splitext(os.path.basename(os.fsdecode(source)))[0]
    return os.path.join(outdir, f"{stem}.{format}")


def convert_file(source, outdir, format="npy", **options):
    """Loads source with kfepsx.load(**options) and writes its pixels into
    outdir as NAME.npy (numpy's format) or NAME.png; answers a dict with the
    source, output, shape, or the result name and message of a failure."""
    if format not in FORMATS:
        raise ValueError(f"format must be one of {FORMATS}")
    target = output_name(source, outdir, format)
    try:
        pixels = kfepsx.load(source, **options)
    except kfepsx.Error as e:
        return {"source": source, "output": None, "error": e.name, "message": str(e)}
    pending = os.path.join(outdir, f"{_PENDING_PREFIX}{uuid.uuid4().hex}{_PENDING_SUFFIX}")
    try:
        with open(pending, "wb") as f:
            if format == "npy":
                import numpy as np

                np.save(f, pixels, allow_pickle=False)
            else:
                from PIL import Image

                Image.fromarray(pixels).save(f, "PNG")
            f.flush()
            os.fsync(f.fileno())
        os.replace(pending, target)
    finally:
        if os.path.exists(pending):
            os.unlink(pending)
    return {"source": source, "output": target, "shape": tuple(pixels.shape), "error": None}


def convert(client, sources, outdir, format="npy", **options):
    """Maps convert_file over sources on the client's cluster and answers
    the results in the order of sources. outdir must be a folder every
    worker reaches under the same name (a shared file system)."""
    futures = client.map(convert_file, list(sources), outdir=outdir, format=format, pure=False, **options)
    try:
        return client.gather(futures)
    finally:
        clear_pending(outdir)


def clear_pending(outdir):
    """Removes outputs a lost worker left half written."""
    for name in os.listdir(outdir):
        if name.startswith(_PENDING_PREFIX) and name.endswith(_PENDING_SUFFIX):
            try:
                os.unlink(os.path.join(outdir, name))
            except FileNotFoundError:
                pass

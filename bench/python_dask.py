#!/usr/bin/python3
"""Files per second of kfepsx conversions on Dask distributed: a local
cluster of 1, 2 and 4 worker processes (one thread each, their warm
renderers kept between files) converting every corpus file to .npy. The
clusters run side by side and take turns, one pass over the corpus each in
each of RUNS runs, after a pass that warms their renderers; medians.

  PYTHONPATH=python bench/python_dask.py   (RUNS=5, WORKERS="1 2 4", DPI=72)
"""
import os
import shutil
import statistics
import tempfile
import time
from pathlib import Path

from distributed import Client, LocalCluster

import kfepsx.cluster

CORPUS = Path(__file__).resolve().parents[1] / "tests" / "data" / "corpus" / "files"
RUNS = int(os.environ.get("RUNS", "5"))
WORKERS = [int(n) for n in os.environ.get("WORKERS", "1 2 4").split()]
DPI = int(os.environ.get("DPI", "72"))


def main():
    files = sorted(str(p) for p in CORPUS.iterdir())
    out = tempfile.mkdtemp(prefix="kfepsx-bench-")
    clusters = {}
    try:
        for n in WORKERS:
            cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                                   dashboard_address=":0", memory_limit=0)
            clusters[n] = (cluster, Client(cluster))
        times = {n: [] for n in WORKERS}
        for run in range(RUNS + 1):
            for n, (_, client) in clusters.items():
                folder = os.path.join(out, f"{n}-{run}")
                os.mkdir(folder)
                t = time.perf_counter()
                results = kfepsx.cluster.convert(client, files, folder, dpi=DPI)
                elapsed = time.perf_counter() - t
                if run:  # the first pass warms the renderers
                    times[n].append(elapsed)
                shutil.rmtree(folder)
        converted = sum(r["output"] is not None for r in results)
        print(f"{len(files)} corpus files ({converted} converted, the others fail alike) at {DPI} dpi, "
              f"median of {RUNS} runs, on {os.cpu_count()} CPUs")
        for n in WORKERS:
            m = statistics.median(times[n])
            print(f"  {n} worker{'s' if n > 1 else ' '}  {m:6.2f} s  {len(files) / m:7.1f} files/s")
    finally:
        for cluster, client in clusters.values():
            client.close()
            cluster.close()
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()

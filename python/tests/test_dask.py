"""A Dask distributed run on loopback: a scheduler and two worker processes
(each under its nanny, as dask worker starts them) convert corpus files to
the pixels epsx convert gives; a worker killed during the run loses no file,
and every output is whole or absent."""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import kfepsx.cluster  # noqa: E402
from conftest import convert_batch, corpus  # noqa: E402

# Every corpus file that epsx converts, and some that fail (they must fail
# alike, whichever worker has them).
FILES = corpus()


def _descendants(pid):
    """Processes below pid, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = open(f"/proc/{entry}/stat").read()
            except OSError:
                continue
            ppid = int(stat.rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def _alive(pid):
    try:
        state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


class Cluster:
    """A scheduler and workers as processes of their own, ended with the test."""

    def __init__(self, tmp, workers):
        self.tmp, self.procs = tmp, []
        self.file = str(tmp / "scheduler.json")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.env = env
        self._start([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                     "--no-dashboard", "--scheduler-file", self.file])
        for _ in range(200):
            if os.path.exists(self.file) and os.path.getsize(self.file) > 0:
                break
            time.sleep(0.05)
        for _ in range(workers):
            self._start([sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", self.file,
                         "--host", "127.0.0.1", "--nworkers", "1", "--nthreads", "1", "--no-dashboard",
                         "--memory-limit", "0"])

    def _start(self, command):
        log = open(self.tmp / f"process{len(self.procs)}.log", "wb")
        self.procs.append(subprocess.Popen(command, env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                           start_new_session=True))
        log.close()

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


@pytest.fixture
def cluster(tmp_path):
    c = Cluster(tmp_path, 2)
    try:
        yield c
    finally:
        c.close()


def test_a_killed_worker_loses_no_file(tmp_path, cluster, tool):
    out = tmp_path / "out"
    out.mkdir()
    with distributed.Client(scheduler_file=cluster.file, timeout=60) as client:
        client.wait_for_workers(2, timeout=60)
        # Drawn at 150 dpi, so that the run lasts long enough to kill a worker in it.
        futures = client.map(kfepsx.cluster.convert_file, FILES, outdir=str(out), dpi=150, pure=False)
        pids = client.run(os.getpid)
        victim = None
        for _ in range(400):
            busy = [w for w, keys in client.processing().items() if keys and w in pids]
            done = sum(f.done() for f in futures)
            if busy and done >= 5:
                victim = busy[0]
                break
            time.sleep(0.01)
        assert victim is not None, "no worker was busy mid-run"
        in_flight = set(client.processing()[victim])
        below = _descendants(pids[victim])
        os.kill(pids[victim], signal.SIGKILL)
        results = client.gather(futures)
        kfepsx.cluster.clear_pending(str(out))
        assert in_flight  # those tasks ran again elsewhere
        assert all(f.status == "finished" for f in futures)
    # Nothing the killed worker started outlives it.
    deadline = time.monotonic() + 30
    while any(_alive(p) for p in below) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not [p for p in below if _alive(p)]
    # Every file converted once: whole, and the pixels epsx gives at 150 dpi.
    (tmp_path / "tool").mkdir()
    at150, failed = convert_batch(FILES, tmp_path / "tool", "--dpi", "150")
    assert sorted(os.listdir(out)) == sorted(Path(r["output"]).name for r in results if r["output"])
    for f, r in zip(FILES, results):
        assert r["source"] == f
        if at150[f] is None:
            assert r["output"] is None and r["error"] == failed.get(f), f
            continue
        pixels = np.load(r["output"], allow_pickle=False)
        assert pixels.shape == at150[f].shape and np.array_equal(pixels, at150[f]), f


def test_an_output_is_whole_or_absent(tmp_path, monkeypatch):
    # A write that stops part way leaves neither the output nor its pending file.
    f = corpus("tool_pil_RGB_rgb70x46.eps")[0]

    def broken_save(file, array, allow_pickle):
        file.write(b"\x93NUMPY part of a header")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(np, "save", broken_save)
    with pytest.raises(OSError):
        kfepsx.cluster.convert_file(f, str(tmp_path))
    assert os.listdir(tmp_path) == []
    monkeypatch.undo()
    # What a killed worker leaves pending goes; whole outputs stay.
    done = kfepsx.cluster.convert_file(f, str(tmp_path))
    (tmp_path / ".kfepsx-0123abcd.part").write_bytes(b"half")
    kfepsx.cluster.clear_pending(str(tmp_path))
    assert os.listdir(tmp_path) == [Path(done["output"]).name]
    assert np.array_equal(np.load(done["output"]), kfepsx.load(f))

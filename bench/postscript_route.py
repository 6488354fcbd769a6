#!/usr/bin/env python3
"""Every corpus file that epsx draws through Ghostscript, as whole processes:
`epsx convert FILE out.ppm` against Ghostscript reading FILE by path with the
same switches epsx gives it: device (`ppmraw`), resolution (72 dpi), the
anti-aliasing switches (`-dTextAlphaBits=4 -dGraphicsAlphaBits=4`, epsx's
default; none with --no-antialias), the page (the first) and the page set-up
epsx writes where it sets the page itself (`-c "<< /PageSize [..] >>
setpagedevice .. translate"` before the file, the showpage of a program that
shows none after it). Those switches are read from epsx's own call of
Ghostscript in a warm-up run (strace); only the output (a file instead of
epsx's pipe) and the input (FILE by path instead of epsx's descriptor)
differ. Without strace Ghostscript gets -dEPSCrop instead of the set-up.

The two run in turn (the order swapped each round), so that both see the
same machine; each file's ratio is epsx's median over Ghostscript's, in
wall-clock time and in CPU time (the process with every child it reaped,
which a loaded machine disturbs less). Files
that either tool fails on are counted and left out of the ratios. Outputs are
removed before every run, so both write a new file.

With --one-shot, epsx runs every file on a Ghostscript process of its own
(KV_GS_PROGRAM set to the gs on PATH, which keeps the warm renderers out).

With --before DIR (a copy of an earlier build's bin and lib folders), that
build's epsx takes its turn in every round too, and its ratios are given
beside this build's: a change measured side by side.

usage: bench/postscript_route.py [BUILD_DIR] [--runs N] [--corpus DIR] [--one-shot] [--no-antialias]
                                 [--before DIR]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def routed_through_ghostscript(epsx, path):
    """True when epsx renders the file through Ghostscript: the PostScript/PDF
    filter, or a DOS EPS file's PostScript section."""
    run = subprocess.run([epsx, "info", "--long", path], capture_output=True, text=True)
    fields = dict(line.split(":", 1) for line in run.stdout.splitlines() if ":" in line)
    filter_name = fields.get("Filter", "").strip()
    fmt = fields.get("Format", "").strip().split(" ")[0]
    return filter_name == "pdf" or (filter_name == "eps" and fmt == "300")


def timed(argv, output, env=None):
    """Wall-clock seconds, CPU seconds (the process and every child it
    reaped), and whether the output was written."""
    if os.path.exists(output):
        os.unlink(output)
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime + usage.ru_stime, child.returncode == 0 and os.path.exists(output)


def ghostscript_call(epsx_cmd, path, output, env):
    """Ghostscript's argument list as epsx calls it for this file, with the
    output and the input replaced by OUTPUT and PATH; None without strace or
    when epsx did not call it."""
    if shutil.which("strace") is None:
        return None
    with tempfile.NamedTemporaryFile(prefix="ps-route-trace-", mode="r") as trace:
        subprocess.run(["strace", "-f", "-qq", "-s", "65536", "-e", "trace=execve", "-o", trace.name] + epsx_cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        for line in trace:
            found = re.search(r'execve\("([^"]*/gs)", \[(.*)\], 0x', line)
            if found is None:
                continue
            argv = [bytes(a, "utf-8").decode("unicode_escape") for a in re.findall(r'"((?:[^"\\]|\\.)*)"', found.group(2))]
            argv[0] = "gs"
            argv = ["-sOutputFile=" + output if a == "-sOutputFile=-" else a for a in argv]
            return [path if a.startswith("/proc/self/fd/") else a for a in argv]
    return None


def samples(path):
    """The pixel bytes of a binary PPM, comments and header skipped."""
    data = open(path, "rb").read()
    fields, i = [], 2
    while len(fields) < 3:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b"#":
            while data[i:i + 1] not in (b"\n", b""):
                i += 1
            continue
        start = i
        while data[i:i + 1].isdigit():
            i += 1
        fields.append(int(data[start:i]))
    return fields[0], fields[1], data[i + 1:]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--corpus", default=os.path.join(ROOT, "tests", "data", "corpus", "files"))
    parser.add_argument("--one-shot", action="store_true")
    parser.add_argument("--no-antialias", action="store_true")
    parser.add_argument("--before")
    args = parser.parse_args()
    env = dict(os.environ)
    if args.one_shot:
        env["KV_GS_PROGRAM"] = shutil.which("gs")
    epsx = os.path.join(args.build, "bin", "epsx")
    work = tempfile.mkdtemp(prefix="ps-route-bench-")
    ours, theirs = os.path.join(work, "epsx.ppm"), os.path.join(work, "gs.ppm")

    files = [f for f in sorted(os.listdir(args.corpus))
             if routed_through_ghostscript(epsx, os.path.join(args.corpus, f))]
    print(f"# {len(files)} corpus files drawn through Ghostscript, {args.runs} runs each, "
          f"{'one-shot renderers' if args.one_shot else 'renderers as shipped'}, "
          f"{'no anti-aliasing' if args.no_antialias else 'anti-aliased'}, "
          f"{os.cpu_count()} CPUs, load average at start {os.getloadavg()[0]:.1f}")
    print(f"{'file':60s} {'bytes':>9s} {'gs ms':>8s} {'epsx ms':>8s} {'ratio':>6s} "
          f"{'gs cpu':>8s} {'epsx cpu':>8s} {'ratio':>6s} pixels")
    ratios, cpu_ratios, failed = [], [], []
    before_ratios, before_cpu_ratios = [], []
    before_env = None
    if args.before:
        before_env = dict(env)
        before_env["LD_LIBRARY_PATH"] = os.path.join(args.before, "lib")
    for name in files:
        path = os.path.join(args.corpus, name)
        ours_cmd = [epsx, "convert"] + (["--no-antialias"] if args.no_antialias else []) + [path, ours]
        gs_cmd = ghostscript_call(ours_cmd, path, theirs, env)
        if gs_cmd is None:
            alpha = [] if args.no_antialias else ["-dTextAlphaBits=4", "-dGraphicsAlphaBits=4"]
            gs_cmd = ["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dEPSCrop", "-sDEVICE=ppmraw", "-r72",
                      "-dFirstPage=1", "-dLastPage=1"] + alpha + ["-sOutputFile=" + theirs, path]
        ok = timed(ours_cmd, ours, env)[2] and timed(gs_cmd, theirs)[2]  # one warm-up each
        if not ok:
            failed.append(name)
            continue
        same = samples(ours) == samples(theirs)
        t_ours, t_gs, t_before = [], [], []
        before_cmd = [os.path.join(args.before, "bin", "epsx")] + ours_cmd[1:] if args.before else None
        if before_cmd:
            timed(before_cmd, ours, before_env)  # its warm-up
        for r in range(args.runs):
            pair = [(ours_cmd, ours, t_ours, env), (gs_cmd, theirs, t_gs, None)]
            if before_cmd:
                pair.append((before_cmd, ours, t_before, before_env))
                pair = pair[r % 3:] + pair[:r % 3]
            for cmd, out, into, e in (pair if r % 2 == 0 else pair[::-1]):
                into.append(timed(cmd, out, e)[:2])
        if before_cmd:
            m_before = statistics.median(t[0] for t in t_before)
            c_before = statistics.median(t[1] for t in t_before)
        m_ours, m_gs = (statistics.median(t[0] for t in t_ours), statistics.median(t[0] for t in t_gs))
        c_ours, c_gs = (statistics.median(t[1] for t in t_ours), statistics.median(t[1] for t in t_gs))
        ratio, cpu_ratio = m_ours / m_gs, c_ours / c_gs
        ratios.append((ratio, name))
        cpu_ratios.append((cpu_ratio, name))
        if before_cmd:
            before_ratios.append((m_before / m_gs, name))
            before_cpu_ratios.append((c_before / c_gs, name))
        print(f"{name:60s} {os.path.getsize(path):9d} {m_gs * 1000:8.1f} {m_ours * 1000:8.1f} {ratio:6.2f} "
              f"{c_gs * 1000:8.1f} {c_ours * 1000:8.1f} {cpu_ratio:6.2f} {'same' if same else 'differ'}")
        sys.stdout.flush()
    for f in (ours, theirs):
        if os.path.exists(f):
            os.unlink(f)
    os.rmdir(work)
    if failed:
        print(f"# left out, a tool failed: {len(failed)}: {' '.join(failed)}")
    for what, found in (("wall-clock", ratios), ("CPU", cpu_ratios), ("before: wall-clock", before_ratios),
                        ("before: CPU", before_cpu_ratios)):
        if not found:
            continue
        values = sorted(r for r, _ in found)
        worst = max(found)
        print(f"# {what} ratio epsx/gs over {len(values)} files: median {statistics.median(values):.3f}, "
              f"max {worst[0]:.3f} ({worst[1]}), above 1.3: {sum(v > 1.3 for v in values)}")
    print(f"# load average at end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

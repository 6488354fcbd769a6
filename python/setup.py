"""Builds kfepsx._kfepsx against a KvKrnx kernel.

The kernel is the checkout's build tree (build/release, as the README builds
it; KFEPSX_BUILD_DIR names another build tree) or, failing that, an
installed kernel that pkg-config knows as kvkrnx. The extension records the
kernel's folder as its run path, and the kernel finds its filters and helper
programs next to itself: nothing is needed at run time.
"""
import hashlib
import os
import subprocess
from pathlib import Path

import numpy
from setuptools import Extension, setup

here = Path(__file__).resolve().parent
checkout = here.parent
tool = checkout / "tools" / "epsx"
# The tool's previews are written by the EPS filter's preview writer.
previews = checkout / "src" / "fileformats" / "eps"


def pkg_config(*args):
    try:
        out = subprocess.run(["pkg-config", *args], check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return out.split()


def kernel():
    """(include folder, library folder) of the kernel to build against."""
    build = os.environ.get("KFEPSX_BUILD_DIR")
    build = Path(build) if build else checkout / "build" / "release"
    if (build / "lib" / "libKvKrnx.so").exists():
        return str(checkout / "include"), str((build / "lib").resolve())
    libdir = pkg_config("--variable=libdir", "kvkrnx")
    includedir = pkg_config("--variable=includedir", "kvkrnx")
    if libdir and includedir:
        return includedir[0], libdir[0]
    raise SystemExit(
        "kfepsx: no KvKrnx kernel found: build the checkout first "
        "(cmake --preset release && cmake --build --preset release) or install it "
        "(cmake --install), so that pkg-config finds kvkrnx"
    )


include_dir, lib_dir = kernel()
cairo = [f[2:] for f in (pkg_config("--cflags-only-I", "cairo") or []) if f.startswith("-I")]
tiff = [f[2:] for f in (pkg_config("--cflags-only-I", "libtiff-4") or []) if f.startswith("-I")]

extension = Extension(
    "kfepsx._kfepsx",
    sources=[
        "src/_kfepsx.cpp",
        # The tool's rows of a bitmap and its resize: the same pixels as epsx convert.
        os.path.relpath(tool / "pictures.cpp", here),
        os.path.relpath(tool / "resample.cpp", here),
        # Its EPS saves, previews and all-or-nothing outputs: the same file as epsx save.
        *(os.path.relpath(tool / f, here) for f in ("eps_save.cpp", "preview_wrap.cpp", "files.cpp", "interrupt.cpp")),
        os.path.relpath(tool / "formats" / "tiff_preview.cpp", here),
        *(os.path.relpath(previews / f, here) for f in ("dos_eps_header.cpp", "epsi_header.cpp", "preview_writer.cpp")),
    ],
    include_dirs=[include_dir, str(tool), str(previews), numpy.get_include(), *cairo, *tiff],
    library_dirs=[lib_dir],
    libraries=["KvKrnx", "tiff", "dl"],
    runtime_library_dirs=[lib_dir],
    extra_compile_args=["-std=c++20", "-Wall", "-Wextra", "-fvisibility=hidden"],
    language="c++",
)

# A build folder for each kernel, so that a build against one kernel is never
# taken for up to date against another.
build_base = "build/" + hashlib.sha256(lib_dir.encode()).hexdigest()[:12]

setup(packages=["kfepsx"], ext_modules=[extension], options={"build": {"build_base": build_base}})

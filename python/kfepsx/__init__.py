"""EPS, PostScript, PDF, TIFF and WMF files as numpy arrays, through the
KvKrnx kernel and its filters: the pixels ``epsx convert`` writes.

Threads: load, info and save release the GIL while the kernel works and may
be called from several threads at once, each with a source and (for save) an
output of its own. Loads in one process share the kernel's warm renderers.
The pixel limit (max_pixels) is one for the whole process: calls asking for
different limits wait for each other, calls asking for the same run together.
"""
import os
import threading

from . import _kfepsx as _k
from ._info import header_facts

__all__ = ["load", "info", "save", "Error", "error_class", "filters"]

SUCCESS = _k.SUCCESS
DEFAULT_DPI = _k.DEFAULT_DPI
DEFAULT_TIME_LIMIT = _k.DEFAULT_TIME_LIMIT
DEFAULT_PIXEL_LIMIT = _k.DEFAULT_PIXEL_LIMIT
DEFAULT_SAVE_DPI = _k.DEFAULT_SAVE_DPI


class Error(Exception):
    """A file that could not be read, loaded or written.

    code is the kernel's result code (negative, or 0 when no filter took the
    file), name its name (ERROR_TIME_LIMIT, ...), errno the system's error
    number where the system said why (a missing or unreadable file), else
    None. The message carries the kernel's text and the system's reason.
    """

    def __init__(self, code, name, message, errno=None, filename=None):
        super().__init__(message)
        self.code = code
        self.name = name
        self.errno = errno
        self.filename = filename

    def __reduce__(self):
        # Whole across processes (a Dask worker's failure reaches the client).
        return type(self), (self.code, self.name, str(self), self.errno, self.filename)


_classes = {}


def _class_name(result_name):
    words = result_name.lower().split("_")
    if words[0] == "error":
        words = words[1:]
    return "".join(w.capitalize() for w in words) + "Error"


def error_class(code):
    """The subclass of Error raised for a result code (one per code)."""
    cls = _classes.get(code)
    if cls is None:
        name, text = _k.result_name(code)
        cls = type(_class_name(name) if name != "UNKNOWN_RESULT" else f"Result{-code}Error", (Error,),
                   {"__doc__": text, "__module__": __name__})
        _classes[code] = cls
    return cls


# Every code the kernel names, as kfepsx.NoSuchPageError and the like.
for _code in range(-2000, 1):
    if _k.result_name(_code)[0] != "UNKNOWN_RESULT":
        globals()[error_class(_code).__name__] = error_class(_code)
        __all__.append(error_class(_code).__name__)
del _code


def _raise(code, detail, path=None):
    name, text = _k.result_name(code)
    message = f"{name} ({code}): {text}"
    errno = None
    if path is not None and code in _INPUT_CODES:
        # The kernel answers a code only: the system is asked again why.
        try:
            with open(path, "rb") as f:
                f.read(1)
        except OSError as e:
            errno = e.errno
            detail = detail or e.strerror
    if detail:
        message += f" ({detail})"
    if path is not None:
        message = f"{os.fsdecode(path)}: {message}"
    raise error_class(code)(code, name, message, errno, path)


_INPUT_CODES = {_k.ERROR_FILE_OPEN, _k.ERROR_FILE_READ, _k.ERROR_NO_FILTER}


class _PixelLimit:
    """The process's pixel limit, held by the calls that share one value."""

    def __init__(self):
        self._lock = threading.Condition()
        self._value = 0  # 0: the kernel's default
        self._users = 0

    def __call__(self, value):
        return _Held(self, value)


class _Held:
    def __init__(self, limit, value):
        self.limit, self.value = limit, value

    def __enter__(self):
        lim = self.limit
        with lim._lock:
            while lim._users and lim._value != self.value:
                lim._lock.wait()
            if lim._value != self.value:
                _k.set_pixel_limit(self.value)
                lim._value = self.value
            lim._users += 1

    def __exit__(self, *exc):
        lim = self.limit
        with lim._lock:
            lim._users -= 1
            if not lim._users:
                lim._lock.notify_all()


_pixel_limit = _PixelLimit()


def _source(source):
    """(path bytes or None, data or None, path for messages) of a source."""
    if isinstance(source, (str, os.PathLike)):
        path = os.fsencode(source)
        try:
            path.decode("utf-8")
            ok = b"\0" not in path and path
        except UnicodeDecodeError:
            ok = False
        if ok:
            return path, None, path
        # A name the kernel cannot take as UTF-8: its bytes, from memory.
        with open(source, "rb") as f:
            return None, f.read(), path
    if isinstance(source, (bytes, bytearray, memoryview)):
        return None, source, None
    if hasattr(source, "read"):
        data = source.read()
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("a file object source must be opened in binary mode")
        return None, data, getattr(source, "name", None) if isinstance(getattr(source, "name", None), str) else None
    raise TypeError(f"source must be a path, bytes or a binary file object, not {type(source).__name__}")


def _background(word):
    w = word.lower() if isinstance(word, str) else word
    if w == "white":
        return (255, 255, 255)
    if w == "transparent":
        return None
    if isinstance(w, str) and len(w) == 7 and w[0] == "#":
        try:
            return tuple(int(w[i:i + 2], 16) for i in (1, 3, 5))
        except ValueError:
            pass
    if isinstance(w, tuple) and len(w) == 3 and all(isinstance(c, int) and 0 <= c <= 255 for c in w):
        return w
    raise ValueError("background must be 'white', 'transparent', '#RRGGBB' or (r, g, b)")


def _int(name, value, low, high):
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError(f"{name} must be an integer from {low} to {high}")
    return value


_MAX_SIDE = 1 << 20  # as epsx takes --width, --height and --fit


def _options(dpi, width, height, fit, page, grey, skip_postscript, full_page):
    flags = 0
    if skip_postscript:
        flags |= _k.LOAD_FLAG_SKIP_POSTSCRIPT
    if full_page:
        flags |= _k.LOAD_FLAG_FULL_PAGE
    resolution = 0
    if dpi is not None:
        if fit is not None:
            raise ValueError("fit cannot be given with dpi")
        resolution = _int("dpi", dpi, 1, _k.MAX_DPI)
        flags |= _k.LOAD_FLAG_AT_RESOLUTION
    w = _int("width", width, 1, _MAX_SIDE) if width is not None else 0
    h = _int("height", height, 1, _MAX_SIDE) if height is not None else 0
    if fit is not None:
        if w or h:
            raise ValueError("fit cannot be given with width or height")
        if not (isinstance(fit, (tuple, list)) and len(fit) == 2):
            raise ValueError("fit must be (width, height)")
        w, h = (_int("fit", v, 1, _MAX_SIDE) for v in fit)
        flags |= _k.LOAD_FLAG_FIT
    return flags, resolution, w, h, _int("page", page, 1, _k.MAX_PAGES), 1 if grey else 0


def load(source, *, dpi=None, width=None, height=None, fit=None, page=1, mode=0, background="white",
         antialias=True, grey=False, skip_postscript=False, full_page=False, time_limit=DEFAULT_TIME_LIMIT,
         max_pixels=None, filter=None):
    """Loads source (a path, bytes or a binary file object) into a uint8
    numpy array: H x W (grey), H x W x 3 (RGB) or H x W x 4 (RGBA, with
    background='transparent'): the pixels epsx convert writes with the same
    options (--dpi, --width, --height, --fit W x H, --page, --mode,
    --background, --no-antialias, --grey, --skip-postscript, --full-page,
    --time-limit, --max-pixels, --filter).

    Raises an Error subclass for a file that does not load (ERROR_NO_FILTER,
    ERROR_TIME_LIMIT, ...), ValueError or TypeError for wrong arguments.
    Thread-safe; the GIL is released while the file loads.
    """
    flags, resolution, w, h, page, grey = _options(dpi, width, height, fit, page, grey, skip_postscript,
                                                   full_page)
    if mode not in (0, 2, 3):
        raise ValueError("mode must be 0, 2 or 3")
    if antialias:
        flags |= _k.LOAD_FLAG_ANTIALIAS
    paint = _background(background)
    if paint != (255, 255, 255):
        # The renderer keeps the page's background out; the colour goes under its alpha.
        flags |= _k.LOAD_FLAG_TRANSPARENT
    time_limit = _int("time_limit", time_limit, 1, _k.MAX_TIME_LIMIT)
    limit = 0 if max_pixels is None else _int("max_pixels", max_pixels, 1, 1 << 40)
    path, data, name = _source(source)
    with _pixel_limit(limit):
        code, detail, array, _ = _k.load(path, data, filter, mode, flags, resolution, time_limit, grey, page, w, h,
                                         paint, resolution)
    if code != SUCCESS:
        _raise(code, detail, name)
    return array


_FORMAT_NAMES = _k.FORMAT_NAMES


def info(source, *, dpi=None, width=None, height=None, fit=None, page=1, grey=False, skip_postscript=False,
         full_page=False, filter=None):
    """Describes source as ``epsx info --json`` does, as a dict with the same
    keys (file, filter, result, result_name, format, ..., colour). A file no
    filter recognises is not an error: its result says so, as the tool's does.
    Thread-safe; the GIL is released while the kernel reads.
    """
    flags, resolution, w, h, page, grey = _options(dpi, width, height, fit, page, grey, skip_postscript,
                                                   full_page)
    path, data, name = _source(source)
    with _pixel_limit(0):
        code, fields = _k.info(path, data, filter, flags, resolution, grey, page, w, h)
    i = fields or {}
    out = {
        "file": os.fsdecode(name) if name is not None else None,
        "filter": i.get("filter") or None,
        "result": code,
        "result_name": _k.result_name(code)[0],
        "format": i.get("format", 0),
        "format_name": _FORMAT_NAMES.get(i.get("format", 0), "FORMAT_UNKNOWN"),
        "width": i.get("width", 0),
        "height": i.get("height", 0),
        "bits_per_pixel": i.get("bits_per_pixel", 0),
        "image_size": i.get("image_size", 0),
        "compression": i.get("compression", ""),
        "view_perspective": i.get("view_perspective", 0),
        "preview_flag": i.get("preview_flag", 0),
        "previews": _previews(i),
        "page_count": i.get("page_count") or None,
    }
    head = b""
    if code == SUCCESS:
        if data is not None:
            head = bytes(data[:64 * 1024])
        else:
            try:
                with open(path, "rb") as f:
                    head = f.read(64 * 1024)
            except OSError:
                head = b""
    out.update(header_facts(head, out["format"], out["bits_per_pixel"]))
    return out


def _previews(i):
    bits = i.get("previews", 0)
    names = []
    if bits & _k.KV_PREVIEW_TIFF or i.get("preview_flag", 0):
        names.append("TIFF")
    if bits & _k.KV_PREVIEW_WMF:
        names.append("WMF")
    if bits & _k.KV_PREVIEW_EPSI:
        names.append("EPSI")
    return names


def save(picture, path, *, colour="auto", compress="none", dpi=DEFAULT_SAVE_DPI, preview=None, color=None,
         filter="eps"):
    """Writes picture (a uint8 numpy array H x W or H x W x 3/4, or a PIL
    image) to path as EPS through the kernel's writer: the file epsx save
    writes with the same options (--colour or --color, --compress, --dpi,
    --preview). colour is 'auto' (as epsx save chooses), 'grey', 'rgb' or
    'cmyk'; compress 'none', 'rle' or 'flate'; dpi the resolution the box is
    computed at; preview None, 'tiff' or 'epsi'. Alpha is laid on white. A
    failed save leaves no output. path may be a binary file object, which
    gets the whole file at once. filter names another writer of the kernel,
    which takes none of these options. Thread-safe, each call with an output
    of its own; the GIL is released while the file is written.
    """
    import numpy as np

    if color is not None:
        if colour not in ("auto", color):
            raise ValueError("colour and color name different choices")
        colour = color
    if isinstance(dpi, bool) or not isinstance(dpi, int):
        raise ValueError("dpi must be an integer")
    words = (colour, compress, str(dpi), preview)
    if filter != "eps":
        if words != ("auto", "none", str(DEFAULT_SAVE_DPI), None):
            raise ValueError("colour, compress, dpi and preview are the EPS writer's (filter='eps')")
        words = ("grey", "none", "", None)  # the writer's own layout
    if hasattr(picture, "mode") and hasattr(picture, "convert"):  # a PIL image
        picture = _from_pil(picture)
    a = np.asarray(picture)
    if a.dtype != np.uint8:
        raise ValueError("save takes uint8 pixels")
    if a.ndim == 3 and a.shape[2] == 4:
        # On white, as epsx save lays transparency.
        alpha = a[..., 3:4].astype(np.uint32)
        a = ((a[..., :3].astype(np.uint32) * alpha + 255 * (255 - alpha) + 127) // 255).astype(np.uint8)
    elif a.ndim == 3 and a.shape[2] == 1:
        a = a[..., 0]
    a = np.ascontiguousarray(a)
    with _pixel_limit(0):  # the default, not what the last load asked for
        _save_to(a, path, filter, words)


def _save_to(a, path, filter, words):
    if hasattr(path, "write"):
        # Into memory, then to the file object: no named temporary that a
        # killed process would leave behind.
        code, detail, data = _k.save(None, a, filter, *words)
        if code != SUCCESS:
            name, text = _k.result_name(code)
            raise error_class(code)(code, name, f"{name} ({code}): {text}" + (f" ({detail})" if detail else ""))
        path.write(data)
        return
    target = os.fsencode(path)
    if not target or b"\0" in target:
        raise ValueError("path must be a file name without NUL bytes")
    # A name without a UTF-8 form goes through memory, then into place all at once.
    code, detail, _ = _k.save(b"./-" if target == b"-" else target, a, filter, *words)
    if code != SUCCESS:
        errno = None
        if code in (_k.ERROR_FILE_CREATE, _k.ERROR_FILE_WRITE):  # the system says why
            folder = os.path.dirname(os.path.abspath(target))
            if not os.path.isdir(folder):
                errno, detail = 2, os.strerror(2)
            elif not os.access(folder, os.W_OK):
                errno, detail = 13, os.strerror(13)
        name, text = _k.result_name(code)
        message = f"{os.fsdecode(target)}: {name} ({code}): {text}" + (f" ({detail})" if detail else "")
        raise error_class(code)(code, name, message, errno, target)


def _from_pil(image):
    import numpy as np

    if image.mode in ("L", "RGB", "RGBA"):
        return np.asarray(image)
    alpha_palette = image.mode == "P" and image.palette is not None and image.palette.mode == "RGBA"
    if "A" in image.getbands() or "transparency" in image.info or alpha_palette:
        return np.asarray(image.convert("RGBA"))
    if image.mode in ("1", "I", "I;16", "F"):
        return np.asarray(image.convert("L"))
    return np.asarray(image.convert("RGB"))


def filters():
    """The kernel's filters, in its order of recognition (names filter= takes)."""
    return _k.filter_names()

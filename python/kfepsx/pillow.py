"""A Pillow plug-in: after register(), Image.open reads EPS files (plain,
DOS EPS, EPSI) and PostScript through KfEpsx, ahead of Pillow's own EPS
reader (which still reads what KfEpsx does not recognise), and Image.save
writes EPS through the KfEpsx writer.

Pillow's conventions hold: Image.open(...).size is known before loading (the
page at 72 dpi, or a raster EPS file's own pixels), im.load(scale=2) draws
the page twice as large, im.load(transparency=True) gives RGBA, im.info has
the header's comments by their names (BoundingBox, Creator, ...). The mode
before loading is the file's own (1, L, RGB or CMYK, from %ImageData where
the file has one); after loading it is the pixels' (L, RGB or RGBA), as
with Pillow's reader.
"""
from PIL import EpsImagePlugin, Image, ImageFile

import kfepsx

FORMAT = "EPS"

# The kinds this plug-in opens; PDF, TIFF and WMF stay with Pillow's own readers.
_KINDS = {"FORMAT_EPS", "FORMAT_EPS_TIFF", "FORMAT_EPS_WMF", "FORMAT_EPS_EPSI", "FORMAT_EPS_POSTSCRIPT",
          "FORMAT_POSTSCRIPT"}


def _accept(prefix):
    return prefix[:4] == b"%!PS" or prefix[:4] == b"\xc5\xd0\xd3\xc6"


def _comments(data):
    """The header's DSC comments as Pillow's reader names them."""
    if data[:4] == b"\xc5\xd0\xd3\xc6":
        start = int.from_bytes(data[4:8], "little")
        data = data[start:start + 64 * 1024]
    info = {}
    for raw in data[:64 * 1024].replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")[1:]:
        line = raw.decode("latin-1")
        if not line:
            continue
        if not line.startswith("%") or line.startswith("%%EndComments"):
            break
        if line.startswith("%%") and ":" in line:
            key, _, value = line[2:].partition(":")
            if key and " " not in key:
                info.setdefault(key, value.strip())
    first = data.split(b"\n", 1)[0].split(b"\r", 1)[0].decode("latin-1")
    if first.startswith("%!PS-Adobe-"):
        info["PS-Adobe"] = first[len("%!PS-Adobe-"):].split(" ")[0]
    return info


# %ImageData's modes by bits and colour kind (1 grey, 3 RGB, 4 CMYK).
_IMAGE_DATA_MODES = {(1, 1): "1", (8, 1): "L", (8, 3): "RGB", (8, 4): "CMYK"}


def _declared_mode(data):
    """The mode a %ImageData comment (as image editors write it, before the
    image) gives its image, or None."""
    head = data[:64 * 1024]
    for start in (b"\n%ImageData:", b"\r%ImageData:"):
        at = head.find(start)
        if at >= 0:
            words = head[at + len(start):].split(b"\n", 1)[0].split(b"\r", 1)[0].split()
            try:
                bits, kind = int(words[2]), int(words[3])
            except (IndexError, ValueError):
                return None
            return _IMAGE_DATA_MODES.get((bits, 1 if bits == 1 else kind))
    return None


class KfEpsxImageFile(ImageFile.ImageFile):
    """An EPS or PostScript file opened through KfEpsx."""

    format = FORMAT
    format_description = "Encapsulated PostScript (KfEpsx)"

    def _open(self):
        self.fp.seek(0)
        data = self.fp.read()
        if not _accept(data[:4]):
            raise SyntaxError("not an EPS file")
        described = kfepsx.info(data)
        if described["result"] != kfepsx.SUCCESS or described["format_name"] not in _KINDS:
            raise SyntaxError("not an EPS file that KfEpsx reads: " + described["result_name"])
        self._kfepsx_data = data
        self.info.update(_comments(data))
        bits = described["bits_per_pixel"]
        self.mode = _declared_mode(data) or ("1" if bits == 1 else "L" if bits <= 8 else "CMYK" if bits == 32 else "RGB")
        self._size = (described["width"], described["height"])
        # The pixels come from load(); Pillow's decoders are not used.
        self.tile = []

    def load(self, scale=1, transparency=False):
        """Draws the file, scale times its size (a whole number, as Pillow's
        reader takes it), on white or, with transparency, as RGBA."""
        if getattr(self, "_kfepsx_data", None) is not None:
            if isinstance(scale, bool) or not isinstance(scale, int) or scale < 1:
                raise ValueError("scale must be a whole number from 1")
            options = {"background": "transparent" if transparency else "white", "antialias": _antialias}
            if scale != 1:
                options["width"] = self.size[0] * scale
            try:
                pixels = kfepsx.load(self._kfepsx_data, **options)
            except kfepsx.Error as e:
                raise OSError(str(e)) from e
            image = Image.fromarray(pixels)
            self.im = image.im
            self.mode = image.mode
            self._size = self.im.size
            self._kfepsx_data = None
        return Image.Image.load(self)

    def load_seek(self, *args, **kwargs):
        # Loaded whole by load(), never piece by piece.
        pass


# What im.save(..., **options) passes on to kfepsx.save.
_WRITER_OPTIONS = ("colour", "color", "compress", "dpi", "preview")


def _save(im, fp, filename):
    options = {k: im.encoderinfo[k] for k in _WRITER_OPTIONS if k in im.encoderinfo}
    dpi = options.get("dpi")
    if isinstance(dpi, tuple) and len(dpi) == 2 and dpi[0] == dpi[1]:
        options["dpi"] = dpi[0]  # Pillow's (x, y): the box takes one resolution
    kfepsx.save(im, fp if hasattr(fp, "write") else filename, **options)


_antialias = True


def _open(fp, filename=None):
    """KfEpsx first; a file it does not open goes to Pillow's own reader."""
    try:
        return KfEpsxImageFile(fp, filename)
    except SyntaxError:
        fp.seek(0)
        return EpsImagePlugin.EpsImageFile(fp, filename)


def _accept_either(prefix):
    return _accept(prefix) or EpsImagePlugin._accept(prefix)


def register(antialias=True):
    """Makes Image.open read EPS through KfEpsx and Image.save write it.
    Pixels are anti-aliased, as epsx convert draws them; antialias=False
    gives the renderer's plain pixels, as Pillow's own reader draws them.
    KfEpsx goes ahead of Pillow's own EPS reader under the one format name
    (Image.open(..., formats=["EPS"]) too): a file KfEpsx does not
    recognise as EPS or PostScript falls back to Pillow's reader. Pillow's
    plug-ins are loaded first, so that none of them takes EPS back later,
    and EPS is tried first."""
    global _antialias
    _antialias = bool(antialias)
    Image.init()
    Image.register_open(FORMAT, _open, _accept_either)
    Image.register_save(FORMAT, _save)
    Image.register_extensions(FORMAT, [".eps", ".epsf", ".epsi", ".ps"])
    Image.register_mime(FORMAT, "application/postscript")
    if FORMAT in Image.ID:
        Image.ID.remove(FORMAT)
    Image.ID.insert(0, FORMAT)


__all__ = ["register", "KfEpsxImageFile"]

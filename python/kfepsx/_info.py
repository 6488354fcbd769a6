"""What a PostScript header's comments say, as epsx info --json reports it
(tools/epsx/info_command.cpp reads them; tests/test_info.py holds the two to
the same answers over the corpus)."""
from . import _kfepsx as _k

_COMMENTS = (
    (b"%%BoundingBox:", "bounding_box"),
    (b"%%HiResBoundingBox:", "hires_bounding_box"),
    (b"%%Title:", "title"),
    (b"%%Creator:", "creator"),
    (b"%%CreationDate:", "creation_date"),
    (b"%%Pages:", "dsc_pages"),
    (b"%%LanguageLevel:", "language_level"),
)
_PROCESS_COLOURS = b"%%DocumentProcessColors:"


def _value(line, comment):
    if not line.startswith(comment):
        return None
    value = line[len(comment):].strip(b" \t")
    return None if value == b"(atend)" else value


def header_facts(head, format_, bits_per_pixel):
    """The header keys and colour of a file whose first bytes are head
    (up to 64 KiB; empty for a file that was not recognised)."""
    found = {}
    inks = None
    if head[:4] == b"\xc5\xd0\xd3\xc6" and len(head) >= 12:
        start = int.from_bytes(head[4:8], "little")
        head = head[start:] if start < len(head) else b""
    if head.startswith(b"%!"):
        at = 0
        while at < len(head):
            ends = [e for e in (head.find(b"\r", at), head.find(b"\n", at)) if e >= 0]
            end = min(ends) if ends else len(head)
            line = head[at:end]
            at = end + 1
            if not line:
                continue
            if line[:1] != b"%" or line.startswith(b"%%EndComments"):
                break
            if inks is None:
                inks = _value(line, _PROCESS_COLOURS) or None
            for comment, key in _COMMENTS:
                value = _value(line, comment)
                if value is not None and key not in found:
                    found[key] = value.decode("utf-8", "surrogateescape")
    out = {key: found.get(key) for _, key in _COMMENTS}
    out["colour"] = _colour(format_, bits_per_pixel, inks)
    return out


def _colour(format_, bits_per_pixel, inks):
    if format_ == _k.FORMAT_EPS:
        return {24: "rgb", 32: "cmyk"}.get(bits_per_pixel, "grey" if bits_per_pixel <= 8 else None)
    words = b" " + (inks or b"").replace(b"\t", b" ") + b" "
    if any(b" " + ink + b" " in words for ink in (b"Cyan", b"Magenta", b"Yellow")):
        return "cmyk"
    if b" Black " in words:
        return "grey"
    return None

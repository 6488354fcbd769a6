#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/: raster EPS files in the
filter's own layout, a few real files from the shared corpus, and DOS EPS
headers whose sections the fake companions accept or refuse by their bytes.
Run again after changing it; the seeds are committed."""
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.environ.get("KV_CORPUS_DIR", os.path.join(HERE, "..", "tests", "data", "corpus"))
REAL = [
    "tool_pnmtops_grey_bps1.eps", "tool_tiff2ps_e_bw64x48.eps", "derived_trunc_prolog_pnmtops_grey.eps",
    "repo_exiv2_issue_3511_poc.eps", "repo_exiv2_eps-flat_invalid-doseps.eps", "tool_epstool_t4_pnmtops_grey.eps",
    "tool_epstool_wmf_gray_pnmtops_grey.eps", "tool_im_eps_palette16.eps", "deb_docbook_caution_im_rgb24.eps",
    "derived_trunc_doseps_header20.eps",
]


def raster_eps(width, height, pixels):
    pw, ph = width * 72 // 96, height * 72 // 96
    out = [b"%!PS-Adobe-3.0 EPSF-3.0\r\n", b"%%%%TemplateBox:0 0 %d %d\r\n" % (width, height),
           b"%%%%BoundingBox: 0 0 %d %d\r\n" % (pw, ph), b"%%PageOrigin:0 0\r\n",
           b"/width %d def\r\n" % width, b"/height %d def\r\n" % height, b"/pixwidth %d def\r\n" % pw,
           b"/pixheight %d def\r\n" % ph, b"/picstr width string def\r\n", b"/dopic {\r\n", b"gsave\r\n",
           b"width height 8\r\n", b"[width 0 0 height neg 0 height]\r\n",
           b"{currentfile picstr readhexstring pop}\r\n", b"image\r\n", b"grestore\r\n", b"} def\r\n",
           b"pixwidth pixheight scale\r\n", b"dopic\r\n"]
    for y in range(height):
        row = pixels[y * width:(y + 1) * width].hex().upper().encode()
        for i in range(0, len(row), 120):
            out.append(row[i:i + 120] + b"\r\n")
        if len(row) % 120 == 0:
            out.append(b"\r\n")
    out += [b"%%Trailer\r\n", b"showpage\r\n"]
    return b"".join(out)


def dos_eps(sections, checksum=0xFFFF):
    """sections: (ps, wmf, tiff) byte strings or None; laid out after the header."""
    body, fields, at = b"", [], 30
    for s in sections:
        if s is None:
            fields += [0, 0]
        else:
            fields += [at, len(s)]
            body += s
            at += len(s)
    return b"\xC5\xD0\xD3\xC6" + struct.pack("<6IH", *fields, checksum) + body


def dos_raw(*fields):
    return b"\xC5\xD0\xD3\xC6" + struct.pack("<6IH", *fields, 0xFFFF)


PS_TEXT = b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nnewpath 0 0 moveto 10 10 lineto stroke\n"
TIFF = b"II*\x00\x08\x00\x00\x00" + b"\x00" * 40
WMF = b"\x01\x00\x09\x00\x00\x03" + b"\x00" * 40
PLACEABLE = b"\xD7\xCD\xC6\x9A" + b"\x00" * 40

FILES = {
    "raster_4x3.eps": raster_eps(4, 3, bytes(range(0, 240, 20))),
    "raster_1x1.eps": raster_eps(1, 1, b"\xAB"),
    "raster_61x2.eps": raster_eps(61, 2, bytes(range(122))),
    "colorimage.eps": b"%!PS-Adobe-2.0 EPSF-2.0\n/bd {bind def} bind def\n/w 2 bd\n/pic 6 string def\n"
                      b"w 2 8 [w 0 0 -2 0 2]\n{currentfile pic readhexstring pop}\nfalse 3 colorimage\n"
                      b"00112233445566778899AABB\nshowpage\n",
    "image_bits1.eps": b"%!PS-Adobe-3.0\n/m [width 0 0 height 0 height neg] def\n16 2 1 [16 0 0 2 0 0]\n"
                       b"{currentfile 2 string readhexstring pop} image\nF0F00F0F\n",
    "chain.eps": b"%!PS-Adobe-3.0\n/a b def\n/b a def\n/p a 1 8 def\na 1 8 [1 0 0 1 0 0] {x} image\nFF\n",
    "dos_ps.eps": dos_eps((PS_TEXT, None, None)),
    "dos_ps_tiff.eps": dos_eps((PS_TEXT, None, TIFF)),
    "dos_tiff.eps": dos_eps((None, None, TIFF)),
    "dos_wmf.eps": dos_eps((None, WMF, None)),
    "dos_placeable.eps": dos_eps((b"not postscript at all, thirty bytes or more", PLACEABLE, None)),
    "dos_refused.eps": dos_eps((b" %!PS with a blank in front of it....", b"\x02\x00" * 20, None)),
    "dos_magic_only.eps": b"\xC5\xD0\xD3\xC6",
    "dos_header_only.eps": dos_raw(0, 0, 0, 0, 0, 0),
    "dos_past_end.eps": dos_raw(1000, 50, 2000, 50, 3000, 50),
    "dos_wrap.eps": dos_raw(30, 0xFFFFFFF0, 0, 0, 0xFFFFFF00, 0x200) + PS_TEXT,
    "dos_huge_ps.eps": dos_raw(30, 0x7FFFFFF0, 0, 0, 0, 0) + PS_TEXT,
}


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    # Only the EPS targets' seeds are made here; other targets keep their own.
    for target in ("eps_recognise_fuzz", "eps_load_fuzz", "eps_statement_fuzz", "eps_hex_rows_fuzz",
                   "eps_roundtrip_fuzz"):
        shutil.rmtree(os.path.join(HERE, "corpus", target), ignore_errors=True)
    files = dict(FILES)
    for name in REAL:
        path = os.path.join(CORPUS, "files", name)
        if not os.path.exists(path):
            sys.exit("missing corpus file " + path)
        with open(path, "rb") as f:
            files["corpus_" + name] = f.read()
    # Load settings: LoadMode 0 with a 4 KiB read buffer; a one-byte buffer;
    # the distiller's two modes; a preview route forced on refused bytes.
    trailers = {"m0": bytes([0x00, 0x00, 0x10, 0, 0, 0xFF, 0, 0]),
                "rb1": bytes([0x00, 0x01, 0x00, 0, 1, 0xFF, 0, 4]),
                "m2": bytes([0x03, 0x00, 0x10, 0, 0, 0xFF, 0, 0]),
                "m3": bytes([0x04, 0x00, 0x10, 0, 0, 0xFF, 2, 0]),
                "force64": bytes([0x20 | 0x80, 0x00, 0x10, 0, 0, 0xFF, 0, 0]),
                "skipps": bytes([0x10, 0x00, 0x10, 0, 0, 1, 0, 0])}
    for name, data in files.items():
        write("eps_recognise_fuzz", name, data)
        for tname, t in trailers.items():
            if tname == "m0" or not name.startswith("corpus_"):
                write("eps_load_fuzz", name + "." + tname, data + t)
    for name in ("raster_4x3.eps", "colorimage.eps", "image_bits1.eps", "chain.eps",
                 "corpus_tool_pnmtops_grey_bps1.eps", "corpus_tool_im_eps_palette16.eps"):
        write("eps_statement_fuzz", name, b"\x00" + files[name])
    write("eps_statement_fuzz", "alias_bd.eps", b"\x02bd/bd {bind def} bind def\r\n/x 100 bd\r\n/y 1\r\n2 def\r\n")
    write("eps_hex_rows_fuzz", "rows_3x60", bytes([3, 0, 60]) + b"00FF7F\r\n80AB01\n" * 4)
    write("eps_hex_rows_fuzz", "rows_61", bytes([61, 0, 255]) + bytes(range(61)).hex().upper().encode() + b"\r\n")
    write("eps_hex_rows_fuzz", "rows_lower", bytes([2, 0, 1]) + b"ab cd\tef 0g\r\n")
    write("eps_roundtrip_fuzz", "grey_4x3", bytes([4, 0, 3, 0, 63, 0]) + bytes(range(12)))
    write("eps_roundtrip_fuzz", "bottom_up_61x2", bytes([61, 0, 2, 1, 0, 0]) + bytes(range(122)))
    write("eps_roundtrip_fuzz", "width0", bytes([0, 0, 5, 0, 7, 0]))
    write("eps_roundtrip_fuzz", "full_disk", bytes([9, 0, 9, 0, 15, 0x85]) + b"\x55" * 81)
    write("eps_roundtrip_fuzz", "host_save_full_disk", bytes([70, 0x3F, 9, 1, 15, 0]) + bytes(range(200)))
    write("eps_roundtrip_fuzz", "host_save", bytes([70, 0xFF, 9, 0, 15, 0]) + bytes(range(200)))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/: raster EPS files in the
filter's own layout, a few real files from the shared corpus, and DOS EPS
headers whose sections the fake companions accept or refuse by their bytes.
Run again after changing it; the seeds are committed. With --cost TARGET DIR,
writes the large seeds of TARGET's cost mode into DIR instead."""
import math
import os
import random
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
    # EPSI previews, read when the PostScript is passed over: one whole, one
    # whose lines end before its rows.
    "epsi_2bit_3x2.eps": b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 3 2\n%%EndComments\n"
                         b"%%BeginPreview: 3 2 2 3\n%1\n% b\n% fc\n%%EndPreview\n" + PS_TEXT,
    "epsi_too_few_lines.eps": b"%!PS-Adobe-3.0 EPSF-3.0\n%%BeginPreview: 16 4 1 1\n% ffff\n%%EndPreview\n",
}


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def chained_prolog(definitions, words, calls):
    """Definitions that lead on to the next name after words naming nothing,
    then calls of the first: the shape whose scan once cost the square of its
    size (here some 0.1 MB that took seconds)."""
    return (b"%!PS-Adobe-3.0\n"
            + b"".join(b"/d%d d%d%s def\n" % (i, i + 1, b" w" * words) for i in range(definitions))
            + b"d0\n" * calls + b"10 10 8 m image\n")


def wmf_record(function, words):
    return struct.pack("<IH", 3 + len(words), function) + b"".join(struct.pack("<H", w & 0xFFFF) for w in words)


def wmf_file(records, objects=0, dpi_byte=0x48):
    """A standard metafile of the records, an EOF record and the byte wmf_fuzz reads the resolution from."""
    body = b"".join(records) + wmf_record(0, [])
    return struct.pack("<HHHIHIH", 1, 9, 0x300, (18 + len(body)) // 2, objects, 0, 0) + body + bytes([dpi_byte])


def wmf_cost_seeds():
    """Ordinary large drawings that mutations can turn into costly ones: many
    points in one path, many shapes, a full object table; and random points
    whose count word covers only the first 2000 of 32,000, so that one
    mutated count draws them all, which costs their square."""
    picture = [wmf_record(0x020B, [0, 0]), wmf_record(0x020C, [100, 100]), wmf_record(0x020C, [32000, 32000])]
    stairs = [v for i in range(16000) for v in (i * 2, (i + 1) // 2 * 4)]
    ring = [v for i in range(8000) for v in (16000 + int(15000 * math.cos(i / 8000 * 2 * math.pi)),
                                             16000 + int(15000 * math.sin(i / 8000 * 2 * math.pi)))]
    rng = random.Random(7)
    scattered = [rng.randrange(32000) for _ in range(64000)]
    return {
        "polyline_latent_32000.wmf": wmf_file(picture + [wmf_record(0x0325, [2000] + scattered)]),
        "polypolygon_latent_2x16000.wmf": wmf_file(picture + [wmf_record(0x0538, [2, 1000, 1000] + scattered)]),
        "polyline_16000.wmf": wmf_file(picture + [wmf_record(0x0325, [16000] + stairs)]),
        "polypolygon_2x8000.wmf": wmf_file(picture + [wmf_record(0x0538, [2, 8000, 8000] + ring + ring[::-1])]),
        "rectangles_8000.wmf": wmf_file(picture + [wmf_record(0x041B, [i % 32000, i % 31000, 0, 0])
                                                   for i in range(0, 8000 * 4, 4)]),
        "pens_65535_objects.wmf": wmf_file(picture + [wmf_record(0x02FA, [0, 1, 0, i, 0]) for i in range(20000)] +
                                           [wmf_record(0x01F0, [i]) for i in range(0, 20000, 7)], objects=65535),
    }


def cost_seeds(target, directory):
    """Large seeds for a target's cost mode (scripts/ci-fuzz.sh), made where
    it runs rather than committed. The statement target's first byte picks
    the alias."""
    prolog = chained_prolog(500, 100, 1500)
    seeds = {"eps_recognise_fuzz": {"chained_prolog": prolog},
             "eps_statement_fuzz": {"chained_prolog": b"\x00" + prolog}}
    if target == "wmf_fuzz":
        seeds[target] = wmf_cost_seeds()
    if target in seeds:
        os.makedirs(directory, exist_ok=True)
        for name, data in seeds[target].items():
            with open(os.path.join(directory, name), "wb") as f:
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


def png(width, height, colour_type, bit_depth, raw_rows, extra=b""):
    """A PNG of the given rows (each with its filter byte), written plainly."""
    import zlib
    head = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", head) + extra + png_chunk(b"IDAT", zlib.compress(raw_rows)) +
            png_chunk(b"IEND", b""))


def companion_seeds():
    """Seeds of the targets beside the EPS filter: the real TIFF companion
    behind the window, the PDF page-size scanner, the renderer's PPM rows and
    epsx's picture readers, the SVG drawing's rows and its census of pictures."""
    for target in ("tiff_window_fuzz", "pdf_page_size_fuzz", "pnm_rows_fuzz", "png_rows_fuzz", "epsx_picture_fuzz",
                   "svg_rows_fuzz", "svg_pictures_fuzz"):
        shutil.rmtree(os.path.join(HERE, "corpus", target), ignore_errors=True)
    tiffs = os.path.join(HERE, "..", "tests", "data", "tiff")
    for name in sorted(os.listdir(tiffs)):
        if name.endswith(".tif"):
            with open(os.path.join(tiffs, name), "rb") as f:
                data = f.read()
            write("tiff_window_fuzz", name, b"\x00" + data)
            if name in ("grey8.tif", "palette.tif", "bw_g4.tif", "rgb_tiled.tif"):
                for placement in (1, 2, 3):
                    write("tiff_window_fuzz", "%s.p%d" % (name, placement), bytes([placement]) + data)

    for name in ("tool_poppler_pdftops_eps_rgb.eps", "repo_pillow_zero_bb_trailer.eps", "derived_ctrlD_pnmtops_grey.eps",
                 "tool_im_ps_rgb70x46.ps", "deb_hp2xx_pages2_vector.eps"):
        with open(os.path.join(CORPUS, "files", name), "rb") as f:
            data = f.read()
        write("pdf_page_size_fuzz", name, b"\x00" + data[:4096] + (data[-1024:] if len(data) > 4096 else b""))
    write("pdf_page_size_fuzz", "hires.eps", b"\x04%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 20\n"
          b"%%HiResBoundingBox: 0.5 0.25 9.75 19.5\n%%EndComments\n")
    write("pdf_page_size_fuzz", "atend.eps", b"\x02\x04%!PS-Adobe-3.0 EPSF-3.0\r%%BoundingBox: (atend)\r"
          b"%%EndComments\rshowpage\r%%Trailer\r%%BoundingBox: -5 -5 1e2 2.5e1\r%%EOF\r")
    write("pdf_page_size_fuzz", "bom_pjl.eps", b"\x03\xef\xbb\xbf\x04\r\n\x1b%-12345X@PJL JOB\r\n@PJL ENTER LANGUAGE=POSTSCRIPT\r\n"
          b"%%!PS-Adobe-3.0 EPSF-3.0\r\n%%BoundingBox: 1 2 30 40\r\n%%EndComments\r\n")
    write("pdf_page_size_fuzz", "page.pdf", b"\x01%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
          b"2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >> endobj\n"
          b"3 0 obj << /Type /Page /Parent 2 0 R /Rotate -90 >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n")
    write("pdf_page_size_fuzz", "own_box.pdf", b"\x07%PDF-1.7\n4 0 obj<</Type/Page/MediaBox[595 842 0 0]/Rotate 450"
          b">>stream\nxx\nendstream endobj\n")

    def ppm(width, height, pixels, comment=b"# Image generated by Ghostscript\n"):
        return b"P6\n" + comment + b"%d %d\n255\n" % (width, height) + pixels
    write("pnm_rows_fuzz", "ppm_3x2", b"\x00" + ppm(3, 2, bytes(range(18))))
    write("pnm_rows_fuzz", "ppm_two_pages", b"\x06" + ppm(2, 1, bytes(6)) + ppm(2, 1, bytes(6)))
    write("pnm_rows_fuzz", "ppm_cut", b"\x01" + ppm(4, 4, bytes(40)))
    write("pnm_rows_fuzz", "ppm_comments", b"\xff" + b"P6 #a\n1#b\n#c\n 1\t255\r" + b"\x10\x20\x30")

    # The drawing child's PPM as the SVG codec reads it: pieces, width - 1,
    # height - 1, the bitmap (bit 0 preset, bits 1-2 depth, bit 3 BGR).
    write("svg_rows_fuzz", "rgb_3x2", b"\x00\x02\x01\x02" + ppm(3, 2, bytes(range(18)), b""))
    write("svg_rows_fuzz", "grey_preset", b"\x05\x01\x01\x01" + ppm(2, 2, bytes(range(12)), b""))
    write("svg_rows_fuzz", "bgr32_preset", b"\x03\x00\x00\x0d" + ppm(1, 1, b"\x10\x20\x30", b""))
    write("svg_rows_fuzz", "another_size", b"\x00\x01\x01\x02" + ppm(1, 4, bytes(12), b""))
    write("svg_rows_fuzz", "cut", b"\x01\x03\x03\x02" + ppm(4, 4, bytes(40), b""))

    # SVG text as cairo writes it, pictures in data: URIs: JPEG frame headers
    # after other segments, PNG's IHDR, GIF's screen, and forms not read.
    import base64
    def svg(*hrefs):
        body = b"".join(b'<image width="8" height="8" xlink:href="data:image/%s"/>\n' % h for h in hrefs)
        return (b'<?xml version="1.0" encoding="UTF-8"?>\n<svg xmlns="http://www.w3.org/2000/svg" '
                b'xmlns:xlink="http://www.w3.org/1999/xlink" width="20pt" height="10pt" viewBox="0 0 20 10">\n'
                + body + b"</svg>\n")
    jpeg = (b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x01\x00H\x00H\x00\x00"
            b"\xff\xdb\x00\x05\x00\x01\x02\xff\xc0\x00\x0b\x08\xff\xdc\xff\xdc\x01\x01\x11\x00\xff\xda\x00\x02\xff\xd9")
    png_header = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 16000, 16000, 8, 0, 0, 0, 0))
    gif = b"GIF89a\x40\x01\xf0\x00\x00\x00\x00;"
    write("svg_pictures_fuzz", "jpeg_claims", svg(b"jpeg;base64," + base64.b64encode(jpeg)))
    write("svg_pictures_fuzz", "png_gif", svg(b"png;base64," + base64.b64encode(png_header),
                                            b"gif;base64," + base64.b64encode(gif)))
    write("svg_pictures_fuzz", "wrapped_and_plain", svg(b"jpeg;base64," + base64.encodebytes(jpeg).replace(b"\n", b"\n "),
                                                      b"png,not-base64", b"webp;base64,UklGRg=="))

    # The renderer's PNG (a transparent page): what pngalpha writes, and the
    # other kinds the reader turns into R, G, B, A or refuses (interlaced).
    write("png_rows_fuzz", "rgba_2x2", b"\x00" + png(2, 2, 6, 8, b"\x00" + bytes(range(8)) + b"\x02" + bytes(range(8))))
    write("png_rows_fuzz", "rgba_2x2_pieces", b"\x07" + png(2, 2, 6, 8, b"\x01" + bytes(8) + b"\x04" + bytes(8)))
    write("png_rows_fuzz", "grey_3x1", b"\x00" + png(3, 1, 0, 8, b"\x00\x00\x80\xff"))
    write("png_rows_fuzz", "rgb16_1x2", b"\x02" + png(1, 2, 2, 16, b"\x00" + bytes(range(6)) + b"\x00" + bytes(6)))
    write("png_rows_fuzz", "palette_trns_2x1",
          b"\x03" + png(2, 1, 3, 8, b"\x00\x00\x01", png_chunk(b"PLTE", bytes([255, 0, 0, 0, 0, 255])) +
                       png_chunk(b"tRNS", bytes([128]))))
    import zlib
    interlaced = png_chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 1))
    write("png_rows_fuzz", "interlaced_1x1", b"\x00\x89PNG\r\n\x1a\n" + interlaced +
          png_chunk(b"IDAT", zlib.compress(b"\x00" + bytes(4))) + png_chunk(b"IEND", b""))
    write("png_rows_fuzz", "rgba_4x4_cut", b"\x01" + png(4, 4, 6, 8, (b"\x00" + bytes(16)) * 4)[:60])

    write("epsx_picture_fuzz", "grey_2x2.pgm", b"P5\n2 2\n255\n" + bytes([0, 64, 128, 255]))
    write("epsx_picture_fuzz", "rgb16_1x1.ppm", b"P6 1 1 65535\n" + bytes(range(6)))
    write("epsx_picture_fuzz", "grey15_1x2.pgm", b"P5\n# fifteen\n1 2 15\n" + bytes([3, 20]))
    write("epsx_picture_fuzz", "plain_2x1.ppm", b"P3\n2 1\n7\n0 1 2\n7 6 5\n")
    write("epsx_picture_fuzz", "plain_3x1.pgm", b"P2 3 1 255 0 128 255")
    write("epsx_picture_fuzz", "rgb_2x2.png", png(2, 2, 2, 8, b"\x00" + bytes(range(6)) + b"\x01" + bytes(range(6))))
    write("epsx_picture_fuzz", "grey1_9x1.png", png(9, 1, 0, 1, b"\x00\xa5\x80"))
    write("epsx_picture_fuzz", "palette_trns_2x1.png",
          png(2, 1, 3, 8, b"\x00\x00\x01", png_chunk(b"PLTE", bytes([255, 0, 0, 0, 0, 255])) +
              png_chunk(b"tRNS", bytes([128]))))
    write("epsx_picture_fuzz", "grey_alpha16_1x1.png", png(1, 1, 4, 16, b"\x00\x12\x34\x80\x00"))
    # TIFF pictures epsx save reads through libtiff.
    for name in ("grey8.tif", "palette.tif", "bw_g4.tif", "cmyk.tif", "grey_alpha.tif", "grey8_tiled.tif"):
        with open(os.path.join(tiffs, name), "rb") as f:
            write("epsx_picture_fuzz", name, f.read())


def png_chunk(kind, body):
    import zlib
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--cost":
        cost_seeds(sys.argv[2], sys.argv[3])  # --cost TARGET DIRECTORY
    else:
        main()
        companion_seeds()

#!/bin/sh
# Rebuilds the TIFF fixtures from three small generated pictures with
# ImageMagick and libtiff's own tools. Sizes are odd on purpose: rows that do
# not fill whole bytes or words show padding faults.
set -eu
cd "$(dirname "$0")"
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
convert -size 37x23 gradient:red-blue \( -size 37x23 gradient:yellow-green -rotate 90 -resize 37x23! \) \
  -compose multiply -composite -depth 8 "$t/rgb.ppm"
convert "$t/rgb.ppm" -colorspace Gray -depth 8 "$t/grey.pgm"
convert "$t/grey.pgm" -threshold 50% -depth 1 "$t/bw.pbm"

convert "$t/rgb.ppm" -compress none "$t/rgb_base.tif"
convert "$t/grey.pgm" -compress none "$t/grey_base.tif"
convert "$t/bw.pbm" -compress none -define quantum:polarity=min-is-white "$t/bw_base.tif"

tiffcp -c none "$t/rgb_base.tif" rgb.tif
tiffcp -c lzw:2 "$t/rgb_base.tif" rgb_lzw_predictor.tif
tiffcp -c packbits -p separate "$t/rgb_base.tif" rgb_packbits_planar.tif
tiffcp -c none -t -w 16 -l 16 "$t/rgb_base.tif" rgb_tiled.tif
tiffcp -c lzw -B "$t/rgb_base.tif" rgb_bigendian.tif
tiffcp -c jpeg:95 -r 16 "$t/rgb_base.tif" rgb_jpeg.tif
tiffcp -c none -r 5 "$t/rgb_base.tif" rgb_bottomleft.tif && tiffset -s 274 4 rgb_bottomleft.tif
tiffcp -c none -t -w 16 -l 16 "$t/rgb_base.tif" rgb_botright_tiled.tif && tiffset -s 274 3 rgb_botright_tiled.tif

tiffcp -c none "$t/grey_base.tif" grey8.tif
tiffcp -c lzw -r 1 "$t/grey_base.tif" grey8_lzw_rows1.tif
tiffcp -c none -t -w 16 -l 16 "$t/grey_base.tif" grey8_tiled.tif
convert "$t/grey.pgm" -negate -compress none -define quantum:polarity=min-is-white "$t/greyw.tif"
tiffcp -c none "$t/greyw.tif" grey8_miniswhite.tif
convert "$t/grey.pgm" -depth 16 -compress none grey16.tif
convert "$t/grey.pgm" -depth 4 -compress none grey4.tif

tiffcp -c none "$t/bw_base.tif" bw_miniswhite.tif
tiffcp -c g4 "$t/bw_base.tif" bw_g4.tif
tiffcp -c packbits "$t/bw_base.tif" bw_packbits.tif
convert "$t/bw.pbm" -compress none -define quantum:polarity=min-is-black -type bilevel bw_minisblack.tif

convert "$t/rgb.ppm" -depth 16 -compress none rgb16.tif
convert "$t/rgb.ppm" -colorspace CMYK -compress lzw cmyk.tif
convert "$t/rgb.ppm" -colors 23 -type Palette -compress lzw palette.tif
# Grey plus alpha (two samples per pixel), as seen in real previews.
convert "$t/grey.pgm" \( -size 37x23 gradient:white-black \) -alpha off -compose copy_opacity -composite \
  -type GrayscaleAlpha -compress none grey_alpha.tif
convert "$t/rgb.ppm" \( -size 37x23 gradient:white-black -rotate 90 -resize 37x23! \) -alpha off \
  -compose copy_opacity -composite -type TrueColorAlpha -compress zip rgba_deflate.tif

# DOS EPS files with TIFF previews, from two raster EPS files of the corpus.
corpus=${KV_CORPUS_DIR:-../corpus}/files
epstool --quiet --add-tiff6u-preview "$corpus/tool_tiff2ps_e_rgb70x46.eps" doseps_tiff6u_rgb.eps
epstool --quiet --add-tiff6p-preview "$corpus/tool_tiff2ps_e_rgb70x46.eps" doseps_tiff6p_rgb.eps
epstool --quiet --add-tiff-preview --device tiffg4 "$corpus/tool_pnmtops_grey64x48_noturn_nocenter.eps" doseps_tiffg4.eps
epstool --quiet --add-tiff-preview --device tifflzw "$corpus/tool_pnmtops_grey64x48_noturn_nocenter.eps" doseps_tifflzw.eps
epstool --quiet --add-tiff-preview --device tiffgray "$corpus/tool_pnmtops_grey64x48_noturn_nocenter.eps" doseps_tiffgray.eps

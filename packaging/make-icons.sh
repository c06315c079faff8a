#!/bin/sh
# Renders every icon image from vortanexa-uploader.svg into OUTDIR:
#   OUTDIR/hicolor/NxN/apps/vortanexa-uploader.png   N = 256 128 64 48 32 16 (32-bit RGBA)
#   OUTDIR/hicolor/scalable/apps/vortanexa-uploader.svg
#   OUTDIR/vortanexa-uploader.ico   one group of the six PNGs, stored PNG-compressed
# The Windows resource script finds the .ico through the resource compiler's
# include path (windres -I OUTDIR). Needs rsvg-convert (librsvg2-bin) and
# icotool (icoutils). Usage: packaging/make-icons.sh OUTDIR
set -eu
if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
out=$1
name=vortanexa-uploader
src="$here/$name.svg"

mkdir -p "$out/hicolor/scalable/apps"
cp "$src" "$out/hicolor/scalable/apps/$name.svg"

# The order here is the order of the images in the icon group.
raw=""
for n in 256 128 64 48 32 16; do
  dir="$out/hicolor/${n}x${n}/apps"
  mkdir -p "$dir"
  rsvg-convert --width="$n" --height="$n" --format=png --output="$dir/$name.png" "$src"
  raw="$raw --raw=$dir/$name.png"
done
# shellcheck disable=SC2086  # word splitting of $raw is intended
icotool --create --output="$out/$name.ico.tmp" $raw
mv "$out/$name.ico.tmp" "$out/$name.ico"

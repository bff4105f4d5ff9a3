#!/usr/bin/env bash
# Writes the seed corpus of tiff_directories_fuzz into $1: the TIFF seeds of tiff_fuzz (strips,
# tiles, BigTIFF, both byte orders), the DNG regression inputs of dng_raw_fuzz, the head of the
# real DNG and the EXIF block of a real drone photo (IFD0, Exif, GPS and the thumbnail's IFD1).
# The DNG fixtures of dng_raw_fuzz are not made here: their script takes most of a CI run's
# time for this target.
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bash "$here/tiff_fuzz_seeds.sh" "$tmp/tiff" >/dev/null 2>&1 || true
# Pointer bombs are left out: each costs this target a copy of tens of megabytes (the copy's
# fixed budget), seconds under the sanitizers, and the fuzzer finds such inputs itself.
for f in "$tmp"/tiff/* "$here"/regress/dng_raw_fuzz/*; do
  case "$f" in *pointer_bomb*) continue ;; esac
  dir=${f%/*}
  [ -f "$f" ] && cp "$f" "$out/${dir##*/}_${f##*/}"
done
shared="$here/../../shared/data"
[ -f "$shared/dng-tinydng/colorchart.dng" ] && head -c 65536 "$shared/dng-tinydng/colorchart.dng" > "$out/dng_colorchart_head"
photo="$shared/dji-phantom3-brighton-beach/DJI_0018.JPG"
if [ -f "$photo" ]; then
  /usr/bin/python3 -c 'import sys; b = open(sys.argv[1], "rb").read(1 << 16); i = b.find(b"Exif\0\0") + 6
n = (b[i - 8] << 8) | b[i - 7]; open(sys.argv[2], "wb").write(b[i:i - 8 + n])' "$photo" "$out/exif_dji.tif"
fi
bash "$here/regress_seeds.sh" tiff_directories_fuzz "$out"

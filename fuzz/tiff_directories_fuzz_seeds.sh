#!/usr/bin/env bash
# Writes the seed corpus of tiff_directories_fuzz into $1: the TIFF and DNG seeds of the other
# targets (strips, tiles, SubIFDs, Exif and GPS directories, BigTIFF) and their regression inputs.
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bash "$here/tiff_fuzz_seeds.sh" "$tmp/tiff" >/dev/null 2>&1 || true
bash "$here/dng_raw_fuzz_seeds.sh" "$tmp/dng" >/dev/null 2>&1 || true
# Their pointer bombs are left out: each costs this target a copy of tens of megabytes (the
# copy's fixed budget), seconds under the sanitizers, and the fuzzer finds such inputs itself.
for f in "$tmp"/tiff/* "$tmp"/dng/*; do
  case "$(basename "$f")" in regress_pointer_bomb*) continue ;; esac
  [ -f "$f" ] && cp "$f" "$out/$(basename "$(dirname "$f")")_$(basename "$f")"
done
# The EXIF block of a real drone photo: IFD0, Exif, GPS and the thumbnail's IFD1.
photo="$here/../../shared/data/dji-phantom3-brighton-beach/DJI_0018.JPG"
if [ -f "$photo" ] && command -v /usr/bin/python3 >/dev/null; then
  /usr/bin/python3 -c 'import sys; b = open(sys.argv[1], "rb").read(1 << 16); i = b.find(b"Exif\0\0") + 6
n = (b[i - 8] << 8) | b[i - 7]; open(sys.argv[2], "wb").write(b[i:i - 8 + n])' "$photo" "$out/exif_dji.tif"
fi
bash "$here/regress_seeds.sh" tiff_directories_fuzz "$out"

#!/usr/bin/env bash
# Writes the seed corpus of tiff_fuzz into $1: the small TIFF files of ../shared/data (strips,
# tiles, LZW, deflate, PackBits, predictors, planar, gray, 16-bit) when it is there, a minimal
# 2x2 RGB strip file, so the corpus is never empty, and further layouts written by tifffile.
set -euo pipefail
out=$1
src_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
shared="$src_dir/../shared/data"
for d in tiff-go-ximage tiff-image-rs; do
  [ -d "$shared/$d" ] || continue
  { find "$shared/$d" -type f \( -iname '*.tif' -o -iname '*.tiff' \) -size -48k || true; } | head -60 | while read -r f; do
    cp "$f" "$out/shared_$(basename "$(dirname "$f")")_$(basename "$f")"
  done
done
printf '%b' "II*\x00\x08\x00\x00\x00\x09\x00" \
  "\x00\x01\x03\x00\x01\x00\x00\x00\x02\x00\x00\x00" \
  "\x01\x01\x03\x00\x01\x00\x00\x00\x02\x00\x00\x00" \
  "\x02\x01\x03\x00\x01\x00\x00\x00\x08\x00\x00\x00" \
  "\x03\x01\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00" \
  "\x06\x01\x03\x00\x01\x00\x00\x00\x02\x00\x00\x00" \
  "\x11\x01\x04\x00\x01\x00\x00\x00\x7a\x00\x00\x00" \
  "\x15\x01\x03\x00\x01\x00\x00\x00\x03\x00\x00\x00" \
  "\x16\x01\x03\x00\x01\x00\x00\x00\x02\x00\x00\x00" \
  "\x17\x01\x04\x00\x01\x00\x00\x00\x0c\x00\x00\x00" \
  "\x00\x00\x00\x00" \
  "\xff\x00\x00\x00\xff\x00\x00\x00\xff\x80\x80\x80" > "$out/seed_min.tif"
# Layouts the shared files lack, when tifffile is there: BigTIFF, big-endian, planar, tiles of
# odd sizes, gray with alpha, 16-bit, deflate with differencing.
/usr/bin/python3 - "$out" <<'PY' 2>/dev/null || true
import sys
import numpy as np, tifffile
out = sys.argv[1]
rng = np.random.default_rng(8)
k = 0
for dt in (np.uint8, np.uint16):
    for comp, pred in ((None, None), ("zlib", None), ("zlib", True)):
        for shape, photo, planar, tile, extra in (((9, 21, 3), "rgb", None, None, None),
                                                   ((3, 9, 21), "rgb", "separate", (16, 16), None),
                                                   ((9, 21, 4), "rgb", None, (16, 32), ["unassalpha"]),
                                                   ((9, 21, 2), "minisblack", None, None, ["unassalpha"]),
                                                   ((9, 21), "minisblack", None, (16, 16), None)):
            arr = rng.integers(0, np.iinfo(dt).max + 1, size=shape).astype(dt)
            kw = dict(photometric=photo, compression=comp, predictor=pred, byteorder="<>"[k % 2], bigtiff=k % 3 == 0)
            if planar: kw["planarconfig"] = planar
            if tile: kw["tile"] = tile
            else: kw["rowsperstrip"] = 4
            if extra: kw["extrasamples"] = extra
            tifffile.imwrite(f"{out}/tifffile_{k}.tif", arr, **kw)
            k += 1
PY
bash "$(dirname "$0")/regress_seeds.sh" tiff_fuzz "$out"

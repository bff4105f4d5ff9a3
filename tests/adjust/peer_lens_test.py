"""The lens the default build self-calibrates on the real Brighton flight, against an
independent reconstruction of the same photos by COLMAP (CPU; one OPENCV camera with the
focal length and principal point fixed at ours, distortion refined). The radial
displacement of both lenses, averaged round the frame centre so that a principal point
shift or tangential terms do not enter, must agree within 30 % at 1500 px from the centre,
at the long edges and in the corners. The terrain model of the park's open ground (lawns
and roads) must lie within 0.3 m RMS of a plane fitted to the peer's points there, the peer
brought into our frame by the similarity that best maps its camera centres onto ours.
Beside the lens figures the test prints how far both sets of camera heights stray from the
drone's recorded ones once a plane is removed: the radial term of a lens trades with a
bending of the whole block (a dome), which sags the camera heights at the ends of each line.

What decides the radial term here is the prior on each photo's tilt, not the barometric
heights: measured with COLMAP 3.8 (radial displacement at 1500 px / long edges / corners, px;
camera heights about the barometer; open ground about the peer's plane, RMS and mean):
  COLMAP                          10.3 / 31.0 / 53.2   0.30 m
  default (--sigma-tilt 0.5)       0.8 /  8.0 / 18.7   0.14 m   0.97 m (-0.88 m)
  --sigma-alt 50                   0.8 /  8.1 / 18.9   0.15 m   0.96 m (-0.87 m)
  --sigma-tilt 2                   4.9 / 17.8 / 33.5   0.21 m   0.82 m (-0.60 m)
  --sigma-tilt 5                  10.5 / 30.3 / 51.9   0.31 m   0.89 m (-0.22 m)
  --sigma-tilt 10 --sigma-alt 50  10.5 / 30.7 / 52.7   0.32 m   1.18 m (-0.26 m)
With its tilts free our adjustment finds the peer's lens and the peer's sag of the camera
heights; held to half a degree it keeps the barometric heights and a lens near none. The
ties alone fit both about equally (lens_truth_test), and no setting brings the open ground
within 0.3 m of the peer's plane: the peer's own points there lie 0.5-1.1 m RMS about their
own plane, and our terrain model 0.4-1.1 m about its own.

The peer takes many minutes on a CPU, so the test runs only when TSL_PEER_COLMAP is set and
skips visibly otherwise. Both results are kept under TSL_PEER_CACHE (default: peer_cache
beside the program) and reused by the next run."""
import json
import math
import os
import shutil
import subprocess
import unittest

SOURCE_DIR = os.environ.get("TSL_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FLIGHT = os.path.normpath(os.path.join(SOURCE_DIR, "..", "shared", "data", "dji-phantom3-brighton-beach"))
FRACTION = 0.3
# Open ground of the park (lawns and roads, few trees), UTM zone 15N metres, traced on the
# mosaic; trees inside it are trimmed as outliers of the plane fits.
OPEN_GROUND = [(576662.6, 5188139.9), (576710.8, 5188179.5), (576730.6, 5188202.2), (576749.0, 5188207.9),
               (576770.3, 5188185.2), (576759.0, 5188165.4), (576730.6, 5188154.0), (576722.1, 5188142.7),
               (576702.3, 5188131.4), (576688.1, 5188114.3), (576678.2, 5188117.2)]
FLAT_RMS_M = 0.3
# The peer and our build share the machine with other work: two threads each leave it room.
THREADS = "2"


def build_lens(exe, cache):
    """Our lens (the report's "lens" object), from a default build kept in the cache."""
    report = os.path.join(cache, "ours", "ortho_report.json")
    if not os.path.exists(report):
        os.makedirs(os.path.join(cache, "ours"), exist_ok=True)
        res = subprocess.run([exe, FLIGHT, "-o", os.path.join(cache, "ours", "ortho.tif"), "--no-preview",
                              "--workers", THREADS],
                             capture_output=True, text=True)
        with open(os.path.join(cache, "ours", "log.txt"), "w") as f:
            f.write(res.stdout + res.stderr)
        if res.returncode != 0:
            raise AssertionError("build failed: " + res.stdout[-2000:] + res.stderr[-2000:])
    with open(report) as f:
        return json.load(f)["lens"]


def peer_camera(lens, cache):
    """COLMAP's OPENCV parameters fx, fy, cx, cy, k1, k2, p1, p2 of its largest model."""
    work = os.path.join(cache, "colmap")
    cameras = os.path.join(work, "cameras.txt")
    if not os.path.exists(cameras):
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(os.path.join(work, "sparse"))
        db = os.path.join(work, "db.db")
        params = "%.9f,%.9f,%.3f,%.3f,0,0,0,0" % (lens["fx"], lens["fy"], lens["cx"], lens["cy"])
        steps = [
            ["feature_extractor", "--database_path", db, "--image_path", FLIGHT, "--ImageReader.camera_model", "OPENCV",
             "--ImageReader.single_camera", "1", "--ImageReader.camera_params", params, "--SiftExtraction.use_gpu", "0",
             "--SiftExtraction.max_image_size", "2000", "--SiftExtraction.max_num_features", "8000",
             "--SiftExtraction.num_threads", THREADS],
            ["exhaustive_matcher", "--database_path", db, "--SiftMatching.use_gpu", "0",
             "--SiftMatching.num_threads", THREADS],
            ["mapper", "--database_path", db, "--image_path", FLIGHT, "--output_path", os.path.join(work, "sparse"),
             "--Mapper.ba_refine_focal_length", "0", "--Mapper.ba_refine_principal_point", "0",
             "--Mapper.ba_refine_extra_params", "1", "--Mapper.num_threads", THREADS],
        ]
        for step in steps:
            res = subprocess.run(["colmap"] + step, capture_output=True, text=True)
            if res.returncode != 0:
                raise AssertionError("colmap %s failed: %s" % (step[0], res.stderr[-2000:]))
        models = sorted(os.listdir(os.path.join(work, "sparse")))
        if not models:
            raise AssertionError("colmap made no model")
        subprocess.run(["colmap", "model_converter", "--input_path", os.path.join(work, "sparse", models[0]),
                        "--output_path", work, "--output_type", "TXT"], check=True, capture_output=True)
    with open(cameras) as f:
        line = [l for l in f if l.strip() and not l.startswith("#")][0].split()
    assert line[1] == "OPENCV", line
    return [float(v) for v in line[4:]]


def ours_ideal(lens, u, v):
    x, y = (u - lens["cx"]) / lens["fx"], (v - lens["cy"]) / lens["fy"]
    k1, k2, dx, dy, p1, p2 = (list(lens["selfcal"]) + [0.0] * 6)[:6]
    r2 = x * x + y * y
    s = (k2 * r2 + k1) * r2 + 1.0
    return (x * s + p2 * (2 * x * x + r2) + 2 * p1 * x * y + dx,
            y * s + 2 * p2 * x * y + p1 * (2 * y * y + r2) + dy)


def peer_ideal(cam, u, v):
    """Undistorts pixel (u, v) through COLMAP's OPENCV model by fixed-point steps."""
    fx, fy, cx, cy, k1, k2, p1, p2 = cam
    xd, yd = (u - cx) / fx, (v - cy) / fy
    x, y = xd, yd
    for _ in range(50):
        r2 = x * x + y * y
        rad = 1 + k1 * r2 + k2 * r2 * r2
        dxt = 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
        dyt = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
        x, y = (xd - dxt) / rad, (yd - dyt) / rad
    return x, y


def radial_displacement(ideal, lens, points):
    """Mean outward displacement, pixels, of the recorded pixels at `points` (offsets from
    the frame centre) from where an ideal pinhole of focal fx would put them: positive is
    pincushion."""
    cx, cy, f = (lens["W"] - 1) / 2, (lens["H"] - 1) / 2, lens["fx"]
    total = 0.0
    for du, dv in points:
        x, y = ideal(cx + du, cy + dv)
        r = math.hypot(du, dv)
        total += (du * (du - f * x) + dv * (dv - f * y)) / r
    return total / len(points)


def inside(poly, x, y):
    """Even-odd test of the points (x, y) (arrays) against the polygon."""
    import numpy as np
    hit = np.zeros(len(x), bool)
    for (x1, y1), (x2, y2) in zip(poly, poly[1:] + poly[:1]):
        hit ^= ((y1 > y) != (y2 > y)) & (x < (x2 - x1) * (y - y1) / (y2 - y1) + x1)
    return hit


def robust_plane(pts):
    """z = c0 + c1 x + c2 y fitted to the points (n x 3) with outliers beyond 2.5 robust
    sigmas trimmed, refitted until stable; the coefficients and the kept mask."""
    import numpy as np
    a = np.c_[np.ones(len(pts)), pts[:, 0], pts[:, 1]]
    keep = np.ones(len(pts), bool)
    for _ in range(8):
        c = np.linalg.lstsq(a[keep], pts[keep, 2], rcond=None)[0]
        r = pts[:, 2] - a @ c
        keep = np.abs(r) < 2.5 * 1.4826 * np.median(np.abs(r[keep]))
    return c, keep


def similarity(src, dst):
    """Scale s, rotation r and shift t with dst ~ s r src + t, least squares (n x 3 each)."""
    import numpy as np
    ms, md = src.mean(0), dst.mean(0)
    u, d, vt = np.linalg.svd((dst - md).T @ (src - ms))
    e = np.eye(3)
    e[2, 2] = np.sign(np.linalg.det(u @ vt))
    r = u @ e @ vt
    s = np.trace(np.diag(d) @ e) / ((src - ms) ** 2).sum()
    return s, r, md - s * r @ ms


def quat_matrix(w, x, y, z):
    import numpy as np
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def peer_to_our_frame(report, work):
    """The similarity that maps COLMAP's camera centres onto the build's (UTM east, north and
    height above take-off), as a function of n x 3 points; and the photo names with both
    centres, ours and the peer's mapped ones, in COLMAP's order."""
    import numpy as np
    ours = {os.path.basename(s["file"]): (s["E"], s["N"], s["h"]) for s in report["shots"]}
    with open(os.path.join(work, "images.txt")) as f:
        rows = [l.split() for l in f if l.strip() and not l.startswith("#")][0::2]
    names, src, dst = [], [], []
    for v in rows:
        if v[9] in ours:
            r = quat_matrix(*[float(q) for q in v[1:5]])
            names.append(v[9])
            src.append(-r.T @ np.array([float(q) for q in v[5:8]]))
            dst.append(ours[v[9]])
    origin = np.array(dst).mean(0)  # metres near zero keep the fit well conditioned
    s, r, t = similarity(np.array(src), np.array(dst) - origin)
    mapped = lambda pts: s * np.asarray(pts) @ r.T + t + origin
    return mapped, names, np.array(dst), mapped(np.array(src))


def peer_points_in_our_frame(report, work):
    """COLMAP's points, UTM east, north and height above take-off, by the similarity of its
    camera centres onto the build's."""
    import numpy as np
    mapped = peer_to_our_frame(report, work)[0]
    with open(os.path.join(work, "points3D.txt")) as f:
        pts = np.array([[float(q) for q in l.split()[1:4]] for l in f if l.strip() and not l.startswith("#")])
    return mapped(pts)


def recorded_heights():
    """The drone's recorded relative altitude of every photo, by file name."""
    import csv
    with open(os.path.join(FLIGHT, "expected-metadata.csv"), newline="") as f:
        return {row["FileName"]: float(row["RelativeAltitude"]) for row in csv.DictReader(f)}


def camera_heights_off_record(report, work):
    """RMS, metres, of our and of the peer's camera heights about the drone's recorded ones,
    after the plane (in east and north) that best fits their differences is removed: a tilt
    or shift of the whole block is the frame's business. The drone held its height along
    every line; a block bent by the lens (a dome) shows as camera heights that sag at the
    ends of each line."""
    import numpy as np
    _, names, ours, peer = peer_to_our_frame(report, work)
    record = recorded_heights()
    rec = np.array([record[n] for n in names])
    a = np.c_[np.ones(len(names)), ours[:, 0] - ours[:, 0].mean(), ours[:, 1] - ours[:, 1].mean()]

    def rms(h):
        d = h - rec
        e = d - a @ np.linalg.lstsq(a, d, rcond=None)[0]
        return float(np.sqrt((e ** 2).mean()))
    return rms(ours[:, 2]), rms(peer[:, 2])


def dsm_cells(npz):
    """The terrain model's cells as (east, north, height) rows, finite heights only."""
    import numpy as np
    z = np.load(npz)
    grid, cell = z["Z"], float(z["cell"])
    rows, cols = np.mgrid[0:grid.shape[0], 0:grid.shape[1]]
    pts = np.c_[(float(z["E0"]) + (cols + 0.5) * cell).ravel(), (float(z["N0"]) - (rows + 0.5) * cell).ravel(),
                grid.ravel()]
    return pts[np.isfinite(pts[:, 2])]


class PeerLens(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("TSL_PEER_COLMAP"):
            self.skipTest("set TSL_PEER_COLMAP=1 to compare with COLMAP (many minutes on a CPU)")
        self.exe = os.environ.get("TSL_EXE")
        if not self.exe:
            self.skipTest("TSL_EXE is not set")
        if not os.path.isdir(FLIGHT):
            self.skipTest("no Brighton flight at " + FLIGHT)
        if shutil.which("colmap") is None:
            self.skipTest("colmap is not installed")
        self.cache = os.environ.get("TSL_PEER_CACHE") or os.path.join(os.path.dirname(self.exe), "peer_cache")

    def test_open_ground_flat_against_peer_plane(self):
        try:
            import numpy as np
        except ImportError:
            self.skipTest("numpy is not installed")
        lens = build_lens(self.exe, self.cache)
        peer_camera(lens, self.cache)
        with open(os.path.join(self.cache, "ours", "ortho_report.json")) as f:
            report = json.load(f)
        peer = peer_points_in_our_frame(report, os.path.join(self.cache, "colmap"))
        peer = peer[inside(OPEN_GROUND, peer[:, 0], peer[:, 1])]
        plane, _ = robust_plane(peer)
        cells = dsm_cells(os.path.join(self.cache, "ours", "ortho_surface.npz"))
        cells = cells[inside(OPEN_GROUND, cells[:, 0], cells[:, 1])]
        _, ground = robust_plane(cells)  # our ground cells: trees trimmed by our own plane
        cells = cells[ground]
        off = cells[:, 2] - (plane[0] + plane[1] * cells[:, 0] + plane[2] * cells[:, 1])
        rms = float(np.sqrt((off ** 2).mean()))
        print("open ground: %d cells, RMS %.3f m from the peer's plane (mean %+.3f m, spread %.3f m), %d peer points"
              % (len(cells), rms, off.mean(), off.std(), len(peer)))
        self.assertGreater(len(peer), 500)
        self.assertLessEqual(rms, FLAT_RMS_M)

    def test_radial_displacement_agrees_with_colmap(self):
        lens = build_lens(self.exe, self.cache)
        cam = peer_camera(lens, self.cache)
        half_w, half_h = (lens["W"] - 1) / 2, (lens["H"] - 1) / 2
        places = {
            "1500 px": [(1500 * math.cos(a), 1500 * math.sin(a)) for a in (k * math.pi / 18 for k in range(36))],
            "long edges": [(half_w, 0), (-half_w, 0)],
            "corners": [(half_w, half_h), (-half_w, half_h), (half_w, -half_h), (-half_w, -half_h)],
        }
        figures = {}
        for name, points in places.items():
            figures[name] = (radial_displacement(lambda u, v: ours_ideal(lens, u, v), lens, points),
                             radial_displacement(lambda u, v: peer_ideal(cam, u, v), lens, points))
        print("radial displacement, px (ours, COLMAP):", {k: tuple(round(x, 1) for x in v) for k, v in figures.items()})
        try:
            with open(os.path.join(self.cache, "ours", "ortho_report.json")) as f:
                heights = camera_heights_off_record(json.load(f), os.path.join(self.cache, "colmap"))
            print("camera heights about the recorded ones, a plane removed, RMS m (ours, COLMAP): (%.2f, %.2f)" % heights)
        except ImportError:
            pass  # numpy is missing: the figure is only a hint
        for name, (ours, peer) in figures.items():
            self.assertLessEqual(abs(ours - peer), FRACTION * abs(peer), "%s: %s" % (name, figures))


if __name__ == "__main__":
    unittest.main()

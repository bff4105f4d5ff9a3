"""Which lens is right on the real Brighton flight, judged by measures that owe nothing to
our own adjustment. On a flat site photographed straight down in parallel lines, the radial
term of a lens trades with a bending of the whole block (a dome or a bowl): both fit the tie
points almost equally well, so agreement with another reconstruction's lens proves little.
Three measures decide instead:
- the peer's own observations (COLMAP's points and tracks), adjusted again by COLMAP with
  its camera held at our lens, must fit them nearly as well as its own lens does;
- that block must keep the drone's barometric heights (the drone held its height along each
  line) at least as well as the peer's own block, and our block within a fifth of a metre;
- the peer's points on the park's open ground must lie at least as flat.

The peer takes many minutes on a CPU, so the test runs only when TSL_PEER_COLMAP is set and
skips visibly otherwise. It shares the cached builds of peer_lens_test (TSL_PEER_CACHE)."""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_lens_test as peer  # noqa: E402

# COLMAP's mean reprojection error with its camera held at our lens may exceed its own lens's
# by this share: measured +0.6 % (0.768 against 0.763 px); a lens the data reject, no
# distortion at all, costs +14 %.
MAX_REPROJECTION_GROWTH = 0.02
# Our camera heights about the barometric record, a plane removed: measured 0.14 m (the
# record's steps are 0.1 m); the peer's own block strays 0.31 m, sagging at the line ends.
MAX_HEIGHT_RMS_M = 0.2


def ours_as_opencv(lens):
    """Our lens as COLMAP OPENCV parameters fx, fy, cx, cy, k1, k2, p1, p2: the principal
    point and distortion terms that best reproduce our pixel-to-ray mapping over the frame
    (least squares on a 41 x 23 grid, fx and fy kept). Our terms map a recorded pixel to its
    ray; COLMAP's map a ray to its pixel, so they differ, and the fit stays within a pixel or
    so at worst in the corners."""
    import numpy as np
    from scipy.optimize import least_squares
    us, vs = np.meshgrid(np.linspace(0, lens["W"] - 1, 41), np.linspace(0, lens["H"] - 1, 23))
    us, vs = us.ravel(), vs.ravel()
    xi, yi = np.array([peer.ours_ideal(lens, u, v) for u, v in zip(us, vs)]).T

    def residuals(p):
        cx, cy, k1, k2, p1, p2 = p
        r2 = xi * xi + yi * yi
        radial = 1 + k1 * r2 + k2 * r2 * r2
        xd = xi * radial + 2 * p1 * xi * yi + p2 * (r2 + 2 * xi * xi)
        yd = yi * radial + p1 * (r2 + 2 * yi * yi) + 2 * p2 * xi * yi
        return np.r_[lens["fx"] * xd + cx - us, lens["fy"] * yd + cy - vs]

    fit = least_squares(residuals, [lens["cx"], lens["cy"], 0, 0, 0, 0], x_scale=[10, 10, 0.01, 0.01, 0.001, 0.001])
    return [lens["fx"], lens["fy"]] + [float(v) for v in fit.x]


def held_at(work, out, params):
    """COLMAP's model in `work` adjusted again with its camera held at `params` (text model
    written to `out`, reused when present)."""
    if os.path.exists(os.path.join(out, "points3D.txt")):
        return out
    start = out + "_start"
    shutil.rmtree(start, ignore_errors=True)
    os.makedirs(start)
    for name in ("images.txt", "points3D.txt"):
        shutil.copy(os.path.join(work, name), start)
    with open(os.path.join(work, "cameras.txt")) as f:
        rows = [line.split() for line in f if line.strip() and not line.startswith("#")]
    with open(os.path.join(start, "cameras.txt"), "w") as f:
        for row in rows:
            f.write(" ".join(row[:4] + ["%.12g" % v for v in params]) + "\n")
    os.makedirs(out, exist_ok=True)
    held = ["--BundleAdjustment.refine_focal_length", "0", "--BundleAdjustment.refine_principal_point", "0",
            "--BundleAdjustment.refine_extra_params", "0", "--BundleAdjustment.max_num_iterations", "200"]
    subprocess.run(["colmap", "bundle_adjuster", "--input_path", start, "--output_path", out] + held,
                   check=True, capture_output=True)
    subprocess.run(["colmap", "model_converter", "--input_path", out, "--output_path", out, "--output_type", "TXT"],
                   check=True, capture_output=True)
    return out


def mean_reprojection_px(work):
    """Mean distance, pixels, between every observation of a COLMAP text model and its
    point projected through the model's OPENCV camera (computed afresh: the error stored
    with the points is the mapper's, not the latest adjustment's)."""
    import numpy as np
    with open(os.path.join(work, "cameras.txt")) as f:
        cam = [line.split() for line in f if line.strip() and not line.startswith("#")][0]
    fx, fy, cx, cy, k1, k2, p1, p2 = (float(v) for v in cam[4:12])
    points = {}
    with open(os.path.join(work, "points3D.txt")) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                v = line.split()
                points[int(v[0])] = [float(q) for q in v[1:4]]
    with open(os.path.join(work, "images.txt")) as f:
        rows = [line.split() for line in f if not line.startswith("#")]
    errors = []
    for head, obs in zip(rows[0::2], rows[1::2]):
        r = peer.quat_matrix(*[float(q) for q in head[1:5]])
        t = np.array([float(q) for q in head[5:8]])
        obs = np.array([float(q) for q in obs]).reshape(-1, 3)
        obs = obs[obs[:, 2] >= 0]
        xc = np.array([points[int(i)] for i in obs[:, 2]]) @ r.T + t
        x, y = xc[:, 0] / xc[:, 2], xc[:, 1] / xc[:, 2]
        r2 = x * x + y * y
        radial = 1 + k1 * r2 + k2 * r2 * r2
        u = fx * (x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)) + cx
        v = fy * (y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y) + cy
        errors.append(np.hypot(u - obs[:, 0], v - obs[:, 1]))
    return float(np.concatenate(errors).mean())


def open_ground_rms_m(report, work):
    """RMS, metres, of the peer's points on the park's open ground about their own robust
    plane, in our frame."""
    import numpy as np
    pts = peer.peer_points_in_our_frame(report, work)
    pts = pts[peer.inside(peer.OPEN_GROUND, pts[:, 0], pts[:, 1])]
    plane, keep = peer.robust_plane(pts)
    off = pts[keep, 2] - (plane[0] + plane[1] * pts[keep, 0] + plane[2] * pts[keep, 1])
    return float(np.sqrt((off ** 2).mean()))


class LensTruth(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("TSL_PEER_COLMAP"):
            self.skipTest("set TSL_PEER_COLMAP=1 to judge the lens with COLMAP (many minutes on a CPU)")
        self.exe = os.environ.get("TSL_EXE")
        if not self.exe:
            self.skipTest("TSL_EXE is not set")
        if not os.path.isdir(peer.FLIGHT):
            self.skipTest("no Brighton flight at " + peer.FLIGHT)
        if shutil.which("colmap") is None:
            self.skipTest("colmap is not installed")
        try:
            import numpy  # noqa: F401
            import scipy  # noqa: F401
        except ImportError:
            self.skipTest("numpy and scipy are needed")
        self.cache = os.environ.get("TSL_PEER_CACHE") or os.path.join(os.path.dirname(self.exe), "peer_cache")

    def test_peer_observations_accept_our_lens_and_keep_the_block_level(self):
        lens = peer.build_lens(self.exe, self.cache)
        own = peer.peer_camera(lens, self.cache)
        work = os.path.join(self.cache, "colmap")
        with open(os.path.join(self.cache, "ours", "ortho_report.json")) as f:
            report = json.load(f)
        # The peer's model adjusted again at its own lens too, so both sides went through the
        # same adjustment (the mapper's last step filters and re-triangulates after it).
        theirs = held_at(work, os.path.join(self.cache, "held_peer_lens"), own)
        mine = held_at(work, os.path.join(self.cache, "held_our_lens"), ours_as_opencv(lens))
        reproj = (mean_reprojection_px(theirs), mean_reprojection_px(mine))
        ours_h, theirs_h = peer.camera_heights_off_record(report, theirs)
        mine_h = peer.camera_heights_off_record(report, mine)[1]
        ground = (open_ground_rms_m(report, theirs), open_ground_rms_m(report, mine))
        print("peer's observations at its own lens / at ours: reprojection %.4f / %.4f px, camera heights about "
              "the barometer %.3f / %.3f m RMS (our block %.3f m), open ground about its plane %.3f / %.3f m"
              % (reproj + (theirs_h, mine_h, ours_h) + ground))
        self.assertLessEqual(reproj[1], reproj[0] * (1 + MAX_REPROJECTION_GROWTH))
        self.assertLessEqual(ours_h, MAX_HEIGHT_RMS_M)
        self.assertLessEqual(mine_h, theirs_h)
        self.assertLessEqual(ground[1], ground[0])


if __name__ == "__main__":
    unittest.main()

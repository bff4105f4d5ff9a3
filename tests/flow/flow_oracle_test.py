"""Optical flow of the flow test command against known smooth flows and against OpenCV.

Each pair is made from a source image b and a ground-truth flow F by sampling a(x) =
b(x + F(x)), so the flow from a to b is F exactly at every pixel. Sources are generated
ground textures and, when ../shared/data is present, grey crops of real drone photos; flows
are translations, affine maps and sinusoidal warps from a fraction of a pixel to 20 px.
Our DIS runs through `tessaly __flowtest` with FLOW=dis; cv2.DISOpticalFlow runs with the
medium preset and the same settings (12 descent iterations, patch 12, stride 8, finest scale
1). Endpoint errors are measured away from the border, where both see the whole window.
"""
import os
import subprocess
import sys
import tempfile
import unittest

try:
    import cv2
    import numpy as np
except ImportError:
    print("skipped: python3-opencv or numpy missing")
    sys.exit(77)

EXE = os.environ.get("TSL_EXE", "")
if not EXE or not os.path.exists(EXE):
    print("skipped: TSL_EXE is not set")
    sys.exit(77)

W, H = 320, 240
MARGIN = 24  # pixels left out at every side: the flow there points outside or near the edge
PHOTO_DIR = os.path.join(os.environ.get("TSL_SOURCE_DIR", "."), "..", "shared", "data", "dji-phantom3-brighton-beach")


def ground_texture(seed):
    """Fields, tracks and speckle: band-limited noise at three scales plus a few edges."""
    rng = np.random.default_rng(seed)
    img = np.zeros((H, W), np.float32)
    for sigma, amp in ((1.0, 0.35), (3.0, 0.4), (9.0, 0.6)):
        n = cv2.GaussianBlur(rng.standard_normal((H, W)).astype(np.float32), (0, 0), sigma)
        img += amp * n / (n.std() + 1e-6)
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)
    img += 0.8 * (np.sin(xx * 0.05 + yy * 0.02) > 0.6)
    img -= img.min()
    return np.round(255 * img / img.max())


def photo_crop(name, x0, y0):
    path = os.path.join(PHOTO_DIR, name)
    g = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    if g is None:
        return None
    g = cv2.resize(g, (g.shape[1] // 4, g.shape[0] // 4), interpolation=cv2.INTER_AREA)
    return g[y0:y0 + H, x0:x0 + W].astype(np.float32)


def flow_field(kind, mag):
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)
    cx, cy = W / 2, H / 2
    if kind == "shift":
        return np.full((H, W), 0.8 * mag, np.float32), np.full((H, W), -0.6 * mag, np.float32)
    if kind == "affine":
        # rotation and scale about the centre plus a shift
        a = 0.02 * mag / 10
        u = 0.7 * mag + a * (xx - cx) - 0.5 * a * (yy - cy)
        v = 0.4 * mag + 0.5 * a * (xx - cx) + a * (yy - cy)
        return u.astype(np.float32), v.astype(np.float32)
    # sinusoidal: smooth waves of about two image widths
    u = mag * (0.6 + 0.4 * np.sin(2 * np.pi * xx / 300 + 0.5) * np.cos(2 * np.pi * yy / 260))
    v = mag * 0.5 * np.cos(2 * np.pi * xx / 350) * np.sin(2 * np.pi * yy / 280 + 1.0)
    return u.astype(np.float32), v.astype(np.float32)


def make_pair(b, u, v):
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)
    a = cv2.remap(b, xx + u, yy + v, cv2.INTER_CUBIC, borderMode=cv2.BORDER_REFLECT)
    return np.clip(np.round(a), 0, 255), b


def epe(fu, fv, u, v):
    m = (slice(MARGIN, H - MARGIN), slice(MARGIN, W - MARGIN))
    return float(np.mean(np.hypot(fu[m] - u[m], fv[m] - v[m])))


def run_ours(a, b, flow, tmp):
    pa, pb, po = (os.path.join(tmp, n) for n in ("a.npy", "b.npy", "o.npy"))
    np.save(pa, a.astype(np.float32))
    np.save(pb, b.astype(np.float32))
    env = dict(os.environ)
    env.pop("FLOW", None)
    if flow:
        env["FLOW"] = flow
    r = subprocess.run([EXE, "__flowtest", pa, pb, po], env=env, capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError(f"__flowtest failed ({r.returncode}): {r.stderr}")
    out = np.load(po)
    return out[..., 0], out[..., 1]


def run_cv2(a, b):
    d = cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM)
    d.setGradientDescentIterations(12)
    d.setPatchSize(12)
    d.setPatchStride(8)
    d.setFinestScale(1)
    f = d.calc(a.astype(np.uint8), b.astype(np.uint8), None)
    return f[..., 0], f[..., 1]


SLOW = os.environ.get("TSL_SLOW_TESTS") == "1"


def sources():
    """One generated texture and one photo crop; with TSL_SLOW_TESTS=1 two of each."""
    out = [("texture1", ground_texture(1))] + ([("texture2", ground_texture(2))] if SLOW else [])
    photos = (("DJI_0018.JPG", 300, 200), ("DJI_0024.JPG", 150, 200)) if SLOW else (("DJI_0018.JPG", 300, 200),)
    for name, x0, y0 in photos:
        crop = photo_crop(name, x0, y0)
        if crop is None:
            print(f"photo {name} absent: real-photo pairs skipped", file=sys.stderr)
            continue
        out.append((name, crop))
    return out


class DisAgainstOpenCv(unittest.TestCase):
    # cv2 reaches a few hundredths of a pixel on the easiest pairs; 0.02 px absolute slack
    # keeps the 1.2 ratio meaningful there without letting a real regression through.
    RATIO = 1.2
    SLACK_PX = 0.02

    def test_dis_endpoint_error_is_within_1_2x_of_opencv(self):
        rows = []
        with tempfile.TemporaryDirectory() as tmp:
            for sname, b in sources():
                for kind in ("shift", "affine", "sine"):
                    for mag in (0.4, 3.0, 8.0, 20.0):
                        u, v = flow_field(kind, mag)
                        a, bb = make_pair(b, u, v)
                        ou, ov = run_ours(a / 255.0, bb / 255.0, "dis", tmp)
                        cu, cv = run_cv2(a, bb)
                        rows.append((sname, kind, mag, epe(ou, ov, u, v), epe(cu, cv, u, v)))
        total_ours = sum(r[3] for r in rows)
        total_cv = sum(r[4] for r in rows)
        for r in rows:
            print("%-14s %-6s %5.1f px  ours %.3f  cv2 %.3f" % r, file=sys.stderr)
        print(f"mean EPE ours {total_ours / len(rows):.4f} cv2 {total_cv / len(rows):.4f}", file=sys.stderr)
        self.assertLessEqual(total_ours, self.RATIO * total_cv)
        for sname, kind, mag, ours, theirs in rows:
            with self.subTest(source=sname, kind=kind, mag=mag):
                self.assertLessEqual(ours, self.RATIO * theirs + self.SLACK_PX)


def fb_error(fu, fv, bu, bv):
    """Forward-backward disagreement as the dense ties measure it: the backward flow read
    bilinearly at the forward-displaced position, zero outside."""
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)
    su = cv2.remap(bu, xx + fu, yy + fv, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    sv = cv2.remap(bv, xx + fu, yy + fv, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    return np.hypot(fu + su, fv + sv)


class RaisedBlock(unittest.TestCase):
    """A disc displaced against still ground, as a tree crown or roof stands out of a ground
    rendering seen from two places: both directions must find it, so that the
    forward-backward check (0.4 px) keeps the disc's inside as often as OpenCV's flow does."""

    def test_forward_backward_agrees_on_a_displaced_disc_as_often_as_opencv(self):
        yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)
        disc = np.hypot(xx - W / 2, yy - H / 2) < 80
        inner = np.hypot(xx - W / 2, yy - H / 2) < 60
        with tempfile.TemporaryDirectory() as tmp:
            for sname, b in sources():
                for mag in (4.0, 12.0, 24.0):
                    u = np.where(disc, 0.8 * mag, 0).astype(np.float32)
                    v = np.where(disc, 0.6 * mag, 0).astype(np.float32)
                    a, bb = make_pair(b, u, v)
                    ours = fb_error(*run_ours(a / 255.0, bb / 255.0, "dis", tmp), *run_ours(bb / 255.0, a / 255.0, "dis", tmp))
                    theirs = fb_error(*run_cv2(a, bb), *run_cv2(bb, a))
                    kept_ours, kept_cv = float(np.mean(ours[inner] < 0.4)), float(np.mean(theirs[inner] < 0.4))
                    print("disc %-14s %4.1f px  kept ours %.3f  cv2 %.3f" % (sname, mag, kept_ours, kept_cv),
                          file=sys.stderr)
                    with self.subTest(source=sname, mag=mag):
                        # The floor holds where OpenCV's flow keeps most of the disc; where it
                        # keeps little (a 24 px shift over DJI_0024's faint texture: 16 %), the
                        # comparison alone says what the case can.
                        if kept_cv > 0.5:
                            self.assertGreater(kept_ours, 0.5)
                        self.assertGreaterEqual(kept_ours, kept_cv - 0.05)


class LucasKanade(unittest.TestCase):
    def test_lk_endpoint_error_is_below_a_tenth_of_a_pixel_on_texture(self):
        # Lucas-Kanade steps at most 2 px per iteration and level, and its 9 x 9 windows see
        # about 4 px at the finest level: shifts of a few pixels are its working range.
        with tempfile.TemporaryDirectory() as tmp:
            for sname, b in sources():
                gx = cv2.Sobel(b, cv2.CV_32F, 1, 0)
                gy = cv2.Sobel(b, cv2.CV_32F, 0, 1)
                energy = cv2.blur(gx * gx + gy * gy, (9, 9))
                textured = energy > np.percentile(energy, 50)
                for kind, mag in (("shift", 0.3), ("shift", 2.0), ("affine", 2.0), ("sine", 1.5)):
                    u, v = flow_field(kind, mag)
                    a, bb = make_pair(b, u, v)
                    ou, ov = run_ours(a / 255.0, bb / 255.0, None, tmp)
                    m = np.zeros_like(textured)
                    m[MARGIN:H - MARGIN, MARGIN:W - MARGIN] = True
                    m &= textured
                    err = float(np.mean(np.hypot(ou - u, ov - v)[m]))
                    print("LK %-14s %-6s %4.1f px  EPE %.3f" % (sname, kind, mag, err), file=sys.stderr)
                    with self.subTest(source=sname, kind=kind, mag=mag):
                        self.assertLess(err, 0.1)


if __name__ == "__main__":
    unittest.main()

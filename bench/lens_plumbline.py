#!/usr/bin/python3
"""Plumb lines: long straight edges traced in the photos, a judge of a lens that owes nothing
to tie points or a bundle adjustment. A straight line in the world stays straight through a
pinhole, so the right lens, undistorting a traced edge, makes it straight; a wrong radial
term bows it, most where it runs far from the frame centre.

    /usr/bin/python3 bench/lens_plumbline.py PEER_CACHE [FLIGHT]

PEER_CACHE is the cache of tests/adjust/peer_lens_test.py (our report under ours/, COLMAP's
text model under colmap/); FLIGHT defaults to the Brighton flight. Prints, per traced line,
how far it strays from straight through no lens, ours and COLMAP's, and the radial lens that
straightens the lines best.

A caveat that decides what the figures can say: an edge on the ground is straight in space
only where the ground is flat along it. A road that sags by a few centimetres over the frame
bows its image off the nadir exactly as a radial term does, so ground edges judge a lens only
as far as the ground is known to be flat; only edges straight in space (roof lines) escape.

Edges are found as chains of nearly collinear line segments (OpenCV's LSD on a quarter-size
copy), then located to a fraction of a pixel on the full-size photo by the gradient peak
across the edge. A lens is given as a function from full-size pixel arrays (u, v) to
lens-ideal normalised coordinates (x, y)."""
import math
import os
import sys

import numpy as np

# The quarter-size copy finds the chains: at full size LSD breaks ragged natural edges (grass
# beside asphalt) into short pieces.
FIND_SCALE = 4
# Segments join a chain when they turn by at most this much and lie this close (full-size
# pixels) to the chain's line: a lens of 50 px in the corners bows an edge across the frame
# by about 10 px.
JOIN_DEG = 2.5
JOIN_OFF_PX = 14.0
JOIN_GAP_PX = 600.0
# Segments shorter than this (full-size pixels) are texture, not edges.
MIN_SEGMENT_PX = 80.0
# Sample spacing along a chain and the half length of the profile across it, full-size px.
STEP_PX = 6.0
PROFILE_PX = 10
# A refined sample is kept only where the gradient across the edge is this strong (grey
# levels per pixel, after the blur) and has the segment's sign.
MIN_GRADIENT = 3.0
BLUR_SIGMA_PX = 1.5


def segments(gray):
    """LSD segments of the quarter-size copy, in full-size pixels, longer than the minimum:
    rows (x1, y1, x2, y2). LSD orients a segment so that the darker side lies on its left."""
    import cv2
    small = cv2.resize(gray, (gray.shape[1] // FIND_SCALE, gray.shape[0] // FIND_SCALE), interpolation=cv2.INTER_AREA)
    found = cv2.createLineSegmentDetector(cv2.LSD_REFINE_STD).detect(small)[0]
    if found is None:
        return np.zeros((0, 4))
    seg = (found.reshape(-1, 4).astype(np.float64) + 0.5) * FIND_SCALE - 0.5
    length = np.hypot(seg[:, 2] - seg[:, 0], seg[:, 3] - seg[:, 1])
    return seg[length >= MIN_SEGMENT_PX]


def _line_of(points):
    """Centroid, unit direction and unit normal of the total least squares line."""
    c = points.mean(0)
    _, _, vt = np.linalg.svd(points - c)
    d = vt[0]
    return c, d, np.array([-d[1], d[0]])


def chains(seg):
    """Greedy chains of segments that continue one another: same orientation (with the same
    dark side), close to the chain's line, with gaps below the limit along it. Longest
    segments seed first. Returns lists of segment rows."""
    order = np.argsort(-np.hypot(seg[:, 2] - seg[:, 0], seg[:, 3] - seg[:, 1]))
    used = np.zeros(len(seg), bool)
    angle = np.arctan2(seg[:, 3] - seg[:, 1], seg[:, 2] - seg[:, 0])
    out = []
    for s in order:
        if used[s]:
            continue
        used[s] = True
        members = [s]
        grew = True
        while grew:
            grew = False
            pts = np.concatenate([seg[members, 0:2], seg[members, 2:4]])
            c, d, nrm = _line_of(pts)
            heading = math.atan2(d[1], d[0])
            if np.cos(heading - angle[members[0]]) < 0:
                heading += math.pi
            t = (pts - c) @ d
            lo, hi = t.min(), t.max()
            for k in np.flatnonzero(~used):
                if abs(math.remainder(angle[k] - heading, 2 * math.pi)) > math.radians(JOIN_DEG):
                    continue
                ends = seg[k].reshape(2, 2)
                if np.abs((ends - c) @ nrm).max() > JOIN_OFF_PX:
                    continue
                tk = (ends - c) @ d
                gap = max(tk.min() - hi, lo - tk.max(), 0.0)
                if gap > JOIN_GAP_PX:
                    continue
                used[k] = True
                members.append(k)
                grew = True
        out.append(seg[members])
    return out


def refine(gray_blur, chain):
    """Subpixel edge samples (n x 2, full-size pixels) along the segments of a chain: the
    gradient peak across each segment, every STEP_PX."""
    h, w = gray_blur.shape
    samples = []
    offsets = np.arange(-PROFILE_PX, PROFILE_PX + 1, dtype=np.float64)
    for x1, y1, x2, y2 in chain:
        length = math.hypot(x2 - x1, y2 - y1)
        d = np.array([x2 - x1, y2 - y1]) / length
        nrm = np.array([-d[1], d[0]])  # towards the dark side
        for t in np.arange(STEP_PX / 2, length, STEP_PX):
            p = np.array([x1, y1]) + t * d
            prof_xy = p[None, :] + offsets[:, None] * nrm[None, :]
            if prof_xy[:, 0].min() < 1 or prof_xy[:, 1].min() < 1 or prof_xy[:, 0].max() > w - 2 or \
                    prof_xy[:, 1].max() > h - 2:
                continue
            prof = _bilinear(gray_blur, prof_xy[:, 0], prof_xy[:, 1])
            grad = prof[:-2] - prof[2:]  # positive where it darkens along the normal
            k = int(np.argmax(grad))
            if grad[k] / 2 < MIN_GRADIENT or k == 0 or k == len(grad) - 1:
                continue
            a, b, c = grad[k - 1], grad[k], grad[k + 1]
            denom = a - 2 * b + c
            shift = 0.5 * (a - c) / denom if denom < 0 else 0.0
            samples.append(p + (offsets[k + 1] + shift) * nrm)
    return np.array(samples).reshape(-1, 2)


def _bilinear(img, x, y):
    x0, y0 = np.floor(x).astype(int), np.floor(y).astype(int)
    fx, fy = x - x0, y - y0
    return ((img[y0, x0] * (1 - fx) + img[y0, x0 + 1] * fx) * (1 - fy) +
            (img[y0 + 1, x0] * (1 - fx) + img[y0 + 1, x0 + 1] * fx) * fy)


def trace(gray, min_span_px):
    """The photo's plumb lines: subpixel samples of every chain spanning at least
    `min_span_px`, each a n x 2 array of full-size pixels. Samples off the chain's line by more
    than three robust sigmas (a shadow or a kerb stone the edge passes) are dropped."""
    import cv2
    blur = cv2.GaussianBlur(gray.astype(np.float32), (0, 0), BLUR_SIGMA_PX).astype(np.float64)
    lines = []
    for chain in chains(segments(gray)):
        ends = np.concatenate([chain[:, 0:2], chain[:, 2:4]])
        c, d, _ = _line_of(ends)
        t = (ends - c) @ d
        if t.max() - t.min() < min_span_px:
            continue
        pts = refine(blur, chain)
        if len(pts) < 20:
            continue
        pts = _trim(pts)
        if len(pts) >= 20:
            lines.append(pts)
    return lines


def _trim(pts):
    """Drops samples beyond three robust sigmas of a quadratic along the line (the bow a lens
    may give is kept; an outlier is not)."""
    keep = np.ones(len(pts), bool)
    for _ in range(4):
        c, d, nrm = _line_of(pts[keep])
        t, off = (pts - c) @ d, (pts - c) @ nrm
        coef = np.polyfit(t[keep], off[keep], 2)
        r = off - np.polyval(coef, t)
        s = 1.4826 * np.median(np.abs(r[keep])) + 0.05
        keep = np.abs(r) < 3 * s
    return pts[keep]


def deviation(points_px, ideal, focal):
    """How far the undistorted line strays from straight: (RMS about its line, bow), pixels
    at the focal length `focal`. The bow is the sagitta of the best quadratic over the line's
    span, positive when the middle bulges towards the frame centre (what a pincushion lens
    does to a straight line left distorted)."""
    x, y = ideal(points_px[:, 0], points_px[:, 1])
    p = np.c_[x, y] * focal
    c, d, nrm = _line_of(p)
    t, off = (p - c) @ d, (p - c) @ nrm
    rms = float(np.sqrt((off ** 2).mean()))
    coef = np.polyfit(t, off, 2)
    half = (t.max() - t.min()) / 2
    bow = coef[0] * half * half
    # Towards the centre (the origin of the normalised frame) counts positive.
    if np.dot(c, nrm) > 0:
        bow = -bow
    return rms, float(bow)


def radial_ideal(k1, k2, cx, cy, f):
    """A lens-ideal mapping of the self-calibration's radial form about (cx, cy): the ray of
    normalised measured point (x, y) is (x, y)(1 + k1 r^2 + k2 r^4)."""
    def ideal(u, v):
        x, y = (u - cx) / f, (v - cy) / f
        r2 = x * x + y * y
        s = 1 + (k1 + k2 * r2) * r2
        return x * s, y * s
    return ideal


def fit_radial(lines, cx, cy, f):
    """k1, k2 of the radial form that make the lines straightest (least squares of every
    sample's distance to its own line's total least squares fit), and the RMS after."""
    from scipy.optimize import least_squares

    def residuals(k):
        ideal = radial_ideal(k[0], k[1], cx, cy, f)
        out = []
        for pts in lines:
            x, y = ideal(pts[:, 0], pts[:, 1])
            p = np.c_[x, y] * f
            c, _, nrm = _line_of(p)
            out.append((p - c) @ nrm)
        return np.concatenate(out)

    sol = least_squares(residuals, [0.0, 0.0], loss="soft_l1", f_scale=0.5, x_scale=[0.01, 0.01])
    r = residuals(sol.x)
    return float(sol.x[0]), float(sol.x[1]), float(np.sqrt((r ** 2).mean()))


def radial_displacement(ideal, w, h, focal, offsets):
    """Mean outward displacement, pixels, of the recorded pixels at `offsets` from the frame
    centre from where an ideal pinhole of focal `focal` would put them (positive:
    pincushion)."""
    cx, cy = (w - 1) / 2, (h - 1) / 2
    total = 0.0
    for du, dv in offsets:
        x, y = ideal(np.array([cx + du]), np.array([cy + dv]))
        r = math.hypot(du, dv)
        total += (du * (du - focal * x[0]) + dv * (dv - focal * y[0])) / r
    return total / len(offsets)


def frame_places(w, h):
    """The three places where lenses are compared: 1500 px from the centre (36 directions),
    the long edges' midpoints and the corners, as offsets from the frame centre."""
    half_w, half_h = (w - 1) / 2, (h - 1) / 2
    return {
        "1500 px": [(1500 * math.cos(a), 1500 * math.sin(a)) for a in (k * math.pi / 18 for k in range(36))],
        "long edges": [(half_w, 0), (-half_w, 0)],
        "corners": [(half_w, half_h), (-half_w, half_h), (half_w, -half_h), (-half_w, -half_h)],
    }


def main():
    import json
    import cv2
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.path.insert(0, os.path.join(repo, "tests", "adjust"))
    import peer_lens_test as peer
    cache = sys.argv[1]
    flight = sys.argv[2] if len(sys.argv) > 2 else peer.FLIGHT
    with open(os.path.join(cache, "ours", "ortho_report.json")) as f:
        lens = json.load(f)["lens"]
    cam = peer.peer_camera(lens, cache)
    f, cx, cy = lens["fx"], lens["cx"], lens["cy"]
    lenses = {"none": radial_ideal(0, 0, cx, cy, f),
              "ours": np.vectorize(lambda u, v: peer.ours_ideal(lens, u, v)),
              "COLMAP": np.vectorize(lambda u, v: peer.peer_ideal(cam, u, v))}
    lines = []
    for name in sorted(os.listdir(flight)):
        if not name.lower().endswith((".jpg", ".jpeg")):
            continue
        gray = cv2.imread(os.path.join(flight, name), cv2.IMREAD_GRAYSCALE)
        for pts in trace(gray, min(gray.shape) * 0.35):
            lines.append(pts)
            row = ["%s %.2f/%+.2f" % (k, *deviation(pts, fn, f)) for k, fn in lenses.items()]
            print("%s: %d samples about (%.0f, %.0f); RMS/bow px: %s" % (name, len(pts), *pts.mean(0), ", ".join(row)))
    for k, fn in lenses.items():
        d = np.array([deviation(pts, fn, f) for pts in lines]).reshape(-1, 2)
        print("%-6s %d lines: mean RMS %.3f px, mean |bow| %.2f px" % (k, len(d), d[:, 0].mean(), np.abs(d[:, 1]).mean()))
    if lines:
        k1, k2, rms = fit_radial(lines, cx, cy, f)
        fit = radial_ideal(k1, k2, cx, cy, f)
        print("straightest radial lens: k1 %+.4f k2 %+.4f (RMS %.3f px)" % (k1, k2, rms))
        for place, offsets in frame_places(lens["W"], lens["H"]).items():
            print("  radial displacement at %s: plumb %.1f, ours %.1f, COLMAP %.1f px" % (
                place, radial_displacement(fit, lens["W"], lens["H"], f, offsets),
                radial_displacement(lenses["ours"], lens["W"], lens["H"], f, offsets),
                radial_displacement(lenses["COLMAP"], lens["W"], lens["H"], f, offsets)))


if __name__ == "__main__":
    main()

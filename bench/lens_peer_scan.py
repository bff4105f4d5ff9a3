#!/usr/bin/python3
"""How firmly the peer's own observations hold a lens, and what each lens does to the block:
COLMAP's reconstruction of a flight adjusted again with its camera held at lenses on the line
from ours (0) to COLMAP's own (1), and beyond. For each: the mean reprojection error, the
camera heights about the drone's barometric record (a plane removed) and the RMS of the
points on the park's open ground about their plane.

    /usr/bin/python3 bench/lens_peer_scan.py PEER_CACHE [STEP ...]

PEER_CACHE is the cache of tests/adjust/peer_lens_test.py (our report under ours/, COLMAP's
text model under colmap/); the steps default to -1 -0.5 0 0.25 0.5 0.75 1 1.5. The lenses
are mixed in COLMAP's OPENCV parameters. Results are kept under PEER_CACHE/scan_STEP."""
import json
import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "adjust"))
import lens_truth_test as truth  # noqa: E402
import peer_lens_test as peer  # noqa: E402


def main():
    import numpy as np
    cache = sys.argv[1]
    steps = [float(s) for s in sys.argv[2:]] or [-1, -0.5, 0, 0.25, 0.5, 0.75, 1, 1.5]
    with open(os.path.join(cache, "ours", "ortho_report.json")) as f:
        report = json.load(f)
    lens = report["lens"]
    theirs = np.array(peer.peer_camera(lens, cache))
    ours = np.array(truth.ours_as_opencv(lens))
    work = os.path.join(cache, "colmap")
    places = {"1500 px": 1500.0, "corners": None}
    print("step  reprojection px  heights about barometer m  open ground m  radial displacement 1500 px / corners")
    for step in steps:
        params = list(ours + step * (theirs - ours))
        held = truth.held_at(work, os.path.join(cache, "scan_%g" % step), params)
        disp = []
        for name, radius in places.items():
            half_w, half_h = (lens["W"] - 1) / 2, (lens["H"] - 1) / 2
            pts = ([(radius * np.cos(a), radius * np.sin(a)) for a in np.arange(36) * np.pi / 18] if radius else
                   [(half_w, half_h), (-half_w, half_h), (half_w, -half_h), (-half_w, -half_h)])
            disp.append(peer.radial_displacement(lambda u, v: peer.peer_ideal(params, u, v), lens, pts))
        print("%+5.2f  %15.4f  %25.3f  %12.3f  %.1f / %.1f" % (
            step, truth.mean_reprojection_px(held), peer.camera_heights_off_record(report, held)[1],
            truth.open_ground_rms_m(report, held), *disp))


if __name__ == "__main__":
    main()

"""A corridor flown as one strip, measured against its truth by the geometric evaluator. With
every baseline along one line, a tie height free for each tie traded with its pair's base
length, so the photos kept their noisy recorded spacing along the strip and the terrain bent
by metres; the default build of a generated four-photo strip must keep the true spacing and
put smooth ground in place."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import flightsim_common as fc  # noqa: E402

fc.require_prerequisites()


# Four photos along one line over hills, with a standard receiver's position noise; small
# frames keep the generator and the build to a few seconds each.
STRIP_ARGS = ["--legs", "1", "--photos", "4", "--width", "800", "--height", "600", "--seed", "1", "--jobs", "1"]


class OneStrip(unittest.TestCase):
    def test_photo_spacing_and_smooth_ground_follow_the_truth(self):
        with tempfile.TemporaryDirectory() as tmp:
            flight = os.path.join(tmp, "strip")
            fc.generate(flight, STRIP_ARGS)
            r = fc.build_and_measure(self, flight, tmp, ["--workers", "1"])
        gsd = r["gsd_m"]
        cameras = r["cameras"]["build"]["rms_horizontal_m"]
        smooth = r["smooth"]["after_similarity"]
        # With a height per tie: cameras 0.82 m RMS off the truth's spacing (the recorded
        # positions 0.78 m), smooth ground 11 GSD RMS and 9 median. Now 0.01 m, 1.1 and 0.4 GSD.
        self.assertLess(cameras, 0.1)
        self.assertLess(smooth["rms_m"], 2.5 * gsd)
        self.assertLess(smooth["median_m"], 1.0 * gsd)


if __name__ == "__main__":
    unittest.main()

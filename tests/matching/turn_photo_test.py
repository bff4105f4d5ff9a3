"""A block with one photo in each turn between its lines, yawed 90 degrees to them, measured
against its truth by the geometric evaluator. On the first turn photo's strongest keypoints none
of its overlaps agreed under its (right) recorded heading, while one or two chance matches per
pair landed in the gate with it turned: summed over
its ten overlaps they passed the heading check's margin, the photo was turned by 180 degrees,
found no ties and was rendered mirrored through its nadir, 25 m RMS off over its part of the
mosaic. It must keep its heading and be tied."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import flightsim_common as fc  # noqa: E402

fc.require_prerequisites()


# Four lines of five photos over hills with a standard receiver, a photo in each of the three
# turns; seed 3 is a draw whose first turn photo the check turned. Small frames keep the
# generator and the build short.
BLOCK_ARGS = ["--legs", "4", "--photos", "20", "--turn-photos", "1", "--width", "640", "--height", "480",
              "--seed", "3", "--jobs", "2"]


class TurnPhotos(unittest.TestCase):
    def test_photo_yawed_across_the_lines_keeps_its_heading(self):
        with tempfile.TemporaryDirectory() as tmp:
            flight = os.path.join(tmp, "block")
            fc.generate(flight, BLOCK_ARGS)
            r = fc.build_and_measure(self, flight, tmp, ["--workers", "2"])
        gsd = r["gsd_m"]
        smooth = r["smooth"]["after_shift"]
        # Turned: smooth ground 12.9 GSD RMS after the shift (the turned photo's places 25 m
        # RMS); kept: 1.1 GSD RMS, 0.8 median.
        self.assertLess(smooth["rms_m"], 3.0 * gsd)
        self.assertLess(smooth["median_m"], 2.0 * gsd)


if __name__ == "__main__":
    unittest.main()

"""A block flown with high forward overlap, measured against its truth by the geometric
evaluator. Each photo's best-overlapping partners then all lie on its own flight line; with
few neighbours per photo the lines shared no pair at all, floated against each other in the
adjustment and put the cameras most of a metre off. The build must tie the lines together."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import flightsim_common as fc  # noqa: E402

fc.require_prerequisites()


# Three lines of twelve photos at 93 % forward and 60 % side overlap over hills, with a
# standard receiver's position noise; small frames keep the generator and the build short.
BLOCK_ARGS = ["--legs", "3", "--photos", "36", "--width", "480", "--height", "360", "--forward-overlap", "0.93",
              "--side-overlap", "0.6", "--seed", "1", "--jobs", "1"]


class HighForwardOverlap(unittest.TestCase):
    def test_lines_are_tied_with_few_neighbours(self):
        with tempfile.TemporaryDirectory() as tmp:
            flight = os.path.join(tmp, "block")
            fc.generate(flight, BLOCK_ARGS)
            r = fc.build_and_measure(self, flight, tmp, ["--neighbors", "4", "--workers", "1"])
        gsd = r["gsd_m"]
        cameras = r["cameras"]["build"]["rms_horizontal_m"]
        smooth = r["smooth"]["after_similarity"]
        # With every pair on its own line: cameras 0.87 m RMS off the truth, smooth ground 5.3
        # GSD RMS and 4.8 median. With partners beside each line: 0.08 m, 0.65 and 0.13 GSD.
        self.assertLess(cameras, 0.3)
        self.assertLess(smooth["rms_m"], 2.0 * gsd)
        self.assertLess(smooth["median_m"], 1.0 * gsd)


if __name__ == "__main__":
    unittest.main()

"""A block flown with high forward overlap, measured against its truth by the geometric
evaluator. Each photo's best-overlapping partners then all lie on its own flight line; with
few neighbours per photo the lines shared no pair at all, floated against each other in the
adjustment and put the cameras most of a metre off. The build must tie the lines together."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import flightsim_common as fc  # noqa: E402

fc.require_prerequisites()

import geometry  # noqa: E402

# Three lines of twelve photos at 93 % forward and 60 % side overlap over hills, with a
# standard receiver's position noise; small frames keep the generator and the build short.
BLOCK_ARGS = ["--legs", "3", "--photos", "36", "--width", "480", "--height", "360", "--forward-overlap", "0.93",
              "--side-overlap", "0.6", "--seed", "1", "--jobs", "1"]


class HighForwardOverlap(unittest.TestCase):
    def test_lines_are_tied_with_few_neighbours(self):
        exe = os.environ.get("TSL_EXE")
        if not exe:
            self.skipTest("TSL_EXE is not set")
        with tempfile.TemporaryDirectory() as tmp:
            flight = os.path.join(tmp, "block")
            fc.generate(flight, BLOCK_ARGS)
            mosaic = os.path.join(tmp, "ortho.tif")
            res = subprocess.run([exe, flight, "-o", mosaic, "--neighbors", "4", "--disk-cache-gb", "0",
                                  "--workers", "1"], capture_output=True, text=True)
            self.assertEqual(res.returncode, 0, res.stdout[-2000:] + res.stderr[-2000:])
            r = geometry.measure(geometry.load_build(mosaic), geometry.Truth(flight), 8000)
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

"""The default build of the bundled sample flight, measured against the flight's truth by
the geometric evaluator: with the terrain model under it, smooth ground and roofs must land
where they stand. A pose error common to the block (what the recorded GNSS positions leave)
is removed as one similarity first, so the figures judge the terrain and the relative poses."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import flightsim_common as fc  # noqa: E402

fc.require_prerequisites()


SAMPLE = os.path.join(fc.SOURCE_DIR, "samples", "flight")


class DefaultBuild(unittest.TestCase):
    def test_ground_and_roofs_land_in_place(self):
        with tempfile.TemporaryDirectory() as tmp:
            r = fc.build_and_measure(self, SAMPLE, tmp)
        gsd = r["gsd_m"]
        smooth, roofs = r["smooth"]["after_similarity"], r["roofs"]["after_similarity"]
        # Measured 1.07 GSD RMS and 0.19 median; a terrain model that spreads roofs over the
        # ground round them gave 1.9 RMS.
        self.assertLess(smooth["rms_m"], 1.4 * gsd)
        self.assertLess(smooth["median_m"], 0.4 * gsd)
        # Measured 0.19 GSD median.
        self.assertGreater(r["roofs"]["n"], 100)
        self.assertLess(roofs["median_m"], 0.6 * gsd)


if __name__ == "__main__":
    unittest.main()

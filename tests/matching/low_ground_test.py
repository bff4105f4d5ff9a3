"""A flight that follows its terrain down a slope: the camera keeps 80 m above the ground below
it while the ground falls away from the take-off point, so the last lines record only 8-30 m of
relative altitude. Pairs were proposed and matched through the plane at the take-off height, which
put those photos' footprints several times too small and their true matches outside the gate:
four photos got no tie and stayed at their metadata poses, two more were tied only to each other
(cameras 0.385 m RMS off their true places after a similarity, smooth ground 2.53 GSD RMS after
the shift). Photos left outside the block must be matched over lower ground.

The slope then bent the planar stage's tilts line by line, and with three lines flown one way and
two the other their mean read as a gimbal tilt of 2.1 degrees: every tilt prior was turned by 2.5
and the block tilted (cameras 1.041 m RMS, smooth ground 4.67 GSD). The flight has no tilt error
and must not be turned."""
import json
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import flightsim_common as fc  # noqa: E402

fc.require_prerequisites()

# Five lines of three photos across a 40 % slope with a standard receiver; small frames keep the
# generator and the build short.
FLIGHT = ["--photos", "15", "--legs", "5", "--terrain", "slope", "--slope", "40", "--terrain-follow", "1",
          "--seed", "1", "--width", "640", "--height", "480", "--jobs", "2"]
# The photos are tied or not by the sparse matching; the dense stage makes the build a third
# longer and changes neither.
BUILD_ARGS = ["--workers", "2", "--dense", "off"]


class GroundFarBelowTakeOff(unittest.TestCase):
    def test_photos_over_ground_far_below_the_take_off_are_tied_into_the_block(self):
        with tempfile.TemporaryDirectory() as tmp:
            flight = os.path.join(tmp, "flight")
            fc.generate(flight, FLIGHT)
            mosaic, res = fc.build(self, flight, tmp, BUILD_ARGS)
            self.assertNotIn("had no tie points", res.stdout, res.stdout[-3000:])
            with open(os.path.join(tmp, "ortho_report.json"), encoding="utf-8") as f:
                report = json.load(f)
            self.assertEqual(report["adjustment"]["unconnected"], [])
            # Every photo is joined to every other through the matched pairs.
            group = {0}
            for _ in range(15):
                for i, j, _n in report["tie_pairs"]:
                    if i in group or j in group:
                        group |= {i, j}
            self.assertEqual(sorted(group), list(range(15)))
            # The photos searched for say how far below their cameras they were matched.
            self.assertTrue(re.search(r"DJI_0015\.JPG matched over ground \d+ m below its camera", res.stdout))
            self.assertNotIn("recorded tilt", res.stdout)
            r = fc.measure(mosaic, flight)
            # Tied and not turned: cameras 0.173 m RMS after the similarity, rotations 0.15 degrees
            # off, smooth ground 1.30 GSD RMS after the shift (the standard receiver's floor is
            # about 0.8).
            self.assertLess(r["cameras"]["build"]["rms_horizontal_m"], 0.27)
            self.assertLess(r["smooth"]["after_shift"]["rms_m"], 2.0 * r["gsd_m"])


if __name__ == "__main__":
    unittest.main()

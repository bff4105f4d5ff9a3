"""Lens self-calibration on the real Brighton flight from the sparse ties alone (`--dense off`):
every photo tied, the lens accepted, and its principal point near the frame centre. A build
whose lens ran away put the principal point some 600 px off centre, 28 sigmas of its prior,
and paid for it with the poses.

A whole build of 18 photos takes minutes, so the test runs with TSL_SLOW_TESTS."""
import json
import os
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("TSL_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FLIGHT = os.path.normpath(os.path.join(SOURCE_DIR, "..", "shared", "data", "dji-phantom3-brighton-beach"))
# 7 sigmas of the principal point prior (a hundredth of the focal length, 21 px here): the
# solved shift has stayed within 20 px of the centre, the runaway reached 600 px.
MAX_PRINCIPAL_SHIFT_PX = 150.0


class BrightonSelfCalibration(unittest.TestCase):
    def test_sparse_ties_keep_the_lens_near_its_prior(self):
        if not os.environ.get("TSL_SLOW_TESTS"):
            self.skipTest("set TSL_SLOW_TESTS=1 to run (a whole Brighton build)")
        exe = os.environ.get("TSL_EXE")
        if not exe:
            self.skipTest("TSL_EXE is not set")
        if not os.path.isdir(FLIGHT):
            self.skipTest("no Brighton flight at " + FLIGHT)
        with tempfile.TemporaryDirectory() as tmp:
            res = subprocess.run([exe, FLIGHT, "-o", os.path.join(tmp, "ortho.tif"), "--dense", "off", "--no-preview",
                                  "--workers", "2", "--cache-dir", os.path.join(tmp, "cache")],
                                 capture_output=True, text=True)
            self.assertEqual(res.returncode, 0, res.stdout[-3000:] + res.stderr[-2000:])
            with open(os.path.join(tmp, "ortho_report.json")) as f:
                report = json.load(f)
        self.assertNotIn("not monotonic", res.stdout)
        self.assertNotIn("collapsed", res.stdout)
        self.assertEqual(report["adjustment"]["unconnected"], [])
        lens = report["lens"]
        terms = lens["selfcal"]
        self.assertEqual(len(terms), 6, terms)  # the full model: k1, k2, dx, dy, p1, p2
        shift = (terms[2] * lens["fx"], terms[3] * lens["fx"])
        print("self-calibration:", [round(t, 5) for t in terms], "principal point shift, px:",
              tuple(round(s, 1) for s in shift))
        for s in shift:
            self.assertLess(abs(s), MAX_PRINCIPAL_SHIFT_PX, terms)


if __name__ == "__main__":
    unittest.main()

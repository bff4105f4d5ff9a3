"""A block in which one photo records its heading 75 degrees off, as a compass disturbed for one
shot does, measured against its truth by the geometric evaluator. The heading check looked for
half turns alone: the photo was matched and adjusted from its recorded heading, whose prior the
adjustment held against its ties by turning the whole block: cameras 4.1 degrees off their true
rotations, smooth ground 28.7 GSD RMS off after the shift. Its overlaps agree on the turn it stands off; it must be set right
before matching, and the block keep its heading."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import flightsim_common as fc  # noqa: E402

fc.require_prerequisites()

# Three lines of four photos over hills with a standard receiver; the sixth photo, in the middle
# line, records its gimbal and flight yaw 75 degrees clockwise of the truth. Small frames keep
# the generator and the build short.
FLIGHT_ARGS = ["--photos", "12", "--legs", "3", "--yaw-error", "75", "--yaw-error-photos", "6", "--width", "640",
               "--height", "480", "--seed", "1", "--jobs", "2"]
WRONG_PHOTO = "DJI_0006.JPG"
# The heading is settled on the strongest keypoints, before the dense stage, which places the
# ground no better here and makes the build a third longer.
BUILD_ARGS = ["--workers", "2", "--dense", "off"]


class WrongHeading(unittest.TestCase):
    def test_photo_recorded_turned_is_set_right_and_the_block_keeps_its_heading(self):
        with tempfile.TemporaryDirectory() as tmp:
            flight = os.path.join(tmp, "flight")
            fc.generate(flight, FLIGHT_ARGS)
            mosaic, res = fc.build(self, flight, tmp, BUILD_ARGS)
            r = fc.measure(mosaic, flight)
        # The log names the photo and the turn, within the few degrees a pair's fit scatters.
        turns = re.findall(r"heading check: (\S+) turned by ([+-]\d+)°", res.stdout)
        self.assertEqual([name for name, _ in turns], [WRONG_PHOTO], res.stdout[-2000:])
        self.assertAlmostEqual(int(turns[0][1]), -75, delta=3)
        # Recorded heading kept: smooth ground 28.7 GSD RMS after the shift (27.7 median), cameras
        # 4.1 degrees off (median); set right: 1.45 GSD RMS, 0.84 median, 0.13 degrees.
        gsd = r["gsd_m"]
        smooth = r["smooth"]["after_shift"]
        self.assertLess(smooth["rms_m"], 3.0 * gsd)
        self.assertLess(smooth["median_m"], 2.0 * gsd)
        self.assertLess(r["cameras"]["rotation_error_deg"], 0.5)


if __name__ == "__main__":
    unittest.main()

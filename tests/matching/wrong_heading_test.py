"""Blocks in which photos record their heading far off, as a compass disturbed for a shot or for
a line does, measured against their truth by the geometric evaluator. The heading check looked
for half turns alone: such a photo was matched and adjusted from its recorded heading, whose
prior the adjustment held against its ties by turning the whole block. Their overlaps agree on
the turn they stand off; they must be set right before matching, and the block keep its
heading. A line recorded off is set right photo by photo, from the end whose cross-line overlaps
outweigh its line's."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import flightsim_common as fc  # noqa: E402

fc.require_prerequisites()

# Three lines of four photos over hills with a standard receiver; small frames keep the
# generator and the build short.
BLOCK = ["--photos", "12", "--legs", "3", "--width", "640", "--height", "480", "--jobs", "2"]
CASES = [
    # The sixth photo, in the middle line, records its gimbal and flight yaw 75 degrees clockwise
    # of the truth. Kept: smooth ground 28.7 GSD RMS after the shift (27.7 median), cameras 4.1
    # degrees off their true rotations (median); set right: 1.45 GSD RMS, 0.84 median, 0.13.
    dict(args=["--seed", "1", "--yaw-error", "75", "--yaw-error-photos", "6"], photos=["DJI_0006.JPG"], turn=-75,
         rms_gsd=3.0, median_gsd=2.0),
    # The whole middle line a quarter turn off. Kept: 143.7 GSD RMS, cameras 19.8 degrees off; its
    # last photo alone set right: 104 GSD, 14.7 degrees; all four: 2.8 GSD RMS, 1.75 median, 0.1.
    dict(args=["--seed", "2", "--yaw-error", "90", "--yaw-error-photos", "5,6,7,8"],
         photos=["DJI_0005.JPG", "DJI_0006.JPG", "DJI_0007.JPG", "DJI_0008.JPG"], turn=-90, rms_gsd=4.0,
         median_gsd=2.5),
]
# The heading is settled on the strongest keypoints, before the dense stage, which places the
# ground no better here and makes each build a third longer.
BUILD_ARGS = ["--workers", "2", "--dense", "off"]


class WrongHeading(unittest.TestCase):
    def test_photos_recorded_turned_are_set_right_and_the_block_keeps_its_heading(self):
        for case in CASES:
            with self.subTest(args=" ".join(case["args"])), tempfile.TemporaryDirectory() as tmp:
                flight = os.path.join(tmp, "flight")
                fc.generate(flight, BLOCK + case["args"])
                mosaic, res = fc.build(self, flight, tmp, BUILD_ARGS)
                r = fc.measure(mosaic, flight)
                # The log names the photos and their turns, within the few degrees a pair's fit
                # scatters.
                turns = re.findall(r"heading check: (\S+) turned by ([+-]\d+)°", res.stdout)
                self.assertEqual(sorted(name for name, _ in turns), case["photos"], res.stdout[-2000:])
                for name, turn in turns:
                    self.assertAlmostEqual(int(turn), case["turn"], delta=3, msg=name)
                gsd = r["gsd_m"]
                smooth = r["smooth"]["after_shift"]
                self.assertLess(smooth["rms_m"], case["rms_gsd"] * gsd)
                self.assertLess(smooth["median_m"], case["median_gsd"] * gsd)
                self.assertLess(r["cameras"]["rotation_error_deg"], 0.5)


if __name__ == "__main__":
    unittest.main()

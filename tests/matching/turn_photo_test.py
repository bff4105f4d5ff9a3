"""A block with one photo in each turn between its lines, yawed 90 degrees to them, measured
against its truth by the geometric evaluator. On the first turn photo's strongest keypoints none
of its overlaps agreed under its (right) recorded heading, while one or two chance matches per
pair landed in the gate with it turned: summed over
its ten overlaps they passed the heading check's margin, the photo was turned by 180 degrees,
found no ties and was rendered mirrored through its nadir, 25 m RMS off over its part of the
mosaic. It must keep its heading and be tied.

The agreement was missing because the photo found fewer keypoints than extraction keeps, which
then leaves them in position order: the check's first 800 were a strip along its left edge that
none of its overlaps saw. The same photo recorded half a turn off was therefore left as
recorded, untied; it must be turned back."""
import os
import shutil
import subprocess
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
TURN_PHOTO = "DJI_0006.JPG"
# The heading is settled on the sparse ties, before the dense stage, which made each build a
# third longer and placed the ground no better (a turned photo gets no ties for it either):
# without it the kept heading measures 1.0 GSD RMS and 0.6 median, the reversed record turned
# back 1.0 and 0.7. The figures below are with it.
BUILD_ARGS = ["--workers", "2", "--dense", "off"]


def record_reversed(photo):
    """Adds 180 degrees to the gimbal and flight yaw that `photo` records."""
    tags = fc.read_tags([photo])[photo]
    edits = []
    for name in ("GimbalYawDegree", "FlightYawDegree"):
        yaw = float(fc.tag(tags, name, ("XMP-drone-dji",)))
        edits.append("-XMP-drone-dji:%s=%.2f" % (name, (yaw + 360.0) % 360.0 - 180.0))
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-n"] + edits + [photo], check=True)


class TurnPhotos(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.flight = os.path.join(cls.tmp.name, "block")
        fc.generate(cls.flight, BLOCK_ARGS)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def assert_ground_placed(self, r):
        gsd = r["gsd_m"]
        smooth = r["smooth"]["after_shift"]
        self.assertLess(smooth["rms_m"], 3.0 * gsd)
        self.assertLess(smooth["median_m"], 2.0 * gsd)

    def test_photo_yawed_across_the_lines_keeps_its_heading(self):
        with tempfile.TemporaryDirectory() as tmp:
            r = fc.build_and_measure(self, self.flight, tmp, BUILD_ARGS)
        # Turned: smooth ground 12.9 GSD RMS after the shift (the turned photo's places 25 m
        # RMS); kept: 1.1 GSD RMS, 0.8 median.
        self.assert_ground_placed(r)

    def test_photo_yawed_across_the_lines_recorded_reversed_is_turned_back(self):
        with tempfile.TemporaryDirectory() as tmp:
            flight = os.path.join(tmp, "reversed")
            shutil.copytree(self.flight, flight)
            record_reversed(os.path.join(flight, TURN_PHOTO))
            r = fc.build_and_measure(self, flight, tmp, BUILD_ARGS)
        # Left as recorded: its ten pairs untied, smooth ground 12.8 GSD RMS after the shift;
        # turned back: 1.25 GSD RMS, 0.9 median.
        self.assert_ground_placed(r)


if __name__ == "__main__":
    unittest.main()

"""A block whose gimbal records its pitch 10 degrees off, measured against its truth by the
geometric evaluator. Every photo's predicted keypoints then land 14 m along its heading from
where they are, so the overlaps of lines flown in opposite directions missed each other's match
gate by twice that: those pairs kept no ties, the lines floated apart under the recorded pitch
and the mosaic put smooth ground many metres off. The pairs must be tied and the ground placed,
and a lens self-calibrated from such a block must not take up the tilt the priors hold back."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import flightsim_common as fc  # noqa: E402

fc.require_prerequisites()


# Three lines of four photos over hills, the camera 10 degrees forward of nadir while the gimbal
# records -90, with a standard receiver's position noise; small frames keep the generator and
# the build short.
BLOCK_ARGS = ["--legs", "3", "--photos", "12", "--width", "640", "--height", "480", "--gimbal-pitch", "-80",
              "--pitch-error", "-10", "--jobs", "2"]


class WrongRecordedPitch(unittest.TestCase):
    def test_lines_flown_back_and_forth_are_tied_and_the_ground_placed(self):
        # Seed 1 is the block the figures below were measured on; seed 2 is the one whose
        # self-calibrated lens once took up most of the held tilt (13.2 GSD RMS, 11.3 median).
        for seed in ("1", "2"):
            with self.subTest(seed=seed):
                self.check_block(seed)

    def check_block(self, seed):
        with tempfile.TemporaryDirectory() as tmp:
            flight = os.path.join(tmp, "block")
            fc.generate(flight, BLOCK_ARGS + ["--seed", seed])
            r = fc.build_and_measure(self, flight, tmp, ["--workers", "2"])
        gsd = r["gsd_m"]
        smooth = r["smooth"]["after_shift"]
        print("seed %s: rotations %.2f deg off, smooth ground %.2f GSD RMS, %.2f median after the shift"
              % (seed, r["cameras"]["rotation_error_deg"], smooth["rms_m"] / gsd, smooth["median_m"] / gsd))
        # With the gate at the predictions: 34 of 64 pairs tied (2 between neighbouring lines),
        # camera rotations 9.9 degrees off, smooth ground 64 GSD RMS and 36 median after the
        # shift. With the gate at the offset the matches agree on: 43 pairs (two of them tied
        # by chance matches 100 and 190 GSD apart), 4.0 degrees, 2.3 and 1.5 GSD. Trying that
        # offset also when the fit at the predictions fails or the offset lies beyond the gate:
        # 61 pairs, all true, 3.9 degrees, 3.4 and 2.85 GSD. The tilt prior holds about 4
        # degrees of the recorded pitch against the ties, and the lens self-calibration took up
        # part of it, fitting the ties worse and scaling the block: 3.57 and 2.96 GSD, and on
        # seed 2 13.2 and 11.3 (3.2 % large). Without that lens: 3.6 degrees, 2.57 and 2.12
        # GSD, and 1.78 and 1.41 on seed 2. With the common tilt settled against the ties before
        # the lens is freed and taken out of the tilt priors: 0.32 degrees, 2.05 and 1.70 GSD,
        # and 0.14 degrees, 1.12 and 0.61 on seed 2. The rest is the block's scale, weakly held
        # here.
        self.assertLess(r["cameras"]["rotation_error_deg"], 1.5)
        self.assertLess(smooth["rms_m"], 2.6 * gsd)
        self.assertLess(smooth["median_m"], 2.2 * gsd)


if __name__ == "__main__":
    unittest.main()

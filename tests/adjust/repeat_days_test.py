"""A site flown twice, a day apart, over the same stations, measured against its truth by the
geometric evaluator. A photo and its twin of the other day have only the two days' GNSS bias
difference between their recorded positions, so the heights their ties take under the
metadata poses are whatever that error makes of them; the relief prior centred on them pulled
the block 2.8 % large and put smooth ground 12 GSD off. The build must place the ground near
what the GNSS positions allow."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import flightsim_common as fc  # noqa: E402

fc.require_prerequisites()


# Three lines of four photos over hills flown again on a second day with its own GNSS bias,
# with a standard receiver's position noise; small frames keep the generator and the build short.
BLOCK_ARGS = ["--legs", "3", "--photos", "12", "--width", "640", "--height", "480", "--terrain", "hills",
              "--repeat-days", "1", "--seed", "1", "--jobs", "2"]


class TwoDays(unittest.TestCase):
    def test_photos_at_one_station_do_not_set_the_relief(self):
        with tempfile.TemporaryDirectory() as tmp:
            flight = os.path.join(tmp, "block")
            fc.generate(flight, BLOCK_ARGS)
            r = fc.build_and_measure(self, flight, tmp, ["--workers", "2"])
        gsd = r["gsd_m"]
        smooth = r["smooth"]
        floor = smooth["gnss_floor"]["rms_m"]
        print("smooth ground %.2f GSD RMS, %.2f median after the shift; GNSS floor %.2f GSD"
              % (smooth["after_shift"]["rms_m"] / gsd, smooth["after_shift"]["median_m"] / gsd, floor / gsd))
        # With the same-station pairs placing their ties: block 2.8 % large against 0.6 % for
        # the recorded positions, 12.2 GSD RMS and 11.6 median after the shift. Without them
        # 3.2 and 2.7 against a GNSS floor of 2.5.
        self.assertLess(smooth["after_shift"]["rms_m"], 2.0 * floor)
        self.assertLess(smooth["after_shift"]["median_m"], 6.0 * gsd)


if __name__ == "__main__":
    unittest.main()

"""The studio's paths as a person meets them: where a relative input or output goes, an input
sent as one path, and an export whose archive another process is writing."""
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import studio_util as su  # noqa: E402

FLIGHT = os.path.join(su.SOURCE_DIR, "samples", "flight")


class StudioPaths(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        su.require_exe()
        cls.work = tempfile.TemporaryDirectory(prefix="tsl_paths_")
        cls.studio = su.Studio()
        cls.studio.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.studio.__exit__(None, None, None)
        cls.work.cleanup()

    def test_relative_output_goes_into_the_input_folder(self):
        # Regression: a relative output went by the studio's working folder, which the page
        # never shows; the build's files landed wherever the studio had been started.
        photo = os.path.join(FLIGHT, "DJI_0001.JPG")
        cases = [
            ("relative name", {"input": [FLIGHT], "output": "out.tif"}, os.path.join(FLIGHT, "out.tif")),
            ("relative folder", {"input": [FLIGHT], "output": "res/../r/o.tif"}, os.path.join(FLIGHT, "r", "o.tif")),
            ("no output: the default name", {"input": [FLIGHT]}, os.path.join(FLIGHT, "ortho.tif")),
            ("empty output", {"input": [FLIGHT], "output": ""}, os.path.join(FLIGHT, "ortho.tif")),
            ("a photo: its folder", {"input": [photo], "output": "o.tif"}, os.path.join(FLIGHT, "o.tif")),
            ("absolute output stays", {"input": [FLIGHT], "output": "/tmp/x/o.tif"}, "/tmp/x/o.tif"),
        ]
        for name, settings, want in cases:
            with self.subTest(name):
                status, reply = self.studio.post_json("/api/argv", settings)
                self.assertEqual(status, 200)
                self.assertEqual(reply["argv"][reply["argv"].index("--output") + 1], want)
        # Regression: a relative input was resolved, unseen, against the studio's working folder
        # and named as typed in the argument list and in every error; it is that folder's path
        # in full now, and the output goes beside it.
        home = self.studio.tmp.name
        status, reply = self.studio.post_json("/api/argv", {"input": ["rel", "/abs"], "output": "o.tif"})
        self.assertEqual((status, reply), (200, {"argv": [os.path.join(home, "rel"), "/abs", "--output",
                                                          os.path.join(home, "rel", "o.tif")]}))
        status, reply = self.studio.post_json("/api/scan", {"input": "nowhere"})
        self.assertEqual((status, reply), (400, {"error": "folder not found: " + os.path.join(home, "nowhere")}))
        # The build goes where the command line says.
        flight = os.path.join(self.work.name, "flight")
        shutil.copytree(FLIGHT, flight, ignore=shutil.ignore_patterns("truth*", "*.md"))
        status, reply = self.studio.post_json("/api/run", {"input": [flight], "output": "o.tif", "no_refine": True,
                                                           "max_mpix": 1, "no_preview": True})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["argv"][reply["argv"].index("--output") + 1], os.path.join(flight, "o.tif"))
        while self.studio.get_json("/api/job?since=999999")[1].get("state") == "running":
            time.sleep(0.2)
        self.assertEqual(self.studio.get_json("/api/job?since=999999")[1].get("state"), "done")
        self.assertTrue(os.path.isfile(os.path.join(flight, "o.tif")))
        self.assertFalse(os.path.exists(os.path.join(self.studio.tmp.name, "o.tif")))

    def test_input_sent_as_one_path_is_scanned(self):
        # Regression: an input String (not a list) was dropped and the scan failed with
        # "the following arguments are required: input".
        status, reply = self.studio.post_json("/api/scan", {"input": FLIGHT})
        self.assertEqual(status, 200, reply)
        photos = [n for n in os.listdir(FLIGHT) if n.lower().endswith(".jpg")]
        self.assertEqual(len(reply["shots"]), len(photos))
        status, reply = self.studio.post_json("/api/scan", {"input": os.path.join(self.work.name, "nowhere")})
        self.assertEqual((status, reply), (400, {"error": "folder not found: " + os.path.join(self.work.name, "nowhere")}))

    def test_export_written_by_another_process_is_named_as_such(self):
        # Regression: the export said "held by another running build" while no build ran: the
        # archive was another process's export.
        out = os.path.join(self.work.name, "o.tif")
        cli = subprocess.run([su.EXE, FLIGHT, "-o", out, "--no-refine", "--max-mpix", "1", "--no-preview"],
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(cli.returncode, 0, cli.stderr)
        report = os.path.join(self.work.name, "o_report.json")
        with open(os.path.join(self.work.name, "o_diagnostics.tessaly.partial.zip"), "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            status, reply = self.studio.post_json("/api/diagnostics", {"path": report, "images": False})
        self.assertEqual((status, reply), (409, {
            "error": "the diagnostics bundle is being written already for o_report.json (by another tessaly process)"}))
        self.assertFalse(os.path.exists(os.path.join(self.work.name, "o_diagnostics.zip")))


if __name__ == "__main__":
    unittest.main()

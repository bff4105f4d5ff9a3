"""Two builds into one output over loopback and the command line: while a studio builds, a
command-line build and a second studio's build into the same output are refused at their output
check, before their first stage, and the first build's files are all its own (gdalinfo reads the
mosaic its report describes). Before, the second build ran its stages and met the first only
when both wrote the same partial file, or replaced the first's files with its own. And a
command-line build after a studio build into the same output: the studio's live previews follow
the files the command line left."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import studio_util as su  # noqa: E402

su.require_exe()
if shutil.which("gdalinfo") is None:
    print("gdalinfo missing")
    sys.exit(77)

FLIGHT = os.path.join(su.SOURCE_DIR, "samples", "flight")


def wait_job(studio, done, timeout=600):
    end = time.time() + timeout
    while time.time() < end:
        _, job = studio.get_json("/api/job")
        if done(job):
            return job
        time.sleep(0.1)
    raise AssertionError("the job did not get there: %r" % (studio.get_json("/api/job")[1]["lines"][-3:],))


class TwoBuildsIntoOneOutput(unittest.TestCase):
    def test_the_second_build_is_refused_before_its_first_stage(self):
        home = tempfile.TemporaryDirectory(prefix="tsl_home_")
        work = tempfile.TemporaryDirectory(prefix="tsl_two_builds_")
        self.addCleanup(home.cleanup)
        self.addCleanup(work.cleanup)
        out = os.path.join(work.name, "out")
        output = os.path.join(out, "o.tif")
        partial = os.path.join(out, "o.tessaly.partial.tif")
        held = "cannot create %s: held by another running build or export" % partial
        cache = os.path.join(work.name, "cache")
        first = su.Studio(env={"HOME": home.name}).__enter__()
        self.addCleanup(first.stop)
        second = su.Studio(env={"HOME": home.name}).__enter__()
        self.addCleanup(second.stop)

        # A metadata-only build of the sample flight on a fine grid: seconds of rendering, time
        # enough for the others to meet it at their output check (the whole road took three times
        # its processor time for nothing more).
        status, reply = first.post_json("/api/run", {"input": [FLIGHT], "output": output, "no_refine": True, "gsd": 4,
                                                     "workers": 2, "cache_dir": cache})
        self.assertEqual(status, 200, reply)
        wait_job(first, lambda j: any(l.startswith("[1/6]") for l in j["lines"]))

        cli = subprocess.run([su.EXE, FLIGHT, "-o", output, "--no-refine", "--gsd", "20", "--cache-dir", cache],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual((cli.returncode, cli.stderr), (1, "error: %s\n" % held))
        self.assertNotIn("[1/6]", cli.stdout)

        status, reply = second.post_json("/api/run", {"input": [FLIGHT], "output": output, "no_refine": True,
                                                      "gsd": 20, "cache_dir": cache})
        self.assertEqual(status, 200, reply)
        job = wait_job(second, lambda j: j["state"] != "running")
        self.assertEqual((job["state"], job["error"]), ("error", held))
        self.assertFalse(any(l.startswith("[1/6]") for l in job["lines"]), job["lines"])

        job = wait_job(first, lambda j: j["state"] != "running")
        self.assertEqual(job["state"], "done", job["error"])
        with open(os.path.join(out, "o_report.json")) as f:
            report = json.load(f)
        self.assertEqual(report, job["report"])
        self.assertEqual(report["config"]["gsd"], 4)
        info = json.loads(subprocess.run(["gdalinfo", "-json", output], capture_output=True, text=True,
                                         check=True).stdout)
        self.assertEqual(info["size"], report["size_px"])
        self.assertAlmostEqual(info["geoTransform"][1], report["gsd_m"], places=9)
        self.assertEqual(sorted(n for n in os.listdir(out) if ".tessaly.partial" in n), [])


class CommandLineBuildAfterAStudioBuild(unittest.TestCase):
    def test_the_live_previews_follow_the_files_on_disk(self):
        # Regression: the studio rendered the previews of its own last build, kept in memory,
        # after a command-line build into the same output had replaced the report and mosaic.
        home = tempfile.TemporaryDirectory(prefix="tsl_home_")
        work = tempfile.TemporaryDirectory(prefix="tsl_after_studio_")
        self.addCleanup(home.cleanup)
        self.addCleanup(work.cleanup)
        output = os.path.join(work.name, "out", "o.tif")
        report = os.path.join(work.name, "out", "o_report.json")
        photos = [os.path.join(FLIGHT, n) for n in ("DJI_0001.JPG", "DJI_0002.JPG", "DJI_0003.JPG")]
        studio = su.Studio(env={"HOME": home.name}).__enter__()
        self.addCleanup(studio.stop)
        status, reply = studio.post_json("/api/run", {"input": photos, "output": output, "no_refine": True, "gsd": 30,
                                                      "blend": "feather"})
        self.assertEqual(status, 200, reply)
        job = wait_job(studio, lambda j: j["state"] != "running")
        self.assertEqual(job["state"], "done", job["error"])
        e0, n0 = job["report"]["origin_utm"]
        gsd = job["report"]["gsd_m"]
        w, h = job["report"]["size_px"]
        seq = [0]

        def preview():
            seq[0] += 1
            status, _, body = studio.request("POST", "/api/preview", body={
                "report": report, "bounds": [e0, n0 - h * gsd, e0 + w * gsd, n0], "max_px": 64, "client": "after",
                "seq": seq[0]})
            self.assertEqual(status, 200, body[:200])
            return body

        studio_build = preview()
        cli = subprocess.run([su.EXE, photos[0], photos[2], "-o", output, "--no-refine", "--gsd", "30", "--blend",
                              "feather", "--no-gains"], capture_output=True, text=True, timeout=120)
        self.assertEqual(cli.returncode, 0, cli.stderr)
        after = preview()
        self.assertFalse(after == studio_build, "the preview still shows the studio's build")
        # What the page shows after a reset, when the scene can only come from the files.
        self.assertEqual(studio.post_json("/api/reset"), (200, {"ok": True}))
        self.assertTrue(preview() == after, "the preview differs from the one of the files on disk")


if __name__ == "__main__":
    unittest.main()

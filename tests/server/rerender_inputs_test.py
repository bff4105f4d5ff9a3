"""A studio re-render after the settings moved to another folder: the report it reuses finds
its shots by file name when their paths are not in it, so photos of the same names elsewhere (an
edited copy of the flight, a re-flown mission) took the other folder's poses and gains without a
word, and the new report replaced that folder's own."""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import studio_util as su  # noqa: E402

su.require_exe()

FLIGHT = su.require_flight()

PHOTOS = ["DJI_0004.JPG", "DJI_0005.JPG", "DJI_0006.JPG"]


class RerenderInputs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tsl_rerender_")
        cls.studio = su.Studio().__enter__()
        cls.a = cls.folder("A", lambda src, dst: shutil.copy(src, dst))
        status, reply = cls.studio.post_json("/api/run", cls.settings(cls.a))
        assert status == 200, reply
        job = cls.wait_end()
        assert job["state"] == "done", job["lines"][-5:]
        cls.report = os.path.join(cls.a, "ortho_report.json")
        assert os.path.isfile(cls.report), job["lines"][-5:]

    @classmethod
    def tearDownClass(cls):
        cls.studio.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def folder(cls, name, make):
        path = os.path.join(cls.work, name)
        os.makedirs(path)
        for p in PHOTOS:
            make(os.path.join(FLIGHT, p), os.path.join(path, p))
        return path

    @staticmethod
    def settings(folder, **extra):
        # The output stays relative: the studio writes it into the input's folder, as the page's
        # default does, so a re-render of another folder writes that folder's report.
        return dict({"input": [folder], "output": "ortho.tif", "no_refine": True, "gsd": 40}, **extra)

    @classmethod
    def wait_end(cls):
        end = time.time() + 600  # studio builds run at a lower priority on a busy machine
        while time.time() < end:
            job = cls.studio.get_json("/api/job?since=0")[1]
            if job["state"] != "running":
                return job
            time.sleep(0.1)
        raise AssertionError("the build did not end")

    def rerender(self, folder):
        status, reply = self.studio.post_json("/api/run", self.settings(folder, reuse=self.report))
        if status == 200:
            job = self.wait_end()
            self.assertEqual(job["state"], "done", job["lines"][-5:])
        return status, reply

    def test_photos_of_the_same_names_elsewhere_are_refused_with_both_paths(self):
        def edited(src, dst):
            # Same name, time and place as A's photo, other bytes: a copy edited after the flight.
            shutil.copy(src, dst)
            with open(dst, "ab") as f:
                f.write(b"edited")
        b = self.folder("B", edited)
        status, reply = self.rerender(b)
        self.assertEqual(status, 409, reply)
        self.assertIn(os.path.join(self.a, PHOTOS[0]), reply["error"])
        self.assertIn(os.path.join(b, PHOTOS[0]), reply["error"])
        self.assertNotIn("(its own: ", reply["error"])
        self.assertFalse(os.path.exists(os.path.join(b, "ortho_report.json")))
        # A build of B itself is no re-render: it starts. Once B has its own result, the refusal
        # names it, and a re-render from it goes ahead.
        self.assertEqual(self.studio.post_json("/api/run", self.settings(b))[0], 200)
        self.assertEqual(self.wait_end()["state"], "done")
        own = os.path.join(b, "ortho_report.json")
        with open(own, "rb") as f:
            solved = f.read()
        status, reply = self.rerender(b)
        self.assertEqual(status, 409, reply)
        self.assertTrue(reply["error"].endswith(" (its own: %s)" % own), reply["error"])
        with open(own, "rb") as f:
            self.assertEqual(f.read(), solved)
        status, reply = self.studio.post_json("/api/run", self.settings(b, reuse=own))
        self.assertEqual(status, 200, reply)
        self.assertEqual(self.wait_end()["state"], "done")

    def test_photos_the_report_does_not_name_are_refused(self):
        # The re-render would have reused nothing: a metadata placement called a re-render.
        other = os.path.join(self.work, "other")
        os.makedirs(other)
        shutil.copy(os.path.join(FLIGHT, "DJI_0010.JPG"), other)
        status, reply = self.rerender(other)
        self.assertEqual(status, 409, reply)
        self.assertIn("none of %s is in ortho_report.json" % other, reply["error"])

    def test_the_same_photos_are_re_rendered(self):
        cases = [
            # name, how the folder's photos are made (None: A itself)
            ("the folder that was built", None),
            ("links to its photos", os.symlink),
            ("unchanged copies", shutil.copy),
        ]
        for name, make in cases:
            with self.subTest(name):
                folder = self.a if make is None else self.folder("same_" + make.__name__, make)
                status, reply = self.rerender(folder)
                self.assertEqual(status, 200, reply)

    def test_a_flight_moved_away_from_its_report_is_re_rendered_by_name(self):
        # The report's photos are gone from where it solved them: it names nothing else, so the
        # moved photos take their shots by file name as before.
        moved = self.folder("moved", shutil.copy)
        report = os.path.join(self.work, "moved_report.json")
        with open(self.report) as f:
            text = f.read().replace(self.a + os.sep, os.path.join(self.work, "gone") + os.sep)
        with open(report, "w") as f:
            f.write(text)
        status, reply = self.studio.post_json("/api/run", self.settings(moved, reuse=report))
        self.assertEqual(status, 200, reply)
        job = self.wait_end()
        self.assertEqual(job["state"], "done", job["lines"][-5:])
        self.assertTrue(any("(%d/%d images)" % (len(PHOTOS), len(PHOTOS)) in l for l in job["lines"]), job["lines"])


if __name__ == "__main__":
    unittest.main()

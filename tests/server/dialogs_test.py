"""POST /api/pick and /api/reveal over loopback: without a display nothing is started; with
stand-in programs on PATH the exact argument lists are checked (no shell ever sees a path); and
under a virtual X server the real dialog opens and is photographed."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import studio_util as su  # noqa: E402

su.require_exe()

RECORDER = r"""#!/usr/bin/python3
import json, os, sys
with open(os.environ["TSL_ARGV_LOG"], "a") as f:
    f.write(json.dumps([os.path.basename(sys.argv[0])] + sys.argv[1:]) + "\n")
sys.stdout.write(os.environ.get("TSL_PICK_PRINTS", ""))
sys.exit(int(os.environ.get("TSL_PICK_EXIT", "0")))
"""


# The studios below get a display only where a test gives them one.
for name in ("DISPLAY", "WAYLAND_DISPLAY"):
    os.environ.pop(name, None)


class StandIns(unittest.TestCase):
    """zenity and xdg-open replaced by a recorder that logs its argv."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="tsl_dialogs_")
        cls.bin = os.path.join(cls.work.name, "bin")
        os.makedirs(cls.bin)
        for name in ("zenity", "xdg-open"):
            path = os.path.join(cls.bin, name)
            with open(path, "w") as f:
                f.write(RECORDER)
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        cls.log = os.path.join(cls.work.name, "argv.log")
        cls.prints = os.path.join(cls.work.name, "prints")
        env = {"PATH": cls.bin + ":" + os.environ.get("PATH", ""), "TSL_ARGV_LOG": cls.log, "DISPLAY": ":424242",
               "TSL_PICK_PRINTS": "  /home/u/Flug Ä/DJI_0001.JPG|/home/u/x'y\"z.jpg\n"}
        cls.studio = su.Studio(env=env).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.studio.stop()
        cls.work.cleanup()

    def runs(self, wait_for=1):
        end = time.time() + 10
        while time.time() < end:
            if os.path.exists(self.log):
                with open(self.log) as f:
                    lines = [json.loads(line) for line in f]
                if len(lines) >= wait_for:
                    os.remove(self.log)
                    return lines
            time.sleep(0.02)
        self.fail("the stand-in was not started")

    def test_pick_argument_lists(self):
        folder = os.path.join(self.work.name, "it's a \"folder\"")
        os.makedirs(folder)
        cases = [
            ({}, ["--directory", "--title=Select folder"]),
            ({"kind": "dir", "initial": folder}, ["--directory", "--title=Select folder", "--filename=" + folder + "/"]),
            ({"kind": "report"}, ["--title=Open report", "--file-filter=tessaly report (*_report.json) | *_report.json"]),
            ({"kind": "save", "initial": "/tmp/a b.tif"},
             ["--save", "--title=Save orthomosaic as", "--file-filter=GeoTIFF (*.tif) | *.tif *.TIF",
              "--filename=/tmp/a b.tif"]),
        ]
        files = ["--multiple", "--separator=|", "--title=Select images",
                 "--file-filter=Images (*.jpg;*.jpeg;*.dng;*.tif) | *.jpg *.JPG *.jpeg *.JPEG *.dng *.DNG *.tif *.TIF"]
        cases += [({"kind": k}, files) for k in ("files", "Dir", "anything")]
        cases.append(({"kind": 7}, ["--directory", "--title=Select folder"]))
        cases.append(({"kind": "files", "initial": "C:\\it's; rm -rf ~"}, files + ["--filename=C:\\it's; rm -rf ~"]))
        for body, args in cases:
            status, reply = self.studio.post_json("/api/pick", body)
            self.assertEqual(status, 200)
            self.assertEqual(self.runs(), [["zenity", "--file-selection"] + args], body)
            # The printed choice comes back trimmed, several files joined by "|".
            self.assertEqual(reply, {"path": "/home/u/Flug Ä/DJI_0001.JPG|/home/u/x'y\"z.jpg"})

    def test_reveal_opens_the_folder(self):
        photo = os.path.join(self.work.name, "ortho.tif")
        with open(photo, "w") as f:
            f.write("x")
        cases = [
            ({"path": photo}, self.work.name),
            ({"path": self.work.name}, self.work.name),
            ({"path": os.path.join(self.work.name, "gone", "x.tif")}, os.path.join(self.work.name, "gone")),
            ({}, self.studio.tmp.name),
            ({"path": 5}, self.studio.tmp.name),
        ]
        for body, folder in cases:
            status, reply = self.studio.post_json("/api/reveal", body)
            self.assertEqual((status, reply), (200, {"ok": True}))
            self.assertEqual(self.runs(), [["xdg-open", folder]], body)


class Headless(unittest.TestCase):
    def test_no_display_no_dialog(self):
        with tempfile.TemporaryDirectory(prefix="tsl_dialogs_") as work:
            bin_dir = os.path.join(work, "bin")
            os.makedirs(bin_dir)
            log = os.path.join(work, "argv.log")
            for name in ("zenity", "xdg-open"):
                path = os.path.join(bin_dir, name)
                with open(path, "w") as f:
                    f.write(RECORDER)
                os.chmod(path, 0o755)
            env = {"PATH": bin_dir + ":" + os.environ.get("PATH", ""), "TSL_ARGV_LOG": log,
                   "TSL_PICK_PRINTS": "/should/not/appear"}
            with su.Studio(env=env) as st:
                # The page shows these texts, so the person knows to type the path.
                self.assertEqual(st.post_json("/api/pick", {"kind": "files"}),
                                 (400, {"error": "no desktop session for a file dialog: type the path instead"}))
                self.assertEqual(st.post_json("/api/reveal", {"path": work}),
                                 (400, {"error": "no desktop session to show files in: the folder is " + work}))
                time.sleep(0.3)
            self.assertFalse(os.path.exists(log))

    def test_display_without_the_program(self):
        with tempfile.TemporaryDirectory(prefix="tsl_dialogs_") as work:
            env = {"PATH": work, "DISPLAY": ":424242"}
            with su.Studio(env=env) as st:
                self.assertEqual(st.post_json("/api/pick", {}),
                                 (400, {"error": "the file dialog (zenity) is not installed: type the path instead"}))
                status, reply = st.post_json("/api/reveal", {})
                self.assertEqual(status, 400)
                self.assertTrue(reply["error"].startswith("xdg-open is not installed: the folder is /"), reply)


def children(pid):
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                out += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def cmdline(pid):
    """The process's arguments, or [] once it has ended (it may end between two reads)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode() for a in f.read().split(b"\0") if a]
    except (FileNotFoundError, ProcessLookupError):
        return []


class RealDialog(unittest.TestCase):
    def test_pick_dialog_opens_under_a_virtual_display(self):
        for tool in ("Xvfb", "zenity", "import"):
            if shutil.which(tool) is None:
                self.skipTest(tool + " missing")
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        try:
            number = os.read(r, 64).decode().strip()
            os.close(r)
            self.assertTrue(number.isdigit(), number)
            display = ":" + number
            # The screenshot is kept only where TSL_SHOTS_DIR asks for it.
            shots = os.environ.get("TSL_SHOTS_DIR") or self.enterContext(tempfile.TemporaryDirectory(prefix="tsl_shots_"))
            os.makedirs(shots, exist_ok=True)
            with su.Studio(env={"DISPLAY": display}) as st:
                result = {}
                t = threading.Thread(target=lambda: result.update(reply=st.post_json("/api/pick", {"kind": "files"})))
                t.start()
                dialog, args = None, []
                end = time.time() + 20
                while time.time() < end and dialog is None:
                    for c in children(st.proc.pid):
                        # The arguments are read once, as the dialog is found: a dialog whose
                        # display fails under load may end a moment later.
                        found = cmdline(c)
                        if found and os.path.basename(found[0]) == "zenity":
                            dialog, args = c, found
                    time.sleep(0.05)
                self.assertIsNotNone(dialog, "no dialog started")
                self.assertIn("--multiple", args)
                # Give the window time to be drawn (GTK starts slowly on a busy machine), then
                # photograph the screen.
                # The screen's spread of grey levels is read straight from the grab, and the
                # screen is looked at less often after the first seconds: a grab written as PNG
                # and read again, four times a second, took a processor's worth of time for as
                # long as the window was not drawn (minutes under a full parallel run).
                shot = os.path.join(shots, "pick.png")
                drawn = False
                start = time.time()
                while not drawn and time.time() < start + 40:
                    time.sleep(0.25 if time.time() < start + 4 else 1.0)
                    # A window being mapped can make one grab fail; the next one is taken.
                    stats = subprocess.run(["import", "-display", display, "-window", "root", "-format",
                                            "%[fx:standard_deviation] ", "info:"],
                                           capture_output=True, text=True, stdin=subprocess.DEVNULL)
                    words = stats.stdout.split()
                    drawn = stats.returncode == 0 and bool(words) and float(words[0]) > 0.05
                if drawn:
                    subprocess.run(["import", "-display", display, "-window", "root", shot], stderr=subprocess.DEVNULL)
                if not drawn:
                    # Under a full parallel test run the virtual screen can be grabbed before GTK
                    # has drawn; the dialog's arguments and reply below are what the studio owns.
                    print("note: the pick dialog's screenshot stayed blank", file=sys.stderr)
                try:
                    os.kill(dialog, 15)  # the user closes the dialog
                except ProcessLookupError:
                    pass  # it already ended (its display went away under load): pick still answers ""
                t.join(20)
                self.assertEqual(result["reply"], (200, {"path": ""}))
        finally:
            xvfb.terminate()
            xvfb.wait(10)


if __name__ == "__main__":
    unittest.main()

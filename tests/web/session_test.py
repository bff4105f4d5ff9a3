"""A surveyor's session with the studio page, in headless Chromium against the real program on a
desktop without a file manager: a finished build's diagnostics exported, and a folder whose
photos change while the page shows it."""
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import studio_browser as sb  # noqa: E402

sb.require(flight=True)

from selenium.webdriver.common.by import By  # noqa: E402

STUDIO = None
DRV = None
OUT = None
FLIGHT = None  # a copy of eight photos of the sample flight, changed by the tests
PHOTOS = ['DJI_%04d.JPG' % i for i in range(4, 12)]

# Every toast from now on, in the page (a toast lasts 2.8 s; a driver round trip per read of a
# short one can miss it).
TOAST_LOG = '''
window.toastLog = [];
const t = document.getElementById('toast');
let last = null;
const note = () => {
  const text = t.hidden ? null : [t.textContent, t.className === 'err'];
  if (text && (!last || text[0] !== last[0])) window.toastLog.push(text);
  last = text;
};
new MutationObserver(note).observe(t, {attributes: true, childList: true, characterData: true, subtree: true});
note();
'''


def setUpModule():
    global STUDIO, DRV, OUT, FLIGHT
    # The studio is to find no desktop session, as on a server or over ssh.
    for name in ('DISPLAY', 'WAYLAND_DISPLAY'):
        os.environ.pop(name, None)
    STUDIO = sb.Studio()
    if STUDIO.proc is None:
        sb.skip('needs a studio of its own')
    DRV = sb.browser()
    OUT = tempfile.mkdtemp(prefix='tsl-session-')
    FLIGHT = os.path.join(OUT, 'flight')
    os.mkdir(FLIGHT)
    for name in PHOTOS:
        shutil.copy(os.path.join(sb.FLIGHT, name), FLIGHT)


def tearDownModule():
    sb.wait_idle(STUDIO)
    shutil.rmtree(OUT, ignore_errors=True)


def prepare(out_name):
    """A fresh page with the copied photos, an output in OUT and a metadata-only quick build."""
    sb.open_page(DRV, STUDIO.url, fresh=True)
    sb.set_field(DRV, 'input', FLIGHT)
    sb.set_field(DRV, 'output', os.path.join(OUT, out_name))
    for b in DRV.find_elements(By.CSS_SELECTOR, '#presets button'):
        if b.text == 'Quick look':
            b.click()
    sb.js(DRV, 'tslTest.set("no_refine", true)')


def build():
    """Builds from the page and waits for the result to be shown."""
    DRV.find_element(By.ID, 'bBuild').click()
    sb.wait(DRV, lambda d: d.find_element(By.ID, 'bCancel').is_displayed(), 30, 'the build to start')
    sb.wait(DRV, lambda d: sb.state(d)['reportPath'] and not d.find_element(By.ID, 'bCancel').is_displayed(),
            120, 'the build to end')
    return sb.state(DRV)['report']


def toasts():
    return sb.js(DRV, 'return window.toastLog')


def export(report_path):
    """The studio's reply to a diagnostics export, waited for as long as a busy machine needs."""
    return sb.http(STUDIO.url + 'api/diagnostics', {'path': report_path}, timeout=120)


BUILT = {}


def built_report():
    """The report of one quick build of the photos, made by the page the first time."""
    if not BUILT:
        prepare('diag.tif')
        BUILT.update(build())
    return dict(BUILT)


def show_report(report):
    """A fresh page showing the report's result, in the Report view, with the toast log on."""
    sb.open_page(DRV, STUDIO.url, fresh=True)
    sb.js(DRV, 'return tslTest.loadResult(arguments[0]).then(() => true)', report)
    sb.tab(DRV, 'report')
    sb.js(DRV, TOAST_LOG + 'window.toastLog = [];')


class Session(unittest.TestCase):
    def tearDown(self):
        sb.wait_idle(STUDIO)

    def test_diagnostics_without_a_file_manager_say_where_the_bundle_is(self):
        # The bundle was written, then the page asked the file manager to show it: without one
        # the refusal replaced "Diagnostics bundle written" as an error toast, and the card gave
        # the zip's name alone, not where it lies.
        report = built_report()
        zip_path = os.path.join(OUT, 'diag_diagnostics.zip')
        if os.path.exists(zip_path):
            os.remove(zip_path)
        sb.open_page(DRV, STUDIO.url, fresh=True)
        sb.js(DRV, TOAST_LOG + 'window.toastLog = [];')
        # The export pressed as soon as the report shows, while the result's pictures still
        # load: their end rebuilt the Report view, and the export's figures went to the card it
        # had replaced.
        sb.js(DRV, '''const loaded = tslTest.loadResult(arguments[0]);
          document.querySelector('.tab[data-tab="report"]').click();
          document.getElementById('bDiag').click();
          return loaded.then(() => true)''', report)
        sb.wait(DRV, lambda d: d.find_element(By.ID, 'bDiag').is_enabled() and
                d.find_element(By.ID, 'diagRes').text.startswith('diag_diagnostics.zip · '), 90, 'the export')
        self.assertTrue(os.path.isfile(zip_path))
        # The reveal request has answered once the card holds the path; a refusal toast would
        # follow within a frame of it.
        sb.wait(DRV, lambda d: d.find_element(By.ID, 'diagFile').text.startswith(zip_path), 10, 'the path')
        sb.next_frame(DRV)
        status, refusal = STUDIO.api('api/reveal', {'path': zip_path})
        self.assertEqual(status, 400, refusal)  # the desktop is missing indeed
        self.assertEqual(toasts(), [['Diagnostics bundle written', False]])
        # The zip's row shows it with the others: its path, what it is, and a reveal button
        # that says, when pressed, why nothing opens.
        row = DRV.find_element(By.CSS_SELECTOR, '#diagFile .fr')
        self.assertEqual([e.text for e in row.find_elements(By.CSS_SELECTOR, 'span')], [zip_path, 'Diagnostics zip'])
        row.find_element(By.TAG_NAME, 'button').click()
        sb.wait(DRV, lambda d: len(toasts()) == 2, 10, 'the reveal message')
        self.assertEqual(toasts()[1], [refusal['error'], True])

    def test_an_export_asked_again_while_it_runs_gets_the_same_bundle(self):
        # The page reloaded (or a second window opened) during an export, and Export pressed
        # again: the second request analysed the seams again and wrote the bundle a second time,
        # or, reaching the archive while the first still wrote it, failed with "held by another
        # running build" though the first went on to write the bundle.
        report = built_report()
        report_path = os.path.join(OUT, 'diag_report.json')

        def start():
            replies = []
            t = threading.Thread(target=lambda: replies.append(export(report_path)))
            t.start()
            return t, replies

        # Two requests a moment apart: one archive, written once, both told where it is.
        first, first_reply = start()
        time.sleep(0.15)  # for the first to reach the studio; its export takes a second or more
        self.assertTrue(first.is_alive(), 'the first export ended before the second was asked')
        second, second_reply = start()
        first.join(120)
        self.assertEqual(first_reply[0][0], 200, first_reply)
        written = os.stat(first_reply[0][1]['path']).st_ino
        second.join(120)
        self.assertEqual(second_reply, first_reply)
        self.assertEqual(os.stat(first_reply[0][1]['path']).st_ino, written, 'the bundle was written twice')
        # The page's own export while another runs ends as any export does.
        show_report(report)
        first, first_reply = start()
        try:
            time.sleep(0.15)
            DRV.find_element(By.ID, 'bDiag').click()
        finally:
            first.join(120)
        sb.wait(DRV, lambda d: d.find_element(By.ID, 'bDiag').is_enabled() and
                (d.find_element(By.ID, 'diagRes').text or toasts()), 90, 'the export from the page')
        self.assertEqual(toasts(), [['Diagnostics bundle written', False]])
        self.assertEqual(DRV.find_element(By.ID, 'diagFile').find_element(By.CSS_SELECTOR, 'span').text,
                         first_reply[0][1]['path'])
        with zipfile.ZipFile(first_reply[0][1]['path']) as z:
            self.assertIsNone(z.testzip())
        # Other options for the same report while it is written: refused, not mixed.
        first, first_reply = start()
        try:
            time.sleep(0.15)
            self.assertTrue(first.is_alive(), 'the export ended before the other one was asked')
            status, reply = STUDIO.api('api/diagnostics', {'path': report_path, 'max_px': 512})
            self.assertEqual((status, reply), (409, {'error': 'the diagnostics bundle is being written already for '
                                                              'diag_report.json'}))
        finally:
            first.join(120)

    def test_a_photo_replaced_in_the_folder_shows_its_new_picture_after_a_scan(self):
        # A re-shot frame copied over the bad one under its name: after a new scan the Images
        # view kept the old frame's picture (cached by the server, and by the browser for an
        # hour, under the same name).
        prepare('changed.tif')
        sb.wait(DRV, lambda d: len((sb.state(d)['scan'] or {}).get('shots') or []) == len(PHOTOS), 60, 'the scan')
        sb.tab(DRV, 'images')
        picture = '''const img = document.querySelector('#imgGrid .card[data-name="' + arguments[0] + '"] img');
          return new Promise(done => {
            const read = () => {
              const c = document.createElement('canvas');
              c.width = img.naturalWidth; c.height = img.naturalHeight;
              const g = c.getContext('2d');
              g.drawImage(img, 0, 0);
              done(Array.from(g.getImageData(0, 0, c.width, c.height).data.filter((_, i) => i % 97 === 0)).join(','));
            };
            if (img.complete && img.naturalWidth) read(); else img.addEventListener('load', read, {once: true});
          });'''
        before = sb.js(DRV, picture, 'DJI_0004.JPG')
        other = sb.js(DRV, picture, 'DJI_0007.JPG')
        self.assertNotEqual(before, other)
        shutil.copy(os.path.join(FLIGHT, 'DJI_0007.JPG'), os.path.join(FLIGHT, 'DJI_0004.JPG'))
        next(b for b in DRV.find_elements(By.CSS_SELECTOR, 'button') if b.text == 'Scan').click()
        sb.wait(DRV, lambda d: sb.js(d, picture, 'DJI_0004.JPG') != before, 20, 'the new picture')
        self.assertEqual(sb.js(DRV, picture, 'DJI_0004.JPG'), sb.js(DRV, picture, 'DJI_0007.JPG'))
        # A photo removed from the folder is no longer served.
        photo = os.path.join(FLIGHT, 'DJI_0006.JPG')
        os.remove(photo)
        status, _ = STUDIO.api('api/thumb?size=320&path=' + photo)
        self.assertEqual(status, 404)
        shutil.copy(os.path.join(sb.FLIGHT, 'DJI_0006.JPG'), photo)
        shutil.copy(os.path.join(sb.FLIGHT, 'DJI_0004.JPG'), os.path.join(FLIGHT, 'DJI_0004.JPG'))


if __name__ == '__main__':
    unittest.main()

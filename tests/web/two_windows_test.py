"""The studio page in two windows at once, and a build whose diagnostics fail after its result is
complete, in headless Chromium against the real program.

A window that followed a build while in the background (its timers frozen, as a browser does to a
hidden tab) and comes back after another window started a new build or a new project must say
what happened, not that the studio was restarted and the build lost."""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import studio_browser as sb  # noqa: E402

sb.require(flight=True)

from selenium.webdriver.common.by import By  # noqa: E402

LOST = 'The studio was restarted — the build was lost'
REPLACED = 'The build ended and another window started a new one — following it'
CLEARED = 'The build ended and another window started a new project'
REBUILT = 'Another window rebuilt this result — showing the new one'

STUDIO = None
A = None  # the window that starts the build and is then left in the background
B = None  # the window the user works in meanwhile
OUT = None
# Four photos of the sample flight, two of each of two neighbouring lines: every build here is
# a small one, since what is tested is what the windows say about it, not what it renders.
FLIGHT = None
PHOTOS = ['DJI_0004.JPG', 'DJI_0005.JPG', 'DJI_0006.JPG', 'DJI_0007.JPG']


def setUpModule():
    global STUDIO, A, B, OUT, FLIGHT
    STUDIO = sb.Studio()
    if STUDIO.proc is None:
        sb.skip('needs a studio of its own')
    A = sb.browser()
    B = sb.browser()
    OUT = tempfile.mkdtemp(prefix='tsl-two-windows-')
    FLIGHT = os.path.join(OUT, 'flight')
    os.mkdir(FLIGHT)
    for name in PHOTOS:
        os.symlink(os.path.abspath(os.path.join(sb.FLIGHT, name)), os.path.join(FLIGHT, name))


def tearDownModule():
    sb.wait_idle(STUDIO)
    shutil.rmtree(OUT, ignore_errors=True)


def prepare(drv, out_name, **settings):
    """A fresh page with the four photos, an output in OUT and a metadata-only build."""
    sb.open_page(drv, STUDIO.url, fresh=True)
    sb.set_field(drv, 'input', FLIGHT)
    sb.set_field(drv, 'output', os.path.join(OUT, out_name))
    sb.js(drv, 'tslTest.set("no_refine", true)')
    for key, value in settings.items():
        sb.js(drv, 'tslTest.set(arguments[0], arguments[1])', key, value)


def start_build(drv):
    drv.find_element(By.ID, 'bBuild').click()
    sb.wait(drv, lambda d: d.find_element(By.ID, 'bCancel').is_displayed(), 30, 'the build to start')


def follow_first_line(drv):
    """Waits until the window holds the build's first line, its command echo, and returns its
    lines. The echo comes first of all, so the whole build is left to freeze the window in."""
    sb.wait(drv, lambda d: any(l.startswith('$ tessaly ') for l in sb.state(d)['log']), 30, 'the command echo')
    return sb.state(drv)['log']


def freeze(drv, frozen):
    """Freezes the page's timers and tasks as a browser does to a background tab, or thaws it."""
    drv.execute_cdp_cmd('Page.setWebLifecycleState', {'state': 'frozen' if frozen else 'active'})


def wait_job_end(timeout=180):
    end = time.time() + timeout
    while time.time() < end:
        _, j = STUDIO.api('api/job?since=999999')
        if j.get('state') != 'running':
            return j
        time.sleep(0.2)
    raise AssertionError('the build did not end')


def toasts_until(drv, pred, timeout, what):
    return sb.wait_toast(drv, pred, timeout, what)


class TwoWindows(unittest.TestCase):
    def tearDown(self):
        for drv in (A, B):
            try:
                freeze(drv, False)
            except Exception:
                pass
        sb.wait_idle(STUDIO)

    def follow_in_background(self):
        """A starts a build and goes to the background; the build ends unseen by A."""
        prepare(A, 'a.tif')
        start_build(A)
        before = follow_first_line(A)
        freeze(A, True)
        self.assertEqual(wait_job_end()['state'], 'done')
        return before

    def test_a_new_project_in_another_window_is_not_called_a_lost_build(self):
        # The window that followed the build said "The studio was restarted — the build was
        # lost" and wrote it into its log as an error, though the studio ran on and the build
        # had finished.
        before = self.follow_in_background()
        sb.open_page(B, STUDIO.url)
        sb.js(B, 'document.getElementById("bNew").click(); document.getElementById("bNew").click()')
        sb.wait(B, lambda d: STUDIO.api('api/job?since=0')[1].get('state') == 'idle', 20, 'the reset')
        freeze(A, False)
        text = toasts_until(A, lambda t: t in (CLEARED, LOST), 30, 'what became of the build')
        self.assertEqual(text, CLEARED)
        log = sb.state(A)['log']
        self.assertEqual(log[:len(before)], before)  # the build's lines stay
        self.assertEqual(log[-1], CLEARED)
        self.assertNotIn('error: ' + LOST.lower(), log)
        self.assertFalse(A.find_element(By.ID, 'bCancel').is_displayed())
        self.assertTrue(A.find_element(By.ID, 'bBuild').is_enabled())
        self.assertEqual(A.title, 'tessaly studio')

    def test_a_new_build_from_another_window_is_followed_to_its_end(self):
        # As above, and with the second build having more lines than the first had when the
        # window froze, its lines were read on from the first build's count.
        self.follow_in_background()
        prepare(B, 'b.tif')
        start_build(B)
        sb.wait_toast(B, lambda t: t.startswith('Done in'), 120, 'the second build')
        freeze(A, False)
        # The build's end may follow at once and take the toast's place: the Log view keeps it.
        text = toasts_until(A, lambda t: t in (REPLACED, LOST) or t.startswith('Done in'), 30, 'the window catching up')
        self.assertNotEqual(text, LOST)
        if not text.startswith('Done in'):
            sb.wait_toast(A, lambda t: t.startswith('Done in'), 30, 'the second build\'s end')
        log = sb.state(A)['log']
        self.assertEqual(log[0], REPLACED)
        self.assertTrue(log[1].startswith('$ tessaly '), log[:2])
        self.assertIn(os.path.join(OUT, 'b.tif'), log[1])
        self.assertEqual(sum(1 for l in log if l.startswith('$ tessaly ')), 1)
        self.assertEqual(sb.state(A)['reportPath'], os.path.join(OUT, 'b_report.json'))

    def test_a_result_rebuilt_in_another_window_is_shown_anew(self):
        # Regression: a window standing on its result while another window built into the same
        # output went on showing the replaced result (its figures and pictures), though its live
        # previews and its re-render read the new files.
        prepare(A, 'same.tif')  # metadata placement only
        start_build(A)
        sb.wait_toast(A, lambda t: t.startswith('Done in'), 120, 'the first build')
        self.assertTrue(sb.state(A)['report']['config']['no_refine'])
        prepare(B, 'same.tif', no_refine=False)  # the whole road: a build that lasts seconds
        start_build(B)
        sb.wait_toast(A, lambda t: t == REBUILT, 180, 'the first window taking the new result')
        self.assertEqual(sb.state(A)['reportPath'], os.path.join(OUT, 'same_report.json'))
        self.assertFalse(sb.state(A)['report']['config']['no_refine'])
        self.assertFalse(A.find_element(By.ID, 'bCancel').is_displayed())

    def test_a_reload_after_the_windows_own_build_names_no_other_window(self):
        # Regression: the first performance reply of a page holds the studio's recent samples, the
        # end of its own last build among them; taken as news, it had the reloaded page say that
        # another window had rebuilt the result it had built itself.
        prepare(A, 'own.tif')
        start_build(A)
        sb.wait_toast(A, lambda t: t.startswith('Done in'), 120, 'the build')
        # The page's performance replies are held until its start-up is over, as on a busy
        # machine; its toasts are noted from the first.
        hold = A.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': '''
          window.toastLog = [];
          document.addEventListener('DOMContentLoaded', () => {
            const t = document.getElementById('toast');
            new MutationObserver(() => { if (!t.hidden) window.toastLog.push(t.textContent); })
              .observe(t, {attributes: true, childList: true, characterData: true, subtree: true});
          });
          const real = window.fetch, ready = () => document.body && document.body.dataset.ready === '1';
          window.fetch = (url, opt) => !String(url).startsWith('/api/perf') || ready() ? real(url, opt)
            : new Promise(go => { const t = setInterval(() => { if (ready()) { clearInterval(t); go(real(url, opt)); } }, 20); });'''})
        try:
            sb.open_page(A, STUDIO.url)
            sb.wait(A, lambda d: sb.state(d)['samples'], 30, 'the performance samples')
            time.sleep(1.5)  # a second reply, and the toast a result taken anew would show
            self.assertEqual(sb.state(A)['reportPath'], os.path.join(OUT, 'own_report.json'))
            self.assertNotIn(REBUILT, sb.js(A, 'return window.toastLog'))
        finally:
            A.execute_cdp_cmd('Page.removeScriptToEvaluateOnNewDocument', {'identifier': hold['identifier']})

    def test_a_studio_restart_is_still_told_apart(self):
        # The restart is the one case in which the build was lost.
        prepare(A, 'r.tif')
        start_build(A)
        follow_first_line(A)
        freeze(A, True)
        STUDIO.restart()
        freeze(A, False)
        text = toasts_until(A, lambda t: t in (CLEARED, LOST, REPLACED), 30, 'the loss')
        self.assertEqual(text, LOST)


class DiagnosticsFailing(unittest.TestCase):
    def test_a_failed_diagnostics_archive_leaves_the_result_shown(self):
        # The mosaic, previews and report were committed, then the archive could not be created
        # (a folder holds its temporary name): the page showed only the error, in the Log view,
        # and stayed on no result, as if the build had produced nothing.
        sb.wait_idle(STUDIO)
        prepare(A, 'd.tif', diagnostics=True)
        start_build(A)
        # Once the build is under way: a folder there from the start is refused at its output check.
        sb.wait(A, lambda d: any(l.startswith('[1/6]') for l in STUDIO.api('api/job?since=0')[1]['lines']), 60,
                'the first stage line')
        # The build holds that name from its start (an empty file): the folder replaces it.
        blocker = os.path.join(OUT, 'd_diagnostics.tessaly.partial.zip')
        if os.path.isfile(blocker):
            os.remove(blocker)
        os.mkdir(blocker)
        text = sb.wait_toast(A, lambda t: t.startswith('Done in') or t.startswith('cannot'), 180, 'the end')
        self.assertRegex(text, r'^Done in \d+ s · \d+×\d+ px · diagnostics not written: cannot write .*'
                               r'd_diagnostics\.zip')
        _, j = STUDIO.api('api/job?since=0')
        self.assertEqual(j['state'], 'error')  # the build's own outcome is unchanged
        self.assertTrue(j['lines'][-1].startswith('error: cannot write '))
        self.assertEqual(sb.state(A)['tab'], 'result')
        self.assertEqual(sb.state(A)['reportPath'], os.path.join(OUT, 'd_report.json'))
        sb.wait(A, lambda d: sb.js(d, 'return tslTest.viewer().loaded'), 30, 'its pictures')
        # A reload says it once more with the result, not as a failure with no result.
        sb.open_page(A, STUDIO.url)
        self.assertEqual(sb.state(A)['reportPath'], os.path.join(OUT, 'd_report.json'))
        self.assertFalse(A.find_element(By.ID, 'bRerender').get_attribute('hidden'))
        # A window that followed none of it (opened after the build ended, with storage of its
        # own, as after a build started while no page was open) said only the error, in the
        # Log view, and stayed on no result.
        sb.open_page(B, STUDIO.url, fresh=True)
        text = sb.wait_toast(B, lambda t: t.startswith('Done in') or t.startswith('cannot'), 60, 'the outcome')
        self.assertRegex(text, r'^Done in \d+ s · \d+×\d+ px · diagnostics not written: cannot write ')
        self.assertEqual(sb.state(B)['tab'], 'result')
        self.assertEqual(sb.state(B)['reportPath'], os.path.join(OUT, 'd_report.json'))
        self.assertTrue(sb.state(B)['log'][-1].startswith('error: cannot write '))


if __name__ == '__main__':
    unittest.main()

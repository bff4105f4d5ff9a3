"""The studio page's shell in headless Chromium against the real program: a clean start, builds of
samples/flight started, followed and cancelled from the page, "New project", state across
reloads, keys, server texts shown as text, and replies with null figures.

With TSL_PAGE_SHOTS=folder the test also saves screenshots of the shell during a build and of
every drawer at 1440x900 and 1024x700 there, and prints the page's size, its first render time
and its CPU share while it polls a build.
"""
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import studio_browser as sb  # noqa: E402

sb.require(flight=True)
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

STUDIO = None
DRV = None
OUT = None
# Four photos of the sample flight, for the builds that run to their end: what these tests look at
# is what the page makes of a build, which a small one shows as well. Builds acted on while they
# run keep the whole flight, to be still running when the test acts.
SMALL = None
SHOTS = os.environ.get('TSL_PAGE_SHOTS')
NO_ANSWER = 'The studio does not answer — is it still running?'


def setUpModule():
    global STUDIO, DRV, OUT, SMALL
    STUDIO = sb.Studio()
    DRV = sb.browser()
    OUT = tempfile.mkdtemp(prefix='tsl-page-out-')
    SMALL = sb.small_flight(os.path.join(OUT, 'small'), ['DJI_0004.JPG', 'DJI_0005.JPG', 'DJI_0006.JPG', 'DJI_0007.JPG'])


def tearDownModule():
    wait_idle()
    shutil.rmtree(OUT, ignore_errors=True)


def wait_idle():
    sb.wait_idle(STUDIO)


def set_field(key, text):
    sb.set_field(DRV, key, text)


def prepare(inputs, out_name, slow=False):
    """A fresh page with inputs and an output typed in. A slow build renders with seam lines and
    multi-band blending (tens of seconds), a quick one with the "Quick look" preset (seconds)."""
    sb.open_page(DRV, STUDIO.url, fresh=True)
    set_field('input', inputs)
    set_field('output', os.path.join(OUT, out_name))
    for b in DRV.find_elements(By.CSS_SELECTOR, '#presets button'):
        if b.text == 'Quick look' and not slow:
            b.click()
    sb.js(DRV, 'tslTest.set("no_refine", true)')  # this version places by metadata only
    if slow:  # a finer output grid keeps the render busy long enough to act during it
        sb.js(DRV, 'tslTest.set("gsd", 4)')


def build_button():
    return DRV.find_element(By.ID, 'bBuild')


def start_build():
    watch_toasts()
    build_button().click()
    sb.wait(DRV, lambda d: d.find_element(By.ID, 'bCancel').is_displayed(), 30, 'the build to start')


# Every toast the page shows from now on, kept in the page. The end of a build is waited for by
# reading this list four times a second: the toast itself, read every 50 ms for the whole build,
# cost the browser a round trip through the driver each time, and lasts only 2.8 s.
TOAST_LOG = '''
window.toastLog = [];
const t = document.getElementById('toast');
let last = null;
const note = () => {
  const text = t.hidden ? null : t.textContent;
  if (text && text !== last) window.toastLog.push(text);
  last = text;
};
new MutationObserver(note).observe(t, {attributes: true, childList: true, characterData: true, subtree: true});
note();
'''


def watch_toasts():
    """Starts the page's toast log (again after each page load)."""
    sb.js(DRV, TOAST_LOG)


def wait_logged_toast(pred, timeout, what):
    """The first toast since watch_toasts() that satisfies pred."""
    end = time.time() + timeout
    while True:
        seen = sb.js(DRV, 'return window.toastLog')
        hit = [t for t in seen if pred(t)]
        if hit:
            return hit[0]
        if time.time() > end:
            raise AssertionError('no %s; toasts seen: %r' % (what, seen))
        time.sleep(0.25)


def log_text():
    return sb.js(DRV, 'return document.getElementById("log").textContent')


def log_lines():
    return sb.state(DRV)['log']


def page_tab():
    return sb.state(DRV)['tab']


def console_faults():
    """The warnings and errors on the console since the last call."""
    return [m for m in sb.console(DRV) if m[0] in ('WARNING', 'SEVERE')]


class PageShell(unittest.TestCase):
    def tearDown(self):
        wait_idle()

    def test_clean_start(self):
        console_faults()  # drop what earlier tests left
        # A studio whose last build is done hands its result to a fresh page as well.
        STUDIO.api('api/reset', {})
        start = time.time()
        sb.open_page(DRV, STUDIO.url, fresh=True)
        self.assertEqual(console_faults(), [])
        self.assertEqual(DRV.title, 'tessaly studio')
        badges = [b.text for b in DRV.find_elements(By.CSS_SELECTOR, '#badges .badge')]
        status, info = STUDIO.api('api/info')
        self.assertEqual(badges, ['CPU · %d threads' % info['cpu'], 'Native', 'DNG'])
        self.assertEqual(DRV.find_element(By.ID, 'sys').text, 'v0.5.0b4 · native')
        self.assertEqual(sb.cmd_line(DRV), 'tessaly')
        tabs = sb.js(DRV, 'return [...document.querySelectorAll(".tab")].map(t => t.firstChild.textContent)')
        self.assertEqual(tabs, ['Flight', 'Result', 'Images', 'Report', 'Log', 'Performance'])
        self.assertFalse(DRV.find_element(By.ID, 'ring').is_displayed())
        self.assertFalse(DRV.find_element(By.ID, 'bRerender').is_displayed())
        if SHOTS:
            fcp = sb.js(DRV, 'const e = performance.getEntriesByName("first-contentful-paint")[0];'
                             'return e ? e.startTime : null')
            size = len(STUDIO.api('')[1])
            print('\npage: %d bytes; first contentful paint %.0f ms (load to ready %.2f s)'
                  % (size, fcp or -1, time.time() - start))

    def test_a_fault_in_a_view_reaches_the_console(self):
        # A view that throws while it builds itself must not pass for a clean start: here the
        # Flight map cannot watch its size.
        console_faults()
        added = DRV.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {
            'source': 'window.ResizeObserver = function () { throw new Error("no size watching here"); };'})
        try:
            sb.open_page(DRV, STUDIO.url, fresh=True)
            faults = console_faults()
        finally:
            DRV.execute_cdp_cmd('Page.removeScriptToEvaluateOnNewDocument', {'identifier': added['identifier']})
        self.assertTrue(any(level == 'SEVERE' and 'no size watching here' in text for level, text in faults), faults)
        # the other views still came up
        self.assertEqual(DRV.find_element(By.ID, 'sys').text, 'v0.5.0b4 · native')
        self.assertEqual(len(DRV.find_elements(By.CSS_SELECTOR, '#perfCards, #rvModes button')), 5)

    def test_build_reaches_done_and_shows_the_stage_lines(self):
        prepare(SMALL, 'quick.tif')
        start_build()
        self.assertFalse(build_button().is_enabled())
        sb.wait(DRV, lambda d: re.match(r'\d+% · tessaly$', d.title) or not d.find_element(By.ID, 'bCancel').is_displayed(),
                30, 'the title to show the progress')
        text = wait_logged_toast(lambda t: t.startswith('Done in'), 120, 'the "Done" toast')
        status, job = STUDIO.api('api/job?since=0')
        w, h = job['report']['size_px']
        self.assertRegex(text, r'^Done in \d+ s · %d×%d px$' % (w, h))
        log = log_lines()
        self.assertEqual(log, job['lines'])
        for stage in ['[1/6] metadata', '[2-4/6] refinement skipped', '[5/6] radiometry', '[6/6] render']:
            self.assertTrue(any(line.startswith(stage) for line in log), stage)
        self.assertTrue(sb.js(DRV, 'return document.querySelector("#log .stage").textContent').startswith('[1/6]'))
        self.assertEqual(page_tab(), 'result')
        self.assertEqual(DRV.title, 'tessaly studio')
        self.assertFalse(DRV.find_element(By.ID, 'ring').is_displayed())
        self.assertTrue(build_button().is_enabled())
        self.assertTrue(DRV.find_element(By.ID, 'bRerender').is_displayed())
        chips = [c.text for c in DRV.find_elements(By.CSS_SELECTOR, '#pipe .chip')]
        self.assertEqual(chips, ['✓ Metadata', '✓ Features', '✓ Matching', '✓ Adjust', '✓ Colour', '✓ Render'])
        want_report = os.path.join(OUT, 'quick_report.json')
        self.assertEqual(sb.js(DRV, 'return localStorage.getItem("tsl.lastreport")'), want_report)
        # The result survives a reload, and a re-render reuses it.
        sb.open_page(DRV, STUDIO.url)
        sb.wait(DRV, lambda d: d.find_element(By.ID, 'bRerender').is_displayed(), 10, 're-render after reload')
        self.assertEqual(sb.state(DRV)['reportPath'], want_report)
        watch_toasts()
        DRV.find_element(By.ID, 'bRerender').click()
        sb.wait_toast(DRV, lambda t: t == 'Re-rendering with solved alignment…', 20, 'the re-render toast')
        wait_logged_toast(lambda t: t.startswith('Done in'), 120, 'the end of the re-render')
        self.assertTrue(any(line.startswith('$ tessaly') and '--reuse ' + want_report in line for line in log_lines()))

    def test_an_output_named_tiff_keeps_its_result_across_a_reload(self):
        # The build names its report after the output's stem; the page took ".tif" off only, so
        # "named.tiff" looked for "named.tiff_report.json": the result vanished on reload, and
        # re-render, live preview and diagnostics all named a file that does not exist.
        prepare(SMALL, 'named.tiff')
        start_build()
        wait_logged_toast(lambda t: t.startswith('Done in'), 120, 'the "Done" toast')
        want_report = os.path.join(OUT, 'named_report.json')
        self.assertTrue(os.path.isfile(want_report))
        self.assertEqual(sb.state(DRV)['reportPath'], want_report)
        sb.open_page(DRV, STUDIO.url)
        sb.wait(DRV, lambda d: d.find_element(By.ID, 'bRerender').is_displayed(), 10, 're-render after reload')
        self.assertEqual(sb.state(DRV)['reportPath'], want_report)
        sb.tab(DRV, 'report')
        files = sb.js(DRV, 'return [...document.querySelectorAll("#outFiles .p")].map(e => e.textContent)')
        self.assertEqual(files[:2], [os.path.join(OUT, 'named.tiff'), os.path.join(OUT, 'named.tfw')])
        self.assertEqual(files[-1], want_report)
        self.assertTrue(all(os.path.isfile(f) for f in files), files)

    def test_reload_during_a_build_resumes_and_cancel_ends_it(self):
        prepare(sb.FLIGHT, 'slow.tif', slow=True)
        start_build()
        sb.wait(DRV, lambda d: '[1/6] metadata' in log_text(), 30, 'the first stage line')
        if SHOTS:
            self.shots_during_build()
        sb.open_page(DRV, STUDIO.url)
        sb.wait(DRV, lambda d: d.find_element(By.ID, 'bCancel').is_displayed(), 10, 'the running job after reload')
        sb.wait(DRV, lambda d: (log_lines() or [''])[0].startswith('$ tessaly '), 10, 'all lines after reload')
        self.assertFalse(build_button().is_enabled())
        self.assertTrue(DRV.find_element(By.ID, 'ring').is_displayed())
        if SHOTS:
            self.measure_polling_cpu()
        watch_toasts()
        DRV.find_element(By.ID, 'bCancel').click()
        wait_logged_toast(lambda t: t == 'Cancelled', 120, 'the "Cancelled" toast')
        self.assertEqual(log_lines()[-1], 'cancelled')
        self.assertFalse(DRV.find_element(By.ID, 'ring').is_displayed())
        self.assertTrue(build_button().is_enabled())

    def test_a_cancel_during_the_diagnostics_shows_the_finished_result(self):
        # The mosaic and its files were complete when the click came, but the build was recorded
        # as cancelled: the page said "Cancelled" and showed no result.
        prepare(sb.FLIGHT, 'diagstop.tif')
        sb.js(DRV, 'tslTest.set("diagnostics", true)')
        start_build()
        sb.wait(DRV, lambda d: any(line.startswith('diagnostics: ') for line in log_lines()), 120, 'the diagnostics')
        DRV.find_element(By.ID, 'bCancel').click()
        text = wait_logged_toast(lambda t: t.startswith('Done in') or t == 'Cancelled', 120, 'the end of the build')
        self.assertRegex(text, r'^Done in \d+ s · \d+×\d+ px · diagnostics stopped, not written$')
        self.assertEqual(page_tab(), 'result')
        self.assertEqual(sb.state(DRV)['reportPath'], os.path.join(OUT, 'diagstop_report.json'))
        sb.wait(DRV, lambda d: sb.js(d, 'return tslTest.viewer().loaded'), 30, 'its pictures')
        self.assertTrue(log_lines()[-1].startswith('  diagnostics stopped: diagstop_diagnostics.zip not written; '))
        self.assertFalse(os.path.exists(os.path.join(OUT, 'diagstop_diagnostics.zip')))

    def test_a_studio_restarted_during_a_build_says_the_build_was_lost(self):
        # The restarted studio answered idle with no lines: the page emptied the Log view and
        # went quiet, as if nothing had been asked.
        if STUDIO.proc is None:
            self.skipTest('the studio is not ours to restart')
        prepare(sb.FLIGHT, 'lost.tif', slow=True)
        start_build()
        sb.wait(DRV, lambda d: '[1/6] metadata' in log_text(), 30, 'the first stage line')
        before = log_lines()

        def while_down():
            # The browser's "Failed to fetch" was all a failed call said, and a poll failing
            # again and again said nothing while the ring stood still.
            sb.wait_toast(DRV, lambda t: t == NO_ANSWER, 30, 'the polls failing')
            self.assertFalse(build_button().is_enabled())
            sb.js(DRV, 'document.getElementById("toast").hidden = true;'
                       'document.getElementById("bNew").click(); document.getElementById("bNew").click()')
            sb.wait_toast(DRV, lambda t: t == NO_ANSWER, 30, 'a call failing')

        STUDIO.restart(while_down)
        sb.wait_toast(DRV, lambda t: t == 'The studio was restarted — the build was lost', 30, 'the loss')
        lines = log_lines()
        self.assertEqual(lines[:len(before)], before)
        self.assertEqual(lines[-1], 'error: the studio was restarted — the build was lost')
        self.assertEqual(page_tab(), 'log')
        self.assertFalse(DRV.find_element(By.ID, 'bCancel').is_displayed())
        self.assertFalse(DRV.find_element(By.ID, 'ring').is_displayed())
        self.assertTrue(build_button().is_enabled())
        self.assertEqual(DRV.title, 'tessaly studio')

    def test_a_narrow_window_keeps_every_header_button_in_sight(self):
        # The header's items kept their widths in one row and widened the page past a window
        # under about 1000 px; the page does not scroll, so "▶ Build ortho" and "✚ New project"
        # were out of reach of the mouse.
        prepare(SMALL, 'narrow.tif')
        reachable = """const b = document.getElementById(arguments[0]), r = b.getBoundingClientRect();
          const e = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return r.right <= innerWidth && r.bottom <= innerHeight && !!e && b.contains(e)"""
        try:
            for width, height in [(1024, 700), (800, 600), (520, 800)]:
                DRV.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                    {'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': False})
                sb.next_frame(DRV)
                self.assertLessEqual(sb.js(DRV, 'return document.documentElement.scrollWidth'), width)
                for button in ['bNew', 'bBuild']:
                    self.assertTrue(sb.js(DRV, reachable, button), '%s at %d px' % (button, width))
        finally:
            DRV.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                {'width': 1440, 'height': 900, 'deviceScaleFactor': 1, 'mobile': False})

    def test_a_build_that_ends_while_no_page_follows_it_brings_its_result(self):
        # The page took the stored last report and picked up only a running build: a build that
        # ended during a reload, or while its window was closed, left the page on the result
        # before it, and "Re-render" reused that older one.
        prepare(SMALL, 'before.tif')
        start_build()
        wait_logged_toast(lambda t: t.startswith('Done in'), 120, 'the first result')
        settings = sb.page_settings(DRV)
        settings['output'] = os.path.join(OUT, 'unseen.tif')
        DRV.get(STUDIO.url + 'favicon.png')  # no page follows the next build
        status, r = STUDIO.api('api/run', settings)
        self.assertEqual(status, 200, r)
        end = time.time() + 120
        while STUDIO.api('api/job?since=999999')[1]['state'] == 'running' and time.time() < end:
            time.sleep(0.2)
        self.assertEqual(STUDIO.api('api/job?since=999999')[1]['state'], 'done')
        want = os.path.join(OUT, 'unseen_report.json')
        sb.open_page(DRV, STUDIO.url)
        sb.wait(DRV, lambda d: sb.state(d)['reportPath'] == want, 30, 'the unseen result')
        sb.wait(DRV, lambda d: sb.js(d, 'return tslTest.viewer().loaded'), 30, 'its pictures')
        self.assertEqual(sb.state(DRV)['report']['output'], os.path.join(OUT, 'unseen.tif'))
        self.assertEqual(sb.js(DRV, 'return localStorage.getItem("tsl.lastreport")'), want)
        # Deleted since, it is not brought back.
        os.remove(want)
        sb.open_page(DRV, STUDIO.url)
        self.assertIsNone(sb.state(DRV)['reportPath'])

    def test_a_build_that_fails_while_no_page_follows_it_is_said_once(self):
        # The page picked up a running build or a finished result only: a build that failed
        # while its window was closed was never said, and the page stood on the earlier result
        # as if the build had not been asked for.
        prepare(SMALL, 'fails.tif')
        settings = sb.page_settings(DRV)
        settings['input'] = [os.path.join(OUT, 'no such flight')]
        DRV.get(STUDIO.url + 'favicon.png')  # no page follows the build
        status, r = STUDIO.api('api/run', settings)
        self.assertEqual(status, 200, r)
        end = time.time() + 60
        while STUDIO.api('api/job?since=999999')[1]['state'] == 'running' and time.time() < end:
            time.sleep(0.1)
        job = STUDIO.api('api/job?since=0')[1]
        self.assertEqual(job['state'], 'error')
        sb.open_page(DRV, STUDIO.url)
        # Said in the Log view, where it stays (the toast may give way at once to the start-up
        # scan's).
        self.assertEqual(page_tab(), 'log')
        # The start-up scan of the stored inputs may add its lines after the build's.
        self.assertEqual(log_lines()[:len(job['lines'])], job['lines'])
        # The Performance view said "No build yet." after a build that failed before its first stage.
        sb.tab(DRV, 'perf')
        sb.wait(DRV, lambda d: sb.js(d, 'return document.getElementById("perfStages").textContent')
                == 'The last build failed before its first stage (see the Log).', 30, 'the failed build in Performance')
        sb.tab(DRV, 'log')
        # Said once: the next start-up is quiet about it.
        sb.open_page(DRV, STUDIO.url)
        toast = DRV.find_element(By.ID, 'toast')
        self.assertTrue(toast.get_attribute('hidden') is not None or toast.text != job['error'], toast.text)
        self.assertNotIn(job['lines'][-1], log_lines())
        self.assertEqual(page_tab(), 'flight')

    def test_a_second_build_is_refused_and_the_page_stays(self):
        prepare(sb.FLIGHT, 'second.tif', slow=True)
        status, r = STUDIO.api('api/run', sb.page_settings(DRV))  # started elsewhere
        self.assertEqual(status, 200, r)
        build_button().click()
        sb.wait_toast(DRV, lambda t: t == 'a build is already running', 30, 'the refusal')
        self.assertFalse(DRV.find_element(By.ID, 'bCancel').is_displayed())
        self.assertTrue(build_button().is_enabled())
        # Only the scan of the typed-in folder has written to the log, no build's lines.
        lines = log_lines()
        self.assertFalse([line for line in lines if line.startswith('$ tessaly')], lines)
        if lines:
            self.assertTrue(lines[0].startswith('[1/6] metadata'), lines)

    def test_a_double_click_starts_one_build_without_an_error(self):
        # Both clicks went on to ask for a build: the second was refused, and its "a build is
        # already running" stood as an error over the page's own running build.
        prepare(sb.FLIGHT, 'double.tif', slow=True)
        sb.js(DRV, '''const t = document.getElementById("toast"), seen = window.seenToasts = [];
          new MutationObserver(() => seen.push([t.textContent, t.className])).observe(t, {childList: true, characterData: true, subtree: true});''')
        sb.js(DRV, 'const b = document.getElementById("bBuild"); b.click(); b.click()')
        sb.wait(DRV, lambda d: d.find_element(By.ID, 'bCancel').is_displayed(), 30, 'the build to start')
        sb.wait(DRV, lambda d: log_lines(), 30, 'the first line of the build')
        toasts = sb.js(DRV, 'return window.seenToasts')
        self.assertEqual([t for t in toasts if t[1] == 'err'], [])
        self.assertIn(['Building ortho…', ''], toasts)
        watch_toasts()
        DRV.find_element(By.ID, 'bCancel').click()
        wait_logged_toast(lambda t: t == 'Cancelled', 120, 'the "Cancelled" toast')

    def test_new_project_needs_two_clicks(self):
        sb.open_page(DRV, STUDIO.url, fresh=True)
        set_field('input', '/tmp/some/flight')
        sb.js(DRV, 'tslTest.set("dense", "off")')
        b = DRV.find_element(By.ID, 'bNew')
        b.click()
        self.assertEqual(b.text, 'Click again to clear')
        self.assertEqual(sb.state(DRV)['values']['input'], ['/tmp/some/flight'])
        sb.wait(DRV, lambda d: b.text == '✚ New project', 5, 'the button to disarm')
        self.assertEqual(sb.state(DRV)['values']['input'], ['/tmp/some/flight'])
        b.click()
        b.click()
        sb.wait_toast(DRV, lambda t: t == 'New project — viewport cleared, settings kept', 10, 'the reset toast')
        st = sb.state(DRV)
        self.assertEqual(st['values']['input'], [])
        self.assertIsNone(st['set']['output'])
        self.assertEqual(st['set']['dense'], 'off')
        self.assertEqual(st['tab'], 'flight')
        self.assertTrue(DRV.find_element(By.ID, 'flightEmpty').is_displayed())

    def test_new_project_during_a_scan_stays_empty(self):
        # The reply of a scan under way came after the reset and showed the flight again, with
        # no inputs set.
        sb.open_page(DRV, STUDIO.url, fresh=True)
        sb.js(DRV, '''const real = window.fetch;
          window.heldScans = [];
          window.scansDone = 0;
          window.fetch = (url, opt) => String(url) !== '/api/scan' || !window.heldScans ? real(url, opt)
            : new Promise(done => window.heldScans.push(() => done(real(url, opt).then(r => r.text().then(t => {
                window.scansDone++;
                return new Response(t, {status: r.status});
              })))));''')
        set_field('input', SMALL)
        sb.wait(DRV, lambda d: sb.js(d, 'return window.heldScans.length') == 1, 10, 'the held scan')
        b = DRV.find_element(By.ID, 'bNew')
        b.click()
        b.click()
        sb.wait_toast(DRV, lambda t: t.startswith('New project'), 10, 'the reset toast')
        sb.js(DRV, 'const held = window.heldScans; window.heldScans = null; for (const go of held) go()')
        sb.wait(DRV, lambda d: sb.js(d, 'return window.scansDone') == 1, 30, 'the scan reply')
        sb.next_frame(DRV)
        self.assertTrue(sb.js(DRV, 'return tslTest.state().scan === null'), 'the dropped scan is shown')
        self.assertTrue(DRV.find_element(By.ID, 'flightEmpty').is_displayed())
        self.assertEqual(sb.js(DRV, 'return document.querySelector(\'.tab[data-tab="flight"] .c\').textContent'), '')

    def test_log_view_keeps_the_last_4000_lines_and_styles_them(self):
        sb.open_page(DRV, STUDIO.url, fresh=True)
        styled = [  # (line, class)
            ('[3/6] matching', 'stage'),
            ('  warning: few ties', 'warn'),
            ('  2 files SKIPPED', 'warn'),
            ('error: no usable images', 'err'),
            ('Traceback (most recent call last)', 'err'),
            ('  seam search FAILED', 'err'),
            ('$ tessaly a -o b.tif', 'cmd'),
            ('  block row 1/2', ''),
            ('[x] not a stage', ''),
        ]
        # The lines arrive as the log of scans, which the page appends like a job's lines.
        sb.js(DRV, 'tslTest.set("input", ["/tmp/some/flight"])')
        sb.tab(DRV, 'log')
        sb.fake_scan(DRV, {'log': [s for s, _ in styled]})
        got = sb.js(DRV, 'return [...document.querySelectorAll("#log > div")].map(d => [d.textContent, d.className])')
        self.assertEqual([tuple(g) for g in got], styled)
        sb.fake_scan(DRV, {'log': ['line %d' % i for i in range(4100)]})
        rows = sb.js(DRV, 'const l = document.getElementById("log");'
                          'return [l.childElementCount, l.firstChild.textContent, l.lastChild.textContent]')
        self.assertEqual(rows, [4000, 'line 100', 'line 4099'])
        # a view scrolled to its end follows new lines
        sb.fake_scan(DRV, {'log': ['one more']})
        at_end = sb.js(DRV, 'const v = document.getElementById("v-log"); return v.scrollHeight - v.scrollTop - v.clientHeight')
        self.assertLessEqual(at_end, 30)
        tab = sb.js(DRV, 'return document.querySelector(\'.tab[data-tab="log"] .c\').textContent')
        self.assertEqual(tab, str(len(styled) + 4101))
        # A log longer than a call's argument limit: the lines were spread into one push, which
        # threw, and the view and its count stopped at what came before.
        sb.fake_scan(DRV, {'log': ['long %d' % i for i in range(200000)]})
        rows = sb.js(DRV, 'const l = document.getElementById("log");'
                          'return [l.childElementCount, l.firstChild.textContent, l.lastChild.textContent]')
        self.assertEqual(rows, [4000, 'long 196000', 'long 199999'])
        tab = sb.js(DRV, 'return document.querySelector(\'.tab[data-tab="log"] .c\').textContent')
        self.assertEqual(tab, str(len(styled) + 4101 + 200000))

    def test_a_report_of_very_many_photos_draws_every_chart(self):
        # 45 000 shots: their gains, spread as the arguments of one call, overflowed it and the
        # gain chart stayed empty with an error in the console.
        sb.open_page(DRV, STUDIO.url, fresh=True)
        loaded = sb.js(DRV, """const shots = [];
          for (let i = 0; i < 45000; i++)
            shots.push({file: 'p' + i + '.jpg', pos_corr: (i % 7) / 10, rot_corr: (i % 5) / 10,
                        gain: [1 + (i % 3) / 10, 1, 1 - (i % 3) / 10]});
          return tslTest.loadResult({output: '/nowhere/x.tif', shots}).then(() => 'ok', e => String(e))""")
        self.assertEqual(loaded, 'ok')
        sb.tab(DRV, 'report')
        sb.next_frame(DRV)
        inked = sb.js(DRV, """const inked = c => {
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let n = 0;
            for (let i = 3; i < d.length; i += 4) if (d[i]) n++;
            return n;
          };
          return ['chPos', 'chRot', 'chGain'].map(id => inked(document.getElementById(id)))""")
        for name, n in zip(['position', 'rotation', 'gains'], inked):
            self.assertGreater(n, 1000, name)
        self.assertEqual([m for m in sb.console(DRV) if 'RangeError' in m[1]], [])

    def test_unmeasured_corrections_say_why(self):
        # Regression: a re-render, which measures no corrections, showed both charts empty above
        # four "0.00" labels without a word, and the map inspector's "Pose correction" of a shot
        # read 0.00 m: a user took it for a perfect flight.
        sb.open_page(DRV, STUDIO.url, fresh=True)
        sb.js(DRV, 'tslTest.set("input", ["/flight"])')
        square = [[-10, -10], [10, -10], [10, 10], [-10, 10]]
        sb.fake_scan(DRV, {'origin': [500000, 5200000], 'zone': 32, 'south': False, 'epsg': 32632, 'skipped': [],
                           'camera': {}, 'stats': {'n': 1}, 'log': [],
                           'shots': [{'name': 'a.jpg', 'path': '/flight/a.jpg', 'E': 0, 'N': 0, 'alt': 70, 'yaw': 0,
                                      'pitch': -90, 'roll': 0, 'seq': 0, 'fp': square}]})
        zero = [{'file': 'a.jpg', 'pos_corr': 0, 'rot_corr': 0, 'gain': [1, 1, 1]},
                {'file': 'b.jpg', 'pos_corr': 0, 'rot_corr': 0, 'gain': [1, 1, 1]}]
        measured = [dict(zero[0], pos_corr=0.42, rot_corr=0.1), zero[1]]
        for name, config, shots, note, inspector in [
                ('re-render', {'reuse': '/out/flight_report.json'}, zero,
                 'No corrections: re-rendered with the solved poses of an earlier build (flight_report.json); '
                 'only a full build measures them', 'not measured in a re-render'),
                ('metadata placement', {'no_refine': True, 'reuse': None}, zero,
                 'No corrections: metadata placement, no adjustment ran', 'not measured without alignment'),
                ('full build', {'reuse': None}, measured, None, '0.42 m · 0.10°'),
                ('re-render of a report with corrections', {'reuse': '/out/r.json'}, measured, None, '0.42 m · 0.10°')]:
            with self.subTest(name):
                sb.js(DRV, 'return tslTest.loadResult({output: "/nowhere/" + arguments[0] + ".tif", config: arguments[1], '
                           'shots: arguments[2]}).then(() => true)', name, config, shots)
                sb.tab(DRV, 'report')
                self.assertEqual(sb.js(DRV, 'const n = document.getElementById("corrNote"); return n ? n.textContent : null'),
                                 note)
                sb.tab(DRV, 'images')
                DRV.find_element(By.CSS_SELECTOR, '#imgGrid .card[data-name="a.jpg"]').click()
                sb.tab(DRV, 'flight')
                rows = sb.js(DRV, 'return [...document.querySelectorAll("#insp .kv > *")].map(e => e.textContent)')
                self.assertIn('Pose correction', rows)
                self.assertEqual(rows[rows.index('Pose correction') + 1], inspector)

    def test_a_result_without_pictures_says_why(self):
        # Regression: after a build with --no-preview, the Result view it switched to said "No
        # result yet — Build an ortho", as if the build had made nothing.
        sb.open_page(DRV, STUDIO.url, fresh=True)
        empty = 'const e = document.getElementById("resultEmpty"); return e.hidden ? null : e.innerText.replace(/\\n+/g, "\\n")'
        for name, report, text in [
                ('no preview', {'output': '/out/np.tif', 'preview': None},
                 'No preview\nThis build wrote no preview pictures (--no-preview). Its mosaic: /out/np.tif'),
                ('preview gone', {'output': '/nowhere/gone.tif', 'preview': '/nowhere/gone_preview.jpg'},
                 'Preview not found\n'),
                ('new project', None, 'No result yet\nBuild an ortho — or open an earlier one.')]:
            with self.subTest(name):
                if report:
                    sb.js(DRV, 'return tslTest.loadResult(arguments[0]).then(() => true)', report)
                else:
                    DRV.find_element(By.ID, 'bNew').click()
                    DRV.find_element(By.ID, 'bNew').click()
                    sb.wait_toast(DRV, lambda t: t.startswith('New project'))
                sb.tab(DRV, 'result')
                self.assertTrue(sb.js(DRV, empty).startswith(text), sb.js(DRV, empty))
                self.assertIn('Open report…', sb.js(DRV, empty))

    def test_state_survives_a_reload(self):
        sb.open_page(DRV, STUDIO.url, fresh=True)
        for b in DRV.find_elements(By.CSS_SELECTOR, '#presets button'):
            if b.text == 'DxO':
                b.click()
        DRV.find_element(By.CSS_SELECTOR, '.rb[data-d="aln"]').click()
        DRV.find_element(By.CSS_SELECTOR, '.drawer[data-d="aln"] .pinb').click()
        DRV.find_element(By.CSS_SELECTOR, '.rb[data-d="look"]').click()
        DRV.find_element(By.CSS_SELECTOR, '.drawer[data-d="look"] .sw1[title="#7cf2c8"]').click()
        before = sb.page_settings(DRV)
        cmd = sb.cmd_line(DRV)
        sb.open_page(DRV, STUDIO.url)
        self.assertEqual(sb.page_settings(DRV), before)
        sb.wait(DRV, lambda d: sb.cmd_line(d) == cmd and cmd != 'tessaly', 10, 'the same command line')
        self.assertEqual([b.text for b in DRV.find_elements(By.CSS_SELECTOR, '#presets button.on')], ['DxO'])
        st = sb.state(DRV)
        self.assertEqual([st['open'], st['pinned']], [['aln', 'look'], ['aln']])
        self.assertEqual(st['theme']['accent'], '#7cf2c8')
        # a stored settings text that is not JSON starts empty instead of breaking the page
        sb.js(DRV, 'localStorage.setItem("tsl.set", "{oops"); localStorage.setItem("tsl.drawers", "[1]")')
        sb.open_page(DRV, STUDIO.url)
        st = sb.state(DRV)
        self.assertEqual([st['set'], st['open']], [{}, ['src']])

    def test_keys(self):
        sb.open_page(DRV, STUDIO.url, fresh=True)
        body = DRV.find_element(By.TAG_NAME, 'body')
        for key, tab in [('5', 'log'), ('2', 'result'), ('6', 'perf'), ('1', 'flight')]:
            body.send_keys(key)
            self.assertEqual(page_tab(), tab)
        f = DRV.find_element(By.CSS_SELECTOR, '.ctl[data-k="output"] input')
        f.send_keys(Keys.CONTROL, 'a')
        f.send_keys('3')
        self.assertEqual(f.get_attribute('value'), '3')
        self.assertEqual(page_tab(), 'flight')
        # Ctrl+Enter without inputs: the build asks for a folder
        body.send_keys(Keys.CONTROL, Keys.ENTER)
        sb.wait_toast(DRV, lambda t: t == 'Add an image folder first', 5, 'the missing-input toast')
        # The command line is copied from the keyboard too; it took clicks only.
        cmd = DRV.find_element(By.ID, 'cmd')
        sb.js(DRV, 'arguments[0].focus()', cmd)
        self.assertEqual(DRV.switch_to.active_element, cmd)
        cmd.send_keys(Keys.ENTER)
        sb.wait_toast(DRV, lambda t: t in ('Command line copied', 'Copy failed'), 5, 'the copy toast')

    def test_server_texts_are_shown_as_text(self):
        evil = '<img src=x onerror="window.__pwned=1">'
        folder = os.path.join(OUT, evil)
        os.makedirs(folder)
        for name in ['DJI_0001.JPG', 'DJI_0002.JPG', 'DJI_0003.JPG']:
            shutil.copy(os.path.join(sb.FLIGHT, name), os.path.join(folder, evil + name))
        prepare(folder, 'evil.tif')
        start_build()
        sb.wait(DRV, lambda d: not d.find_element(By.ID, 'bCancel').is_displayed(), 120, 'the end of the build')
        self.assertIn(evil, log_text())
        self.assertIn(evil, sb.cmd_line(DRV))
        # an error text with markup goes into a toast as text
        if 'src' not in sb.state(DRV)['open']:
            DRV.find_element(By.CSS_SELECTOR, '.rb[data-d="src"]').click()
        sb.fake_reply(DRV, '/api/pick', 400, {'error': evil})
        folder_button = DRV.find_element(By.XPATH, '//div[@data-k="input"]//button[contains(., "Folder")]')
        sb.js(DRV, 'arguments[0].click()', folder_button)
        sb.wait_toast(DRV, lambda t: t == evil, 10, 'the error toast')
        self.assertIsNone(sb.js(DRV, 'return window.__pwned || null'))
        self.assertEqual(sb.js(DRV, 'return document.querySelectorAll("img[src=\'x\']").length'), 0)

    def test_null_figures_show_a_dash_and_the_result_still_loads(self):
        # The server writes non-finite numbers as bare words; the page reads them as null.
        fake = r'''
        const real = window.fetch;
        window.fetch = async (url, opt) => {
          const u = String(url);
          if (u.startsWith('/api/scan'))
            return new Response('{"log":["  scan"],"camera":{"model":null},"stats":{"gsd_cm":NaN},' +
                                '"shots":[{"name":"a.jpg","E":NaN}]}', {status: 200});
          const r = await real(url, opt);
          if (!u.startsWith('/api/job')) return r;
          let t = await r.text();
          if (t.includes('"state": "done"') || t.includes('"state":"done"'))
            t = t.replace(/"size_px":\s*\[[^\]]*\]/, '"size_px": [NaN, -Infinity]').replace(/"elapsed":\s*[-\d.e+]+/, '"elapsed": null');
          return new Response(t, {status: r.status, statusText: r.statusText});
        };'''
        sb.open_page(DRV, STUDIO.url, fresh=True)
        added = DRV.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': fake})
        try:
            prepare(SMALL, 'nulls.tif')
            sb.js(DRV, 'tslTest.scan()')
            text = sb.wait_toast(DRV, lambda t: t.startswith('1 images'), 20, 'the scan toast')
            self.assertEqual(text, '1 images · camera · GSD - cm')
            self.assertEqual(sb.state(DRV)['scan']['stats']['gsd_cm'], None)
            start_build()
            text = wait_logged_toast(lambda t: t.startswith('Done in'), 120, 'the "Done" toast')
            self.assertEqual(text, 'Done in - s · -×- px')
            self.assertTrue(DRV.find_element(By.ID, 'bRerender').is_displayed())
            self.assertEqual(sb.state(DRV)['reportPath'], os.path.join(OUT, 'nulls_report.json'))
            self.assertEqual(page_tab(), 'result')
        finally:
            DRV.execute_cdp_cmd('Page.removeScriptToEvaluateOnNewDocument', {'identifier': added['identifier']})

    # ---- screenshots and figures (only with TSL_PAGE_SHOTS) ------------------------------------
    def shots_during_build(self):
        os.makedirs(SHOTS, exist_ok=True)
        for w, h in [(1440, 900), (1024, 700)]:
            DRV.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                {'width': w, 'height': h, 'deviceScaleFactor': 1, 'mobile': False})
            sb.tab(DRV, 'log')
            time.sleep(1.2)
            DRV.save_screenshot(os.path.join(SHOTS, 'build-%dx%d.png' % (w, h)))
            for d in ['src', 'opt', 'aln', 'col', 'out', 'perf', 'look']:
                sb.close_drawers(DRV)
                sb.js(DRV, 'document.querySelector(\'.rb[data-d="%s"]\').click();'
                           'document.getElementById("toast").hidden = true' % d)
                time.sleep(0.35)
                DRV.save_screenshot(os.path.join(SHOTS, 'drawer-%s-%dx%d.png' % (d, w, h)))
        DRV.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                            {'width': 1440, 'height': 900, 'deviceScaleFactor': 1, 'mobile': False})

    def measure_polling_cpu(self):
        DRV.execute_cdp_cmd('Performance.enable', {})

        def busy():
            m = {x['name']: x['value'] for x in DRV.execute_cdp_cmd('Performance.getMetrics', {})['metrics']}
            return m['TaskDuration'], m['ScriptDuration'], m['LayoutDuration'] + m['RecalcStyleDuration']
        a, t0 = busy(), time.time()
        time.sleep(5)
        b, t1 = busy(), time.time()
        span = t1 - t0
        print('\npolling during a build: main thread busy %.1f %% (script %.1f %%, layout+style %.1f %%) of %.1f s'
              % (100 * (b[0] - a[0]) / span, 100 * (b[1] - a[1]) / span, 100 * (b[2] - a[2]) / span, span))


if __name__ == '__main__':
    unittest.main(verbosity=2)

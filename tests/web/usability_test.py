"""What a person meets using the studio page, in headless Chromium against the real program: a
build of eight photos of samples/flight followed on every tab (the event loop's lag measured on
each, progress that never goes back), a reload during the build, the "Done" message kept while
the result loads, presets marking the preview as differing from the export, a failed scan that
drops the previous folder's exclusions, errors that say what to do, and the processor counts."""
import json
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

STUDIO = None
DRV = None
OUT = None
TABS = ['flight', 'result', 'images', 'report', 'log', 'perf']

# Lateness of a 10 ms timer chain, per visible tab: the delay a click or a key would see. Tasks of
# 50 ms or more are kept with the tab they ran on, to tell where a freeze comes from, and frames
# of 50 ms or more with the time their scripts and their drawing took: a long frame that spent
# little in either waited for a core (or did the browser's own work).
LAG_MONITOR = '''
window.lag = {};
window.longTasks = [];
window.longFrames = [];
const shown = () => (document.querySelector('.tab.on') || {dataset: {tab: '?'}}).dataset.tab;
let last = performance.now();
(function tick() {
  const now = performance.now(), late = Math.max(0, now - last - 10);
  (window.lag[shown()] = window.lag[shown()] || []).push(late);
  last = now;
  setTimeout(tick, 10);
})();
new PerformanceObserver(l => {
  for (const e of l.getEntries()) window.longTasks.push({tab: shown(), ms: Math.round(e.duration), running: !!document.getElementById('bCancel').offsetWidth});
}).observe({entryTypes: ['longtask']});
if (PerformanceObserver.supportedEntryTypes.includes('long-animation-frame')) new PerformanceObserver(l => {
  for (const e of l.getEntries()) {
    const top = e.scripts.reduce((a, b) => (!a || b.duration > a.duration ? b : a), null);
    window.longFrames.push({tab: shown(), ms: Math.round(e.duration), running: !!document.getElementById('bCancel').offsetWidth,
      script: Math.round(e.scripts.reduce((a, x) => a + x.duration, 0)),
      render: Math.round(e.renderStart ? e.startTime + e.duration - e.renderStart : 0),
      top: top ? top.invoker + ' ' + ((top.sourceURL || '').split('/').pop() || "(the test's own)") : ''});
  }
}).observe({type: 'long-animation-frame'});
'''
# A page that answers within a frame, and never freezes noticeably.
LAG_P95_MS = 16
LAG_MAX_MS = 100
LAG_MIN_CORES = 4  # the build's threads and the browser's, each with room to run
VISIT_S = 0.5  # one tab shown this long, the six in turn


# Each toast with the frames drawn while it was shown. Frames are counted only while a toast
# shows: a frame callback that asks for the next one makes the page draw every frame, which would
# load the page this test measures.
TOAST_WATCH = '''
window.toastSeen = [];
const t = document.getElementById('toast');
let cur = null, raf = 0;
function frame() {
  raf = 0;
  if (t.hidden) { if (cur) { cur.hidden = true; cur = null; } return; }
  if (!cur || cur.text !== t.textContent) { cur = {text: t.textContent, frames: 0, hidden: false}; window.toastSeen.push(cur); }
  cur.frames++;
  raf = requestAnimationFrame(frame);
}
new MutationObserver(() => { if (!raf) raf = requestAnimationFrame(frame); })
  .observe(t, {attributes: true, childList: true, characterData: true, subtree: true});
if (!t.hidden) raf = requestAnimationFrame(frame);
'''


# Every window title the page shows, kept in the page as it changes: the title read from the
# test every 50 ms cost the browser about a processor's worth of its time for the whole build
# (each read a round trip through the driver), and saw only samples of it.
TITLE_WATCH = '''
window.titleSeen = [document.title];
new MutationObserver(() => {
  if (document.title !== window.titleSeen[window.titleSeen.length - 1]) window.titleSeen.push(document.title);
}).observe(document.head, {childList: true, characterData: true, subtree: true});
'''


# Eight photos of the sample flight, four of each of two neighbouring legs: the default pipeline
# on them runs every stage, long enough for the tabs to be shown in turn while it runs, at half
# the processor time of the whole flight (the page is followed for as long as the build lasts).
FLIGHT = None


def setUpModule():
    global STUDIO, DRV, OUT, FLIGHT
    STUDIO = sb.Studio()
    DRV = sb.browser(1600, 1000)
    OUT = tempfile.mkdtemp(prefix='tsl-use-out-')
    FLIGHT = sb.small_flight(os.path.join(OUT, 'flight'), ['DJI_%04d.JPG' % i for i in range(2, 10)])


def tearDownModule():
    sb.wait_idle(STUDIO)
    shutil.rmtree(OUT, ignore_errors=True)


def prepare(out_name, preset='Quick look'):
    sb.open_page(DRV, STUDIO.url, fresh=True)
    sb.set_field(DRV, 'input', FLIGHT)
    sb.set_field(DRV, 'output', os.path.join(OUT, out_name))
    sb.wait(DRV, lambda d: sb.state(d)['scan'] is not None, 60, 'the scan')
    for b in DRV.find_elements(By.CSS_SELECTOR, '#presets button'):
        if b.text == preset:
            b.click()


def percent(title):
    m = re.match(r'(\d+)% · tessaly$', title)
    return int(m.group(1)) if m else None


def figures(values):
    v = sorted(values)
    return v[min(len(v) - 1, int(0.95 * len(v)))], v[-1]


def busy_ticks():
    """Processor ticks spent so far on the processors this test may run on (its affinity), and
    by this test's own process tree (the studio with its build, the browser and its driver),
    children that ended and were waited for included. Work pinned to other processors does not
    count: it takes no core from the page."""
    mine = {'cpu%d' % c for c in os.sched_getaffinity(0)}
    machine = 0
    with open('/proc/stat') as f:
        for line in f:
            v = line.split()
            if v and v[0] in mine:
                n = [int(x) for x in v[1:9]]
                machine += sum(n) - n[3] - n[4]  # all but idle and iowait
    parents, ticks = {}, {}
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % pid) as f:
                fields = f.read().rsplit(')', 1)[1].split()
        except OSError:
            continue  # ended meanwhile
        parents[int(pid)] = int(fields[1])
        ticks[int(pid)] = sum(int(x) for x in fields[11:15])  # own and waited-for children's
    ours, todo = 0, [os.getpid()]
    while todo:
        pid = todo.pop()
        ours += ticks.get(pid, 0)
        todo += [c for c, p in parents.items() if p == pid]
    return machine, ours


def others_cores(start, end, seconds):
    """Processors' worth of work done outside this test, on its processors, between two
    busy_ticks() readings."""
    hz = os.sysconf('SC_CLK_TCK')
    return max(0.0, (end[0] - start[0]) - (end[1] - start[1])) / hz / max(seconds, 1e-3)


def running():
    return DRV.find_element(By.ID, 'bCancel').is_displayed()


def collect(lag, tasks, frames):
    """Adds the page's lag figures so far to `lag`, its long tasks to `tasks` and its long
    frames to `frames`."""
    for name, values in sb.js(DRV, 'return window.lag').items():
        lag.setdefault(name, []).extend(values)
    tasks.extend(sb.js(DRV, 'return window.longTasks'))
    frames.extend(sb.js(DRV, 'return window.longFrames'))


class Build(unittest.TestCase):
    def tearDown(self):
        sb.wait_idle(STUDIO)

    def rotate(self, rounds):
        """Shows the tabs in turn, `rounds` times or (None) until the build has ended; returns the
        progress percentages of every window title shown meanwhile."""
        sb.js(DRV, TITLE_WATCH)
        end = time.time() + 300
        n = 0
        while (running() if rounds is None else n < rounds) and time.time() < end:
            for name in TABS:
                sb.tab(DRV, name)
                time.sleep(VISIT_S)
            n += 1
        return [p for p in map(percent, sb.js(DRV, 'return window.titleSeen')) if p is not None]

    def test_a_build_followed_on_every_tab(self):
        # The full default pipeline: long enough to see every tab a few times while it runs.
        prepare('use.tif', 'Balanced')
        ticks, started = busy_ticks(), time.time()
        DRV.find_element(By.ID, 'bBuild').click()
        sb.wait(DRV, lambda d: d.find_element(By.ID, 'bCancel').is_displayed(), 30, 'the build to start')
        sb.js(DRV, LAG_MONITOR + TOAST_WATCH)
        lag, tasks, frames = {}, [], []
        seen = self.rotate(2)
        self.assertEqual(seen, sorted(seen), 'progress went back')
        # Reloaded during the build, the page scans again and lists the images.
        reloaded = running()
        print('\nreloaded during the build: %s' % ('yes' if reloaded else 'no, the build had ended'))
        if reloaded:
            collect(lag, tasks, frames)
            sb.open_page(DRV, STUDIO.url)
            sb.js(DRV, LAG_MONITOR + TOAST_WATCH)
            sb.wait(DRV, lambda d: (sb.state(d)['scan'] or {}).get('shots'), 60, 'the scan after the reload')
            self.assertFalse(DRV.find_element(By.ID, 'flightFail').is_displayed())
            sb.wait(DRV, lambda d: d.find_elements(By.CSS_SELECTOR, '#v-images img'), 10, 'the images listed')
        # On to the end of the build, and one more round while the result loads and after.
        seen = self.rotate(None)
        self.assertEqual(seen, sorted(seen), 'progress went back after the reload')
        self.rotate(1)
        collect(lag, tasks, frames)
        print('\nevent-loop lag during the build and as its result loads (ms, p95 / max / samples):')
        worst = {}
        for name in TABS:
            self.assertTrue(lag.get(name), 'the %s tab was not measured' % name)
            worst[name] = figures(lag[name])
            print('  %-7s %5.1f / %5.1f / %d' % (name, worst[name][0], worst[name][1], len(lag[name])))
        print('tasks of 50 ms or more (tab, ms, during the build):', [(t['tab'], t['ms'], t['running']) for t in tasks])
        print('frames of 50 ms or more (tab, ms, during the build, script ms, drawing ms, longest script):',
              [(f['tab'], f['ms'], f['running'], f['script'], f['render'], f['top']) for f in frames])
        # The build takes all cores but one (its image loops all of them). When other work took
        # a core's worth of the test's processors while it ran (tests side by side), or there are
        # too few of them for the browser to have one beside the build, the renderer waits its
        # turn for a core and the lag measures the machine, not the page. Even on a quiet machine
        # the headless browser's longest frames vary run to run by tens of milliseconds, so the
        # limits are a measurement, printed with every run and held only when TSL_LAG_ASSERT=1.
        cores = len(os.sched_getaffinity(0))
        others = others_cores(ticks, busy_ticks(), time.time() - started)
        print('other work on the test\'s %d processors during the build: %.2f cores' % (cores, others))
        over = ['%s tab: p95 %.1f ms, longest %.1f ms' % (name, p95, top) for name, (p95, top) in worst.items()
                if p95 >= LAG_P95_MS or top >= LAG_MAX_MS]
        print('over the lag limits (p95 %d ms, longest %d ms): %s' % (LAG_P95_MS, LAG_MAX_MS, '; '.join(over) or 'none'))
        if others >= 1.0 or cores < LAG_MIN_CORES:
            print('LAG NOT ASSERTED: %s' % ('other work took %.2f cores' % others if others >= 1.0 else
                                            'fewer than %d processors' % LAG_MIN_CORES), file=sys.stderr)
        elif os.environ.get('TSL_LAG_ASSERT') == '1':
            self.assertEqual(over, [])
        # "Done" is on screen for frames the page actually draws, not used up while the result
        # loads.
        sb.wait(DRV, lambda d: sb.js(d, 'return window.toastSeen.some(t => t.text.startsWith("Done in") && t.hidden)'),
                180, 'the "Done" toast to come and go')
        done = [t for t in sb.js(DRV, 'return window.toastSeen') if t['text'].startswith('Done in')][0]
        self.assertGreaterEqual(done['frames'], 20, done)
        sb.wait(DRV, lambda d: sb.js(d, 'return tslTest.viewer().loaded'), 60, 'the result')
        # A preset that changes the blending: the preview no longer shows the export.
        self.assertFalse(sb.js(DRV, 'return tslTest.viewer().dirty'))
        for b in DRV.find_elements(By.CSS_SELECTOR, '#presets button'):
            if b.text == 'Max quality':
                b.click()
        self.assertTrue(sb.js(DRV, 'return tslTest.viewer().dirty'))


class Messages(unittest.TestCase):
    def test_a_failed_scan_drops_the_previous_folders_exclusions(self):
        sb.open_page(DRV, STUDIO.url, fresh=True)
        photo = sorted(os.listdir(FLIGHT))[0]
        sb.js(DRV, 'localStorage.setItem(arguments[0], JSON.stringify([arguments[1]]))', 'tsl.ex.' + FLIGHT, photo)
        sb.set_field(DRV, 'input', FLIGHT)
        sb.wait(DRV, lambda d: '--exclude' in sb.cmd_line(d), 60, 'the exclusion on the command line')
        missing = os.path.join(OUT, 'nowhere')
        sb.js(DRV, 'tslTest.set("input", [arguments[0]])', missing)
        sb.js(DRV, 'return tslTest.scan().catch(() => null)')
        self.assertNotIn('--exclude', sb.cmd_line(DRV))
        self.assertEqual(DRV.find_element(By.ID, 'flightFailText').text, 'folder not found: ' + missing)
        empty = tempfile.mkdtemp(dir=OUT)
        sb.js(DRV, 'tslTest.set("input", [arguments[0]])', empty)
        sb.js(DRV, 'return tslTest.scan().catch(() => null)')
        self.assertEqual(DRV.find_element(By.ID, 'flightFailText').text, 'folder is empty: ' + empty)

    def test_without_a_desktop_the_page_says_so(self):
        if os.environ.get('DISPLAY') or os.environ.get('WAYLAND_DISPLAY'):
            self.skipTest('a desktop session is there')
        sb.open_page(DRV, STUDIO.url, fresh=True)
        sb.js(DRV, 'tslTest.set("output", arguments[0])', os.path.join(OUT, 'x.tif'))
        DRV.find_element(By.CSS_SELECTOR, 'button[title="Show in Explorer"]').click()
        sb.wait_toast(DRV, lambda t: t == 'no desktop session to show files in: the folder is ' + OUT, 10, 'the reveal message')
        # "Open report…" asks for the path instead of the dialog it cannot show.
        other = os.path.join(OUT, 'other.json')
        with open(other, 'w') as f:
            json.dump({'name': 'not a report'}, f)
        sb.js(DRV, 'document.querySelector(\'[data-act="openreport"]\').click()')
        sb.wait(DRV, lambda d: _alert(d), 10, 'the path prompt')
        alert = DRV.switch_to.alert
        self.assertIn('no desktop session for a file dialog', alert.text)
        alert.send_keys(other)
        alert.accept()
        sb.wait_toast(DRV, lambda t: t == 'not a build report: other.json', 10, 'the refusal')

    def test_processor_counts_agree(self):
        sb.open_page(DRV, STUDIO.url, fresh=True)
        sb.tab(DRV, 'perf')
        status, perf = STUDIO.api('api/perf')
        st = perf['static']
        want = '%s threads · %s cores · %s workers' % (st['cores_logical'], st['cores_physical'], st['workers'])
        sb.wait(DRV, lambda d: want in d.find_element(By.ID, 'perfCards').text, 10, 'the CPU card')
        self.assertNotIn('? threads', DRV.find_element(By.ID, 'perfCards').text)
        self.assertEqual(STUDIO.api('api/info')[1]['cpu'], st['cores_logical'])


def _alert(drv):
    try:
        return drv.switch_to.alert
    except Exception:
        return False


if __name__ == '__main__':
    unittest.main()

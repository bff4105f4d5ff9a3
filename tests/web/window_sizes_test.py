"""The studio page in a narrow (800 px) and a wide (2560 px) window, in headless Chromium against
the real program: the Flight map's floating panels stay apart and readable, fold to their titles
where the map has no room for them, and nothing of the header, tabs or footer leaves the
window."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import studio_browser as sb  # noqa: E402

sb.require(flight=True)

STUDIO = None
DRV = None  # one browser, sized for each window in turn and given a fresh page each time

# The rectangle of an element in the viewport, or null when it is not shown.
RECT = '''const e = document.getElementById(arguments[0]); if (!e || e.closest("[hidden]")) return null;
  const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom];'''

# Header, rail and footer controls that reach past the right or bottom edge of the window (the tab strip
# scrolls on its own and is left out).
OUTSIDE = '''const out = [];
  for (const e of document.querySelectorAll("#hdr button, #rail button, #foot button, #foot .chip, #cmd")) {
    const r = e.getBoundingClientRect();
    if (r.width > 0 && (r.right > innerWidth + 1 || r.bottom > innerHeight + 1 || r.left < -1))
      out.push((e.id || e.textContent).trim().slice(0, 30));
  }
  return out;'''


def setUpModule():
    global STUDIO, DRV
    STUDIO = sb.Studio()
    DRV = sb.browser()


def window(width, height):
    """The browser sized as a window of this size, on a fresh page (empty storage, as a new
    browser has it)."""
    sb.resize(DRV, width, height)
    sb.open_page(DRV, STUDIO.url, fresh=True)
    return DRV


def overlap(a, b):
    return max(0, min(a[2], b[2]) - max(a[0], b[0])) * max(0, min(a[3], b[3]) - max(a[1], b[1]))


class WindowSizes(unittest.TestCase):
    def flight_page(self, width, height):
        drv = window(width, height)
        sb.set_field(drv, 'input', sb.FLIGHT)  # the Source drawer stays open, as it opens first
        sb.wait(drv, lambda d: sb.js(d, RECT, 'qaPanel') and sb.js(d, RECT, 'layersPanel'), 60, 'the scanned flight')
        sb.next_frame(drv)
        return drv

    def test_the_map_panels_stay_apart_in_any_window(self):
        # At 800 px with a drawer open the flight figures lay over the layer switches and hid
        # their names.
        for width, height in [(800, 700), (1440, 900), (2560, 1440)]:
            with self.subTest(width=width):
                drv = self.flight_page(width, height)
                layers, qa = sb.js(drv, RECT, 'layersPanel'), sb.js(drv, RECT, 'qaPanel')
                self.assertEqual(overlap(layers, qa), 0, (layers, qa))
                view = sb.js(drv, RECT, 'map')
                for r in (layers, qa):
                    self.assertGreaterEqual(r[0], view[0])
                    self.assertLessEqual(r[2], view[2] + 1)
                    self.assertLessEqual(r[3], view[3] + 1)
                self.assertEqual(sb.js(drv, OUTSIDE), [])
                self.assertEqual(sb.js(drv, 'return [document.documentElement.scrollWidth, document.documentElement.scrollHeight]'),
                                 [width, height])

    def test_a_narrow_window_with_a_drawer_open_keeps_the_views(self):
        # Rail and drawer kept their widths (458 px together) and pushed the views aside: in a
        # 500 px window the tabs, the map and the result were a 42 px strip, at 360 px nothing,
        # with the drawer's close button past the edge; the footer's command line had no room
        # and the version label ran out of the window.
        for width, height in [(360, 640), (500, 700)]:
            with self.subTest(width=width):
                drv = window(width, height)  # the Source drawer is open in a fresh browser
                stage = sb.js(drv, RECT, 'stage')
                self.assertGreaterEqual(stage[2] - stage[0], width * 0.75, stage)
                self.assertLessEqual(stage[2], width + 1)
                close = sb.js(drv, '''const r = document.querySelector('.drawer:not([hidden]) .dh button[title="Close"]')
                  .getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom];''')
                self.assertLessEqual(close[2], width, close)
                self.assertEqual(sb.js(drv, OUTSIDE), [])
                for part in ['cmd', 'sys']:
                    r = sb.js(drv, RECT, part)
                    self.assertGreater(r[2] - r[0], 20, (part, r))
                    self.assertLessEqual(r[2], width + 1, (part, r))
                # Every drawer button says what it opens, its title hidden or not.
                self.assertEqual(sb.js(drv, '''return [...document.querySelectorAll("#rail button")]
                  .filter(b => !b.title).map(b => b.textContent)'''), [])
                # The drawer closes from the window, and the views have the room.
                drv.find_element('css selector', '.drawer:not([hidden]) .dh button[title="Close"]').click()
                self.assertTrue(sb.js(drv, 'return document.getElementById("drawers").hidden'))

    def test_a_map_too_small_for_its_panels_shows_the_flight(self):
        # With a drawer open in a 1024 px window (a fresh browser's first sight) the flight was
        # fitted into the room beside the panels, which the map did not have: it was drawn six
        # pixels wide, under a 5000 m scale bar. At 360 px the panels covered the whole map.
        for width, height, close in [(1024, 700, False), (360, 640, True)]:
            with self.subTest(width=width):
                drv = self.flight_page(width, height)
                if close:
                    sb.close_drawers(drv)
                    sb.press(drv, 'f')
                    sb.next_frame(drv)
                m = sb.state(drv)['map']
                shots = sb.state(drv)['scan']['shots']
                east = [p[0] for s in shots for p in s['fp']]
                view = sb.js(drv, RECT, 'map')
                self.assertGreater((max(east) - min(east)) * m['s'], 0.6 * (view[2] - view[0]), m)
                # The panels are folded to their titles, and a title opens and folds its panel.
                for panel in ('layersPanel', 'qaPanel'):
                    r = sb.js(drv, RECT, panel)
                    self.assertLess(r[3] - r[1], 50, (panel, r))
                title = drv.find_element('css selector', '#layersPanel h3')
                title.click()
                r = sb.js(drv, RECT, 'layersPanel')
                self.assertGreater(r[3] - r[1], 120, r)
                self.assertTrue(drv.find_element('css selector', '#layersPanel .tog').is_displayed())
                title.click()
                r = sb.js(drv, RECT, 'layersPanel')
                self.assertLess(r[3] - r[1], 50, r)
        # A map with room beside its panels keeps them open, with the flight between them.
        drv = self.flight_page(1440, 900)
        sb.close_drawers(drv)
        sb.press(drv, 'f')
        r = sb.js(drv, RECT, 'layersPanel')
        self.assertGreater(r[3] - r[1], 120, r)


    def test_a_folded_panel_shows_its_title_alone(self):
        # Regression: the selected photo's thumbnail and the histogram's picture stayed under their
        # folded titles (their own display rules outweighed the fold), so in a small view the
        # folded histogram still covered the Result view's AOI, Fit and 1:1 buttons.
        tmp = tempfile.mkdtemp(prefix='tsl-sizes-')
        try:
            folder = sb.small_flight(os.path.join(tmp, 'flight'), ['DJI_0004.JPG', 'DJI_0005.JPG', 'DJI_0006.JPG'])
            drv = window(900, 700)  # the Source drawer open beside the views: both fold their panels
            sb.set_field(drv, 'input', folder)
            sb.wait(drv, lambda d: sb.state(d)['scan'], 60, 'the scan')
            for b in drv.find_elements('css selector', '#presets button'):
                if b.text == 'Quick look':
                    b.click()
            drv.find_element('id', 'bBuild').click()
            sb.wait(drv, lambda d: sb.js(d, 'return tslTest.viewer().loaded'), 600, 'the result')
            sb.tab(drv, 'images')
            drv.find_element('css selector', '#imgGrid .card').click()
            sb.tab(drv, 'flight')
            sb.next_frame(drv)
            for view, panel in [('flight', 'insp'), ('result', 'histPanel')]:
                with self.subTest(panel=panel):
                    sb.tab(drv, view)
                    sb.next_frame(drv)
                    r = sb.js(drv, RECT, panel)
                    self.assertLess(r[3] - r[1], 50, (panel, r))
                    shown = sb.js(drv, '''return [...document.getElementById(arguments[0]).children]
                      .filter(e => e.tagName !== "H3" && getComputedStyle(e).display !== "none").map(e => e.tagName)''', panel)
                    self.assertEqual(shown, [])
        finally:
            sb.wait_idle(STUDIO)
            shutil.rmtree(tmp, ignore_errors=True)


    def test_the_map_keeps_its_centre_when_a_drawer_opens_or_closes(self):
        # Regression: the map held its corner when its size changed, so closing the Source drawer
        # slid the flight 165 px off the middle, and opening it slid the flight under the panels.
        drv = self.flight_page(1440, 900)  # the Source drawer open beside the map
        def offset():
            # The flight's middle (its cameras' mean) from the map's middle, in CSS pixels.
            m, shots = sb.state(drv)['map'], sb.state(drv)['scan']['shots']
            e = sum(s['E'] for s in shots) / len(shots)
            n = sum(s['N'] for s in shots) / len(shots)
            view = sb.js(drv, RECT, 'map')
            return [m['ox'] + e * m['s'] - (view[2] - view[0]) / 2, m['oy'] - n * m['s'] - (view[3] - view[1]) / 2]
        before = offset()
        sb.close_drawers(drv)
        sb.next_frame(drv)
        for was, now in zip(before, offset()):
            self.assertAlmostEqual(was, now, delta=1)  # half pixels of an odd width change
        drv.find_element('css selector', '.rb[data-d="out"]').click()
        sb.next_frame(drv)
        for was, now in zip(before, offset()):
            self.assertAlmostEqual(was, now, delta=1)
        # A fit made at the new size before the map notices the change (F pressed as the drawer
        # closes) stays as fitted: the flight's middle in the map's middle, across.
        sb.js(drv, '''for (const b of document.querySelectorAll('.drawer:not([hidden]) .dh button[title="Close"]')) b.click();
          document.dispatchEvent(new KeyboardEvent("keydown", {key: "f", bubbles: true}))''')
        sb.next_frame(drv)
        m, shots = sb.state(drv)['map'], sb.state(drv)['scan']['shots']
        xs = [m['ox'] + p[0] * m['s'] for s in shots for p in s['fp']]
        view = sb.js(drv, RECT, 'map')
        self.assertAlmostEqual((min(xs) + max(xs)) / 2, (view[2] - view[0]) / 2, delta=1)


if __name__ == '__main__':
    unittest.main()

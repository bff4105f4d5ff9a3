"""The studio page used with the keyboard alone, in headless Chromium against the real program:
focus that a view switch would hide goes on from the new view's tab, and the flight map and the
result are panned and zoomed by keys."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import studio_browser as sb  # noqa: E402

sb.require(flight=True)

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

STUDIO = None
DRV = None
OUT = None

FOCUSED = '''const e = document.activeElement;
  return [e.tagName, e.dataset.tab || e.dataset.name || e.id || "", e.closest(".view") ? e.closest(".view").id : ""]'''


def setUpModule():
    global STUDIO, DRV, OUT
    STUDIO = sb.Studio()
    DRV = sb.browser()
    OUT = tempfile.mkdtemp(prefix='tsl-keyboard-')


def tearDownModule():
    shutil.rmtree(OUT, ignore_errors=True)


def made_result():
    """A report with a 400 x 300 preview of its own (no build), loaded as the page's result."""
    from PIL import Image
    preview = os.path.join(OUT, 'made_preview.jpg')
    Image.new('RGB', (400, 300), (120, 140, 90)).save(preview)
    Image.new('RGB', (400, 300), (120, 140, 90)).save(os.path.join(OUT, 'made_preview_neutral.jpg'))
    report = {'version': '0.5.0b4', 'output': os.path.join(OUT, 'made.tif'), 'images': 2, 'shots': [], 'config': {},
              'preview': preview, 'origin_utm': [500000, 5200000], 'size_px': [400, 300], 'gsd_m': 0.05, 'epsg': 32632}
    path = os.path.join(OUT, 'made_report.json')
    with open(path, 'w') as f:
        json.dump(report, f)
    sb.js(DRV, """return fetch('/api/report', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                          body: JSON.stringify({path: arguments[0]})})
                   .then(r => r.json()).then(rep => tslTest.loadResult(rep)).then(() => true)""", path)


def tab_to(element_id, limit=60):
    """Tabs on until the focus is on the element; fails when it is not reached."""
    for _ in range(limit):
        if sb.js(DRV, 'return document.activeElement.id') == element_id:
            return
        keys(Keys.TAB)
    raise AssertionError('Tab never reached #' + element_id)


def keys(*ks):
    ActionChains(DRV).send_keys(*ks).perform()


class Keyboard(unittest.TestCase):
    def test_a_view_switched_by_key_keeps_the_focus_in_reach(self):
        # From an image card, "1" showed the Flight view but left the focus on the hidden card:
        # the next Tab jumped to the footer's command line, past every control of the map.
        sb.open_page(DRV, STUDIO.url, fresh=True)
        sb.set_field(DRV, 'input', sb.FLIGHT)
        sb.wait(DRV, lambda d: (sb.state(d)['scan'] or {}).get('shots'), 60, 'the scan')
        keys('3')
        card = DRV.find_element(By.CSS_SELECTOR, '#imgGrid .card')
        sb.js(DRV, 'arguments[0].focus()', card)
        keys(Keys.ENTER)
        self.assertEqual(sb.state(DRV)['sel'], card.get_attribute('data-name'))
        for key, view in [('1', 'flight'), ('2', 'result')]:
            with self.subTest(key=key):
                if key == '2':
                    keys('3')
                    sb.js(DRV, 'arguments[0].focus()', DRV.find_element(By.CSS_SELECTOR, '#imgGrid .card'))
                keys(key)
                self.assertEqual(sb.state(DRV)['tab'], view)
                self.assertEqual(sb.js(DRV, FOCUSED), ['BUTTON', view, ''])
        keys('1')
        sb.js(DRV, 'document.querySelector(\'.tab[data-tab="flight"]\').focus()')
        keys(Keys.TAB)  # on past the tabs, into the map's layer switches
        for _ in range(6):
            if sb.js(DRV, FOCUSED)[0] != 'BUTTON':
                break
            keys(Keys.TAB)
        self.assertEqual(sb.js(DRV, FOCUSED)[2], 'v-flight')

    def test_the_map_and_the_result_pan_and_zoom_by_keys(self):
        # Regression: both pictures took the mouse alone; without one the flight could not be
        # looked over closer than its fit, and the result not beyond the part that 1:1 shows.
        sb.open_page(DRV, STUDIO.url, fresh=True)
        sb.set_field(DRV, 'input', sb.FLIGHT)
        sb.wait(DRV, lambda d: (sb.state(d)['scan'] or {}).get('shots'), 60, 'the scan')
        sb.close_drawers(DRV)
        made_result()
        for view, canvas, figures in [('flight', 'mapCv', lambda: sb.state(DRV)['map']),
                                      ('result', 'rvCv', lambda: sb.js(DRV, 'return tslTest.viewer()'))]:
            with self.subTest(view=view):
                sb.tab(DRV, view)
                sb.js(DRV, 'document.querySelector(\'.tab[data-tab="%s"]\').focus()' % view)
                tab_to(canvas)
                width, height = sb.js(DRV, 'const c = document.activeElement; return [c.clientWidth, c.clientHeight]')
                before = figures()
                keys(Keys.ARROW_LEFT, Keys.ARROW_UP)  # the view moves west and north: the picture right and down
                moved = figures()
                self.assertAlmostEqual(moved['ox'] - before['ox'], width / 10, places=6)
                self.assertAlmostEqual(moved['oy'] - before['oy'], height / 10, places=6)
                keys('+')
                zoomed = figures()
                self.assertAlmostEqual(zoomed['s'] / moved['s'], 1.25, places=9)
                # about the view's centre: the point there stays there
                centre_x = lambda f: (width / 2 - f['ox']) / f['s']  # noqa: E731
                self.assertAlmostEqual(centre_x(zoomed), centre_x(moved), places=6)
                keys('-')
                self.assertAlmostEqual(figures()['s'], moved['s'], places=9)
                self.assertEqual(sb.js(DRV, 'return [document.activeElement.id, scrollX, scrollY]'), [canvas, 0, 0])

    def test_folded_panels_open_from_the_keyboard(self):
        # Regression: in a laptop's window with the Source drawer open, as the page starts, the
        # map's panels fold to their titles, which only a click opened: the layer switches and
        # the flight figures were out of a keyboard's reach.
        sb.resize(DRV, 1100, 700)
        try:
            sb.open_page(DRV, STUDIO.url, fresh=True)
            sb.set_field(DRV, 'input', sb.FLIGHT)
            sb.wait(DRV, lambda d: (sb.state(d)['scan'] or {}).get('shots'), 60, 'the scan')
            sb.js(DRV, 'document.querySelector(\'.tab[data-tab="flight"]\').focus()')
            title = '#layersPanel > h3'
            self.assertFalse(sb.js(DRV, 'return document.querySelector(arguments[0]).nextElementSibling.offsetParent !== null', title),
                             'the layers are not folded in this window; the test needs a smaller one')
            tab_to_selector(title)
            self.assertEqual(sb.js(DRV, 'return document.activeElement.getAttribute("aria-expanded")'), 'false')
            keys(Keys.ENTER)
            self.assertEqual(sb.js(DRV, 'return document.activeElement.getAttribute("aria-expanded")'), 'true')
            keys(Keys.TAB)  # into the opened panel: its first switch, the overlap heat
            self.assertEqual(sb.js(DRV, FOCUSED)[2], 'v-flight')
            self.assertTrue(sb.js(DRV, 'return document.activeElement.closest("#layersPanel") !== null'))
            keys(Keys.SPACE)
            self.assertFalse(sb.js(DRV, 'return document.activeElement.checked'))
            keys(Keys.SPACE)
            # The Flight QA panel's title is the next stop after the layers.
            tab_to_selector('#qaPanel > h3', limit=20)
            keys(' ')
            self.assertTrue(sb.js(DRV, 'return document.getElementById("qaPanel").classList.contains("open")'))
            # With room for the panels (the drawer closed) a title is plain text again.
            sb.close_drawers(DRV)
            sb.wait(DRV, lambda d: not sb.js(d, 'return document.querySelector(arguments[0]).hasAttribute("tabindex")', title),
                    10, 'the title out of the Tab order')
        finally:
            sb.resize(DRV, 1440, 900)


def tab_to_selector(selector, limit=60):
    for _ in range(limit):
        if sb.js(DRV, 'return document.activeElement === document.querySelector(arguments[0])', selector):
            return
        keys(Keys.TAB)
    raise AssertionError('Tab never reached ' + selector)


if __name__ == '__main__':
    unittest.main()

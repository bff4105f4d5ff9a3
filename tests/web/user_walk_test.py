"""The studio page walked as a person meets it, in headless Chromium against the real program:
drawers that Escape closes, and the place a build writes to shown under the output field."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import studio_browser as sb  # noqa: E402

sb.require()
if not os.path.isdir(sb.FLIGHT):
    sb.skip('samples/flight not found at ' + sb.FLIGHT)

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

FLIGHT = os.path.abspath(sb.FLIGHT)
STUDIO = None
DRV = None


def setUpModule():
    global STUDIO, DRV
    STUDIO = sb.Studio()
    DRV = sb.browser()


def open_drawers():
    return sb.js(DRV, 'return [...document.querySelectorAll(".drawer:not([hidden])")].map(d => d.dataset.d)')


def rail(drawer):
    DRV.find_element(By.CSS_SELECTOR, '.rb[data-d="%s"]' % drawer).click()


def escape():
    ActionChains(DRV).send_keys(Keys.ESCAPE).perform()


class Walk(unittest.TestCase):
    def test_escape_closes_the_drawer_opened_last(self):
        # Regression: Escape did nothing; a drawer over the map closed only by its "×" or its
        # rail button.
        sb.open_page(DRV, STUDIO.url, fresh=True)
        self.assertEqual(open_drawers(), ['src'])
        escape()
        self.assertEqual(open_drawers(), [])
        self.assertTrue(sb.js(DRV, 'return document.getElementById("drawers").hidden'))
        # A pinned drawer stays open beside the next one; Escape closes the newer one first.
        rail('src')
        DRV.find_element(By.CSS_SELECTOR, '.drawer[data-d="src"] .pinb').click()
        rail('out')
        self.assertEqual(sorted(open_drawers()), ['out', 'src'])
        escape()
        self.assertEqual(open_drawers(), ['src'])
        # From a field inside the drawer, too: the focus goes back to the drawer's rail button.
        field = DRV.find_element(By.CSS_SELECTOR, '.ctl[data-k="output"] input[type=text]')
        field.click()
        escape()
        self.assertEqual(open_drawers(), [])
        self.assertEqual(sb.js(DRV, 'return document.activeElement.dataset.d || ""'), 'src')
        escape()  # nothing left to close: nothing happens
        self.assertEqual(open_drawers(), [])

    def test_output_field_shows_where_the_build_writes(self):
        # Regression: a relative output went into the studio's working folder, which the page
        # never named; it now goes into the input's folder and the page says so.
        sb.open_page(DRV, STUDIO.url, fresh=True)
        where = lambda d: d.find_element(By.ID, 'outWhere').text  # noqa: E731
        sb.set_field(DRV, 'input', FLIGHT)
        derived = os.path.join(FLIGHT, 'tessaly', 'flight_ortho.tif')
        sb.wait(DRV, lambda d: where(d) == 'Writes ' + derived, 20, 'the derived output shown')
        sb.set_field(DRV, 'output', 'results/o.tif')
        placed = os.path.join(FLIGHT, 'results', 'o.tif')
        sb.wait(DRV, lambda d: where(d) == 'Writes ' + placed, 20, 'the placed output shown')
        self.assertIn('--output ' + placed, sb.cmd_line(DRV))
        self.assertEqual(sb.page_settings(DRV)['output'], 'results/o.tif')  # the field keeps what was typed
        # "↗" shows the folder the build writes to, not one under the studio's working folder.
        sb.js(DRV, """const real = window.fetch;
          window.fetch = (url, opt) => {
            if (String(url) !== '/api/reveal') return real(url, opt);
            window.fetch = real;
            window.revealed = JSON.parse(opt.body).path;
            return Promise.resolve(new Response('{"ok": true}', {status: 200}));
          }""")
        DRV.find_element(By.CSS_SELECTOR, '.ctl[data-k="output"] button[title="Show in Explorer"]').click()
        sb.wait(DRV, lambda d: d.execute_script('return window.revealed'), 10, 'the reveal request')
        self.assertEqual(sb.js(DRV, 'return window.revealed'), placed)


if __name__ == '__main__':
    unittest.main()

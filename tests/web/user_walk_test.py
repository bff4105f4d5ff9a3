"""The studio page walked as a person meets it, in headless Chromium against the real program:
drawers that Escape closes, the place a build writes to shown under the output field, and two
windows of the studio changing settings side by side."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import studio_browser as sb  # noqa: E402

sb.require(flight=True)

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

    def test_changes_in_two_windows_are_all_kept(self):
        # Regression: each window wrote its own whole copy of the settings, the exclusions and
        # the appearance on every change, so a change in one window was gone (from its next
        # reload, and from the other window's builds) as soon as the other window changed
        # anything.
        sb.open_page(DRV, STUDIO.url, fresh=True)
        first = DRV.current_window_handle
        sb.set_field(DRV, 'input', FLIGHT)
        sb.wait(DRV, lambda d: (sb.state(d)['scan'] or {}).get('shots'), 60, 'the scan')
        DRV.switch_to.new_window('tab')
        second = DRV.current_window_handle
        try:
            sb.open_page(DRV, STUDIO.url)
            sb.wait(DRV, lambda d: (sb.state(d)['scan'] or {}).get('shots'), 60, 'the scan in the second window')
            # The same inputs need no scan again when the other window changes something else.
            sb.js(DRV, """const real = window.fetch; window.scans = 0;
              window.fetch = (url, opt) => { if (String(url) === '/api/scan') window.scans++; return real(url, opt); }""")
            # The first window: a blending choice, a shot excluded, an accent colour.
            DRV.switch_to.window(first)
            rail('out')
            DRV.find_element(By.XPATH, '//div[@data-k="blend"]//button[normalize-space()="Feather"]').click()
            shot = lambda name: DRV.find_element(By.CSS_SELECTOR, '#imgGrid .card[data-name="%s"]' % name)  # noqa: E731
            sb.tab(DRV, 'images')
            ActionChains(DRV).double_click(shot('DJI_0002.JPG')).perform()
            rail('look')
            DRV.find_element(By.CSS_SELECTOR, '.drawer[data-d="look"] .sw1[title="#8fd3ff"]').click()
            # The second window, opened before those changes: others of its own.
            DRV.switch_to.window(second)
            # The other window's changes come as the browser's storage events: waited for.
            sb.wait(DRV, lambda d: sb.state(d)['values']['blend'] == 'feather', 10, 'the first window\'s blending')
            self.assertEqual(sb.js(DRV, 'return window.scans'), 0)
            rail('out')
            field = DRV.find_element(By.CSS_SELECTOR, '.ctl[data-k="gsd"] input')
            field.send_keys('12', Keys.TAB)
            rail('look')
            glass = DRV.find_elements(By.CSS_SELECTOR, '.drawer[data-d="look"] input[type=range]')[1]
            glass.send_keys(Keys.ARROW_LEFT * 5)
            glass_value = sb.state(DRV)['theme']['glass']
            sb.tab(DRV, 'images')
            ActionChains(DRV).double_click(shot('DJI_0005.JPG')).perform()
            sb.wait(DRV, lambda d: '--gsd 12' in sb.cmd_line(d), 10, 'the second window\'s command line')
            self.assertIn('--blend feather', sb.cmd_line(DRV))
            self.assertEqual(sorted(sb.state(DRV)['excluded']), ['DJI_0002.JPG', 'DJI_0005.JPG'])
            # Back in the first window, and after its reload, every change is there.
            DRV.switch_to.window(first)
            for reload in (False, True):
                if reload:
                    sb.open_page(DRV, STUDIO.url)
                kept = lambda st: ((st['values']['blend'], st['values']['gsd']), sorted(st['excluded']),  # noqa: E731
                                   (st['theme']['accent'], st['theme']['glass']))
                want = (('feather', 12), ['DJI_0002.JPG', 'DJI_0005.JPG'], ('#8fd3ff', glass_value))
                try:
                    sb.wait(DRV, lambda d: kept(sb.state(d)) == want, 10, 'every change')
                except Exception:
                    self.assertEqual(kept(sb.state(DRV)), want, 'after a reload' if reload else 'as they came')
                sb.wait(DRV, lambda d: '--gsd 12' in sb.cmd_line(d) and '--blend feather' in sb.cmd_line(d), 10,
                        'the first window\'s command line')
            faults = [m for level, m in sb.console(DRV) if level == 'SEVERE' and 'Failed to load resource' not in m]
            self.assertEqual(faults, [])
        finally:
            DRV.switch_to.window(second)
            DRV.close()
            DRV.switch_to.window(first)


if __name__ == '__main__':
    unittest.main()

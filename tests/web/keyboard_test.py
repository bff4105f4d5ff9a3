"""The studio page used with the keyboard alone, in headless Chromium against the real program:
focus that a view switch would hide goes on from the new view's tab."""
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

STUDIO = None
DRV = None

FOCUSED = '''const e = document.activeElement;
  return [e.tagName, e.dataset.tab || e.dataset.name || e.id || "", e.closest(".view") ? e.closest(".view").id : ""]'''


def setUpModule():
    global STUDIO, DRV
    STUDIO = sb.Studio()
    DRV = sb.browser()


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


if __name__ == '__main__':
    unittest.main()

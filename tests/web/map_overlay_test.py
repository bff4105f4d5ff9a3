"""The finished mosaic laid over the Flight map, in headless Chromium against the real program:
the ground the mosaic does not cover shows the map, not black, and the Result view's pixel
readout and neutral picker say there is no data there.

The result is a small one made here (a preview, its coverage mask and a report naming them),
loaded as the studio loads a stored report, so no build runs."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import studio_browser as sb  # noqa: E402

sb.require(flight=True)
try:
    from PIL import Image
except ImportError:
    sb.skip('python3-pil not installed')

from selenium.webdriver.common.by import By  # noqa: E402

STUDIO = None
DRV = None
OUT = None

# The made result: 200 x 200 px of 0.4 m (80 m square) around the middle of the sample flight;
# its western half is covered and white, its eastern half is not covered and black, as a build
# writes the preview where no photo reaches (a corner of the bounding box of a flight not flown
# along north).
SIDE_PX = 200
GSD_M = 0.4

# The map canvas pixel at a local (east, north) point of the scan's frame, as [r, g, b].
MAP_PIXEL = '''const [e, n] = arguments, m = tslTest.state().map, cv = document.getElementById("mapCv");
  const k = cv.width / cv.clientWidth, x = (m.ox + e * m.s) * k, y = (m.oy - n * m.s) * k;
  return Array.from(cv.getContext("2d").getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3));'''


def setUpModule():
    global STUDIO, DRV, OUT
    STUDIO = sb.Studio()
    DRV = sb.browser()
    OUT = tempfile.mkdtemp(prefix='tsl-map-overlay-')


def tearDownModule():
    shutil.rmtree(OUT, ignore_errors=True)


def made_report(origin):
    """Writes the preview, its neutral copy, its mask and a report naming them; returns the
    report's path. The mosaic's top-left corner lies 40 m west and 40 m north of `origin`."""
    preview = os.path.join(OUT, 'made_preview.jpg')
    picture = Image.new('RGB', (SIDE_PX, SIDE_PX), (0, 0, 0))
    picture.paste((255, 255, 255), (0, 0, SIDE_PX // 2, SIDE_PX))
    picture.save(preview, quality=95)
    picture.save(os.path.join(OUT, 'made_preview_neutral.jpg'), quality=95)
    mask = Image.new('L', (SIDE_PX, SIDE_PX), 0)
    mask.paste(255, (0, 0, SIDE_PX // 2, SIDE_PX))
    mask.save(os.path.join(OUT, 'made_preview_mask.png'))
    report = {'version': '0.5.0b4', 'output': os.path.join(OUT, 'made.tif'), 'images': 15, 'shots': [], 'config': {},
              'preview': preview, 'origin_utm': [origin[0] - 40, origin[1] + 40], 'size_px': [SIDE_PX, SIDE_PX],
              'gsd_m': GSD_M, 'epsg': 32632}
    path = os.path.join(OUT, 'made_report.json')
    with open(path, 'w') as f:
        json.dump(report, f)
    return path


class MapOverlay(unittest.TestCase):
    def test_ground_outside_the_mosaic_shows_the_map(self):
        # The preview JPEG is black where no photo reaches, and the map drew it so: black
        # wedges beside any flight not flown along north, over the grid and the overlap heat.
        sb.open_page(DRV, STUDIO.url, fresh=True)
        sb.set_field(DRV, 'input', sb.FLIGHT)
        sb.wait(DRV, lambda d: not sb.js(d, 'return document.getElementById("map").hidden'), 60, 'the scan')
        sb.close_drawers(DRV)
        origin = sb.state(DRV)['scan']['origin']
        status, report = STUDIO.api('api/report', {'path': made_report(origin)})
        self.assertEqual(status, 200, report)
        sb.js(DRV, 'return tslTest.loadResult(arguments[0]).then(() => true)', report)
        sb.tab(DRV, 'flight')
        sb.wait(DRV, lambda d: sb.js(d, 'return tslTest.viewer().loaded'), 30, 'the result')
        # The mosaic alone over the map's dark ground: the flight's own layers off.
        for layer in ['heat', 'fp', 'path', 'cams']:
            sb.js(DRV, 'document.querySelector(\'#layersPanel input[data-layer="\' + arguments[0] + \'"]\').click()', layer)
        covered, bare = (-20, 0), (20, 0)  # the middles of the western and the eastern half
        sb.next_frame(DRV)
        on = [sb.js(DRV, MAP_PIXEL, *p) for p in (covered, bare)]
        sb.js(DRV, 'document.querySelector(\'#layersPanel input[data-layer="ortho"]\').click()')
        sb.next_frame(DRV)
        off = [sb.js(DRV, MAP_PIXEL, *p) for p in (covered, bare)]
        # Covered: the white mosaic at 85 % over the dark ground lifts every channel far above it.
        self.assertTrue(all(a - b > 150 for a, b in zip(on[0], off[0])), (on[0], off[0]))
        # Not covered: the ground as it is without the mosaic, grid lines and all (the JPEG and
        # the scaling leave a few levels).
        self.assertTrue(all(abs(a - b) <= 3 for a, b in zip(on[1], off[1])), (on[1], off[1]))

    def test_the_pixel_readout_and_the_picker_say_no_data_outside_the_coverage(self):
        # Regression: over ground no photo reaches the Result view's readout gave "RGB 0 0 0",
        # a black colour on the ground, where the mosaic holds no value.
        sb.open_page(DRV, STUDIO.url, fresh=True)
        status, report = STUDIO.api('api/report', {'path': made_report((500040, 5199960))})
        self.assertEqual(status, 200, report)
        sb.js(DRV, 'return tslTest.loadResult(arguments[0]).then(() => true)', report)
        sb.close_drawers(DRV)
        sb.tab(DRV, 'result')
        sb.wait(DRV, lambda d: sb.js(d, 'return tslTest.viewer().loaded'), 30, 'the result')
        # The preview is its own working copy here (200 px): the readout's pixel is the GeoTIFF's.
        for px, want in [(10, 'RGB 255 255 255'), (SIDE_PX // 2 - 10, 'RGB 255 255 255'),
                         (SIDE_PX // 2 + 10, 'no data'), (SIDE_PX - 1, 'no data')]:
            with self.subTest(px=px):
                text = sb.js(DRV, """const v = tslTest.viewer(), cv = document.getElementById('rvCv'), r = cv.getBoundingClientRect();
                  const x = r.left + v.ox + (arguments[0] + 0.5) * v.s, y = r.top + v.oy + 100.5 * v.s;
                  cv.dispatchEvent(new MouseEvent('mousemove', {clientX: x, clientY: y, bubbles: true}));
                  return document.getElementById('rvCoords').textContent""", px)
                self.assertIn('· px %d, 100  ·' % px, text)
                self.assertTrue(text.endswith('· ' + want), text)
        # The neutral picker over ground no photo reaches says so and stays armed; regression: it
        # did nothing without a word. Over the white half it balances and disarms.
        press = """const v = tslTest.viewer(), cv = document.getElementById('rvCv'), r = cv.getBoundingClientRect();
          cv.dispatchEvent(new MouseEvent('mousedown', {clientX: r.left + v.ox + (arguments[0] + 0.5) * v.s,
            clientY: r.top + v.oy + 100.5 * v.s, button: 0, bubbles: true}));
          window.dispatchEvent(new MouseEvent('mouseup', {bubbles: true}))"""
        DRV.find_element(By.ID, 'bPick').click()
        sb.js(DRV, press, SIDE_PX - 20)
        sb.wait_toast(DRV, lambda t: t == 'No colour here — click a grey or white surface of the mosaic', 10,
                      'the picker\'s refusal')
        self.assertTrue(sb.js(DRV, 'return tslTest.viewer().picking'))
        sb.js(DRV, press, 20)
        sb.wait_toast(DRV, lambda t: t == 'White balance set from picked neutral', 10, 'the picked balance')
        self.assertFalse(sb.js(DRV, 'return tslTest.viewer().picking'))
        self.assertEqual(sb.state(DRV)['values']['wb'], [1, 1, 1])


if __name__ == '__main__':
    unittest.main()

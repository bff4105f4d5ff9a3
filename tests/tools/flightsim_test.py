"""Checks of the synthetic flight generator: its tags read back as written, the poses a
metadata reader derives from them reproduce the rendered pixels, and its output is
determined by the seed."""
import contextlib
import datetime
import glob
import hashlib
import io
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import flightsim_common as fc  # noqa: E402

fc.require_prerequisites()

import numpy as np  # noqa: E402
from osgeo import gdal, osr  # noqa: E402
from PIL import Image  # noqa: E402
from scipy import ndimage  # noqa: E402

from fsim import geodesy, measure  # noqa: E402

gdal.UseExceptions()

# A flight whose recorded metadata equals the truth (up to the tags' decimals): no GPS
# error, no gimbal error, no buildings or trees (so nothing hides the ground), strong
# lens distortion, exposure changes and vignetting, east of the central meridian so
# that the grid convergence matters.
EXACT_ARGS = ["--seed", "5", "--photos", "4", "--legs", "2", "--width", "400", "--height", "300",
              "--gps", "none", "--attitude-noise", "0", "--buildings", "0", "--trees", "0",
              "--distortion", "1.5", "--exposure-ev", "0.4", "--vignetting", "0.3",
              "--lat", "47.3", "--lon", "10.2", "--heading", "30", "--jobs", "2"]
# A flight with everything on: GPS and gimbal errors, relief, old firmware tags.
NOISY_ARGS = ["--seed", "9", "--photos", "6", "--legs", "2", "--width", "320", "--height", "240",
              "--xmp-style", "old", "--gps", "standard", "--terrain", "slope", "--jobs", "2",
              "--texels", "1", "--supersample", "1", "--dsm-gsd", "1"]
RTK_ARGS = ["--seed", "3", "--photos", "2", "--legs", "1", "--width", "160", "--height", "120",
            "--gps", "rtk", "--lat", "-33.9", "--lon", "18.4", "--texels", "1", "--supersample", "1",
            "--dsm-gsd", "1", "--jobs", "1"]

# Raw twins: every shot also as a DNG.
DNG_ARGS = ["--seed", "4", "--photos", "2", "--legs", "1", "--width", "320", "--height", "240", "--dng", "1",
            "--distortion", "1.5", "--vignetting", "0.2", "--texels", "1", "--supersample", "1", "--dsm-gsd", "1",
            "--jobs", "2"]

# Flight shapes beyond the plain lawnmower: a long leg and a short one flown higher, the whole
# grid flown again crosswise from a take-off 5 m higher.
SHAPE_ARGS = ["--seed", "6", "--leg-photos", "3,1", "--leg-altitudes", "60,90", "--crosshatch", "1", "--second-takeoff", "5",
              "--width", "160", "--height", "120", "--gps", "none", "--attitude-noise", "0", "--attitude-jitter", "0",
              "--path-jitter", "0", "--texels", "1", "--supersample", "1", "--dsm-gsd", "1", "--jobs", "2"]
# The same two stations flown again a day later from a take-off 3 m higher, as two days' flights
# of one site share a folder.
REPEAT_ARGS = ["--seed", "6", "--photos", "2", "--legs", "1", "--repeat-days", "1", "--second-takeoff", "3",
               "--width", "160", "--height", "120", "--attitude-noise", "0", "--attitude-jitter", "0",
               "--path-jitter", "0", "--texels", "1", "--supersample", "1", "--dsm-gsd", "1", "--jobs", "2"]
# One circle of six nadir photos 30 m around the centre.
ORBIT_ARGS = ["--seed", "6", "--photos", "6", "--orbit-radius", "30", "--width", "160", "--height", "120",
              "--gps", "none", "--attitude-noise", "0", "--attitude-jitter", "0", "--path-jitter", "0",
              "--texels", "1", "--supersample", "1", "--dsm-gsd", "1", "--jobs", "2"]

# A flight as pilots fly them in the field: a crosswind turns body and camera 20 degrees off the
# track, the gimbal looks 8 degrees forward of nadir and records its pitch 3 degrees off, the
# drone follows a slope, the file counter wraps, the capture times are out of order, and a second
# drone's smaller camera takes the second leg. No errors otherwise, and no buildings or trees, so
# that the camera heights above the slope can be read from the true DSM.
FIELD_ARGS = ["--seed", "7", "--photos", "4", "--legs", "2", "--crab", "20", "--gimbal-pitch", "-82",
              "--pitch-error", "3", "--terrain", "slope", "--slope", "15", "--terrain-follow", "1",
              "--first-number", "9998", "--shuffle-times", "1", "--second-camera", "FC3170:128x96:6",
              "--width", "160", "--height", "120", "--gps", "none", "--attitude-noise", "0", "--attitude-jitter", "0",
              "--path-jitter", "0", "--buildings", "0", "--trees", "0", "--texels", "1", "--supersample", "1",
              "--dsm-gsd", "1", "--jobs", "2"]

# What some drones record and some ground holds: no XMP at all (EXIF GPS only), a GPS altitude 50 m
# off, a banked photo in each turn between the lines, one oblique photo, and snow without texture
# over the east 40 % of the scene. No GPS or gimbal errors, so that the tags can be compared exactly.
RECORDED_ARGS = ["--seed", "8", "--photos", "6", "--legs", "3", "--xmp-style", "none", "--abs-alt-error", "50",
                 "--turn-photos", "1", "--turn-bank", "15", "--oblique-photos", "1", "--oblique-pitch", "-60",
                 "--featureless", "0.4", "--featureless-kind", "snow", "--width", "160", "--height", "120",
                 "--gps", "none", "--attitude-noise", "0", "--attitude-jitter", "0", "--path-jitter", "0",
                 "--texels", "1", "--supersample", "1", "--dsm-gsd", "1", "--jobs", "2"]

# A drone with a poor GNSS fix whose compass reads 25 degrees off on its second and fourth photo.
# No gimbal error otherwise, so that the recorded yaw is the true one plus the compass error.
COMPASS_ARGS = ["--seed", "2", "--photos", "4", "--legs", "2", "--gps", "poor", "--yaw-error", "25",
                "--yaw-error-photos", "2,4", "--attitude-noise", "0", "--width", "160", "--height", "120",
                "--texels", "1", "--supersample", "1", "--dsm-gsd", "1", "--jobs", "2"]

# Across the equator: the centre lies on it, the recorded positions' median latitude (seed 7) just
# south of it, so the metadata reader puts the flight in the southern frame.
EQUATOR_ARGS = ["--seed", "7", "--photos", "6", "--legs", "2", "--lat", "0.0", "--lon", "36.8", "--width", "160",
                "--height", "120", "--texels", "1", "--supersample", "1", "--dsm-gsd", "1", "--jobs", "2"]

_tmp = None
FLIGHTS = {}


def setUpModule():
    """Every case shares one folder, where the flights are generated on first use."""
    global _tmp
    _tmp = tempfile.TemporaryDirectory()


def tearDownModule():
    _tmp.cleanup()


def flight(name):
    """Generates the named flight once; returns (folder, truth)."""
    if name not in FLIGHTS:
        args = dict(exact=EXACT_ARGS, noisy=NOISY_ARGS, rtk=RTK_ARGS, dng=DNG_ARGS, shape=SHAPE_ARGS,
                    repeat=REPEAT_ARGS, orbit=ORBIT_ARGS, field=FIELD_ARGS, recorded=RECORDED_ARGS,
                    equator=EQUATOR_ARGS, compass=COMPASS_ARGS)[name]
        out = os.path.join(_tmp.name, name)
        fc.generate(out, args)
        with open(os.path.join(out, "truth.json"), encoding="utf-8") as f:
            FLIGHTS[name] = (out, json.load(f))
    return FLIGHTS[name]


def utm_of(lat, lon, epsg):
    wgs = osr.SpatialReference()
    wgs.ImportFromEPSG(4326)
    wgs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    utm = osr.SpatialReference()
    utm.ImportFromEPSG(epsg)
    utm.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    ct = osr.CoordinateTransformation(wgs, utm)
    e, n, _ = ct.TransformPoint(lon, lat)
    return e, n


def rotation(yaw, pitch, roll):
    """World-to-camera matrix of the metadata conventions (rows: image right, image down,
    view, in east/north/up)."""
    p, t, r = (math.radians(v) for v in (yaw, pitch, roll))
    cp, sp, ct, st, cr, sr = math.cos(p), math.sin(p), math.cos(t), math.sin(t), math.cos(r), math.sin(r)
    return np.array([[cp * cr + sr * sp * st, sr * cp * st - sp * cr, -sr * ct],
                     [sp * st * cr - cp * sr, cp * st * cr + sp * sr, -ct * cr],
                     [sp * ct, cp * ct, st]])


def pose_from_tags(tags, epsg, pitch_error=0.0):
    """Camera centre (UTM east, north, height above take-off) and rotation as a metadata
    reader forms them, with PROJ doing the projection and the grid convergence; `pitch_error`
    is taken off the recorded gimbal pitch."""
    x = ("XMP-drone-dji",)
    lat = fc.tag(tags, "GpsLatitude", x) or fc.tag(tags, "GPSLatitude", ("GPS",))
    lon = fc.tag(tags, "GpsLongitude", x) or fc.tag(tags, "GPSLongitude", ("GPS",))
    lat, lon = float(lat.replace("+", "")), float(lon.replace("+", ""))
    e, n = utm_of(lat, lon, epsg)
    e2, n2 = utm_of(lat + 1e-5, lon, epsg)
    bearing_of_true_north = math.degrees(math.atan2(e2 - e, n2 - n))
    num = lambda name: float(fc.tag(tags, name, x).replace("+", ""))  # noqa: E731
    R = rotation(num("GimbalYawDegree") + bearing_of_true_north, num("GimbalPitchDegree") - pitch_error,
                 num("GimbalRollDegree"))
    return np.array([e, n, num("RelativeAltitude")]), R


def lens_from_tags(tags, width, height):
    """(fx, fy, cx, cy, [k1, k2, p1, p2, k3]) from DewarpData, else the calibrated focal."""
    x = ("XMP-drone-dji",)
    dw = fc.tag(tags, "DewarpData", x)
    c0 = ((width - 1) / 2, (height - 1) / 2)
    if dw:
        d = [float(v) for v in dw.split(";")[-1].split(",")]
        return d[0], d[1], c0[0] + d[2], c0[1] + d[3], d[4:9]
    f = float(fc.tag(tags, "CalibratedFocalLength", x))
    return f, f, float(fc.tag(tags, "CalibratedOpticalCenterX", x)), float(fc.tag(tags, "CalibratedOpticalCenterY", x)), [0.0] * 5


def brown(x, y, k):
    k1, k2, p1, p2, k3 = k
    r2 = x * x + y * y
    rad = 1 + r2 * (k1 + r2 * (k2 + r2 * k3))
    return (x * rad + 2 * p1 * x * y + p2 * (r2 + 2 * x * x), y * rad + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y)


def read_raster(path):
    ds = gdal.Open(path)
    a = ds.ReadAsArray()
    return (np.moveaxis(a, 0, -1) if a.ndim == 3 else a), ds.GetGeoTransform()


def srgb_to_linear(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


class TagsTest(unittest.TestCase):
    def test_tags_read_back_as_written(self):
        for name in ("exact", "noisy", "rtk", "dng"):
            folder, truth = flight(name)
            fc.check_tags_read_back(self, folder, truth)

    def test_recorded_metadata_is_in_the_tags(self):
        # The truth's recorded values are what a reader finds: XMP position when the
        # firmware writes it, else the EXIF GPS degrees.
        for name in ("exact", "noisy"):
            folder, truth = flight(name)
            paths = [os.path.join(folder, p["file"]) for p in truth["photos"]]
            read = fc.read_tags(paths)
            for path, photo in zip(paths, truth["photos"]):
                t, rec = read[path], photo["metadata_recorded"]
                x = ("XMP-drone-dji",)
                lat = fc.tag(t, "GpsLatitude", x) or fc.tag(t, "GPSLatitude", ("GPS",))
                self.assertAlmostEqual(float(lat), rec["lat"], delta=1e-9)
                for key, attr in (("rel_alt", "RelativeAltitude"), ("gimbal_yaw", "GimbalYawDegree"),
                                  ("gimbal_pitch", "GimbalPitchDegree"), ("gimbal_roll", "GimbalRollDegree")):
                    self.assertEqual(float(fc.tag(t, attr, x)), rec[key], attr)
                et = fc.exif_number(fc.tag(t, "ExposureTime", ("ExifIFD",)))
                exposure = et * float(fc.tag(t, "ISO", ("ExifIFD",))) / float(fc.tag(t, "FNumber", ("ExifIFD",))) ** 2
                self.assertAlmostEqual(exposure / truth["radiometry"]["reference_exposure"], photo["gain"], delta=1e-6)


class GeometryTest(unittest.TestCase):
    def test_poses_from_tags_match_truth(self):
        folder, truth = flight("exact")
        epsg = truth["utm"]["epsg"]
        origin = np.array([truth["utm"]["origin_e"], truth["utm"]["origin_n"], 0.0])
        paths = [os.path.join(folder, p["file"]) for p in truth["photos"]]
        read = fc.read_tags(paths)
        centres = []
        for path, photo in zip(paths, truth["photos"]):
            C, R = pose_from_tags(read[path], epsg)
            centres.append(C)
            # Tolerances: 1e-10 degree positions and 3-decimal heights give < 1 mm;
            # 2-decimal angles give < 2e-4 in a rotation entry.
            np.testing.assert_allclose(C - origin, photo["position"], atol=2e-3, err_msg=photo["file"])
            np.testing.assert_allclose(R, photo["rotation"], atol=2e-4, err_msg=photo["file"])
        mean = np.mean(centres, axis=0)
        self.assertEqual(truth["utm"]["origin_e"], 100 * round(mean[0] / 100))
        self.assertEqual(truth["utm"]["origin_n"], 100 * round(mean[1] / 100))
        self.assertEqual(epsg, 32632)

    def test_photos_show_the_truth_where_the_tags_say(self):
        # Project the true orthophoto's ground points (with DSM heights) into each photo
        # through the pose and lens read from its tags, undo gain and vignetting, and
        # compare windows across the frame: any error of axes, signs, lens model or
        # georeference shows up as a shift or a colour mismatch.
        folder, truth = flight("exact")
        epsg = truth["utm"]["epsg"]
        ortho, ogt = read_raster(os.path.join(folder, truth["ortho"]["file"]))
        dsm, dgt = read_raster(os.path.join(folder, truth["dsm"]["file"]))
        ortho_lin = srgb_to_linear(ortho / 255.0)
        oh, ow = ortho.shape[:2]
        cols, rows = np.meshgrid(np.arange(ow), np.arange(oh))
        east = ogt[0] + (cols + 0.5) * ogt[1]
        north = ogt[3] + (rows + 0.5) * ogt[5]
        height = ndimage.map_coordinates(dsm, [(north - dgt[3]) / dgt[5] - 0.5, (east - dgt[0]) / dgt[1] - 0.5],
                                         order=1, mode="nearest")
        paths = [os.path.join(folder, p["file"]) for p in truth["photos"]]
        read = fc.read_tags(paths)
        w, h = truth["camera"]["width"], truth["camera"]["height"]
        a_vig = truth["vignetting"]["a"]
        checked = 0
        offsets = []
        for path, photo in zip(paths, truth["photos"]):
            tags = read[path]
            C, R = pose_from_tags(tags, epsg)
            fx, fy, cx, cy, k = lens_from_tags(tags, w, h)
            d = np.stack([east - C[0], north - C[1], height - C[2]], axis=-1) @ R.T
            xd, yd = brown(d[..., 0] / d[..., 2], d[..., 1] / d[..., 2], k)
            u, v = fx * xd + cx, fy * yd + cy
            img = srgb_to_linear(np.asarray(Image.open(path), np.float64) / 255.0)
            seen = (u > 1) & (u < w - 2) & (v > 1) & (v < h - 2)
            et = fc.exif_number(fc.tag(tags, "ExposureTime", ("ExifIFD",)))
            gain = et * float(fc.tag(tags, "ISO", ("ExifIFD",))) / float(fc.tag(tags, "FNumber", ("ExifIFD",))) ** 2 \
                / truth["radiometry"]["reference_exposure"]
            rho2 = ((u - cx) ** 2 + (v - cy) ** 2) / ((w / 2) ** 2 + (h / 2) ** 2)
            back = np.dstack([ndimage.map_coordinates(img[:, :, c], [v, u], order=1) for c in range(3)])
            back /= (gain * (1 - a_vig * rho2))[..., None]
            lum = lambda a: ndimage.gaussian_filter(a @ [0.2126, 0.7152, 0.0722], 0.7)  # noqa: E731
            lb, lo = lum(back), lum(ortho_lin)
            rr, cc = np.nonzero(seen)
            win, search = 24, 4
            for fr in (0.15, 0.5, 0.85):       # corners, edges and centre of the frame
                for fcol in (0.15, 0.5, 0.85):
                    # The ortho cell that the photo pixel (fcol w, fr h) sees.
                    j = np.argmin((u[rr, cc] - fcol * w) ** 2 + (v[rr, cc] - fr * h) ** 2)
                    r0, c0 = rr[j] - win // 2, cc[j] - win // 2
                    if r0 < search or c0 < search or r0 + win + search > oh or c0 + win + search > ow:
                        continue
                    if not seen[r0 - search:r0 + win + search, c0 - search:c0 + win + search].all():
                        continue
                    a = lb[r0:r0 + win, c0:c0 + win]
                    b = lo[r0 - search:r0 + win + search, c0 - search:c0 + win + search]
                    where = "%s at (%.2f, %.2f)" % (photo["file"], fcol, fr)
                    ow_ = lo[r0:r0 + win, c0:c0 + win]
                    if ow_.std() < 0.01 or measure.isotropy(ow_) < measure.MIN_ISOTROPY:
                        continue  # plain areas and crop rows cannot be located in 2-D
                    off, ncc = measure.match_window(a, b, search)
                    self.assertIsNotNone(off, where)
                    self.assertGreater(ncc, 0.9, where)
                    # Tolerance: the photos are anti-aliased JPEG renders resampled once
                    # more, which scatters a window's offset by up to about 0.2 cell; a
                    # wrong sign or axis gives several cells.
                    self.assertLess(float(np.hypot(*off)), 0.25, where)
                    offsets.append(off)
                    ratio = back[r0:r0 + win, c0:c0 + win].mean((0, 1)) / ortho_lin[r0:r0 + win, c0:c0 + win].mean((0, 1))
                    np.testing.assert_allclose(ratio, 1.0, atol=0.04, err_msg=where)
                    checked += 1
        self.assertGreaterEqual(checked, 20)
        # The scatter averages out; a half-pixel slip in any convention would not.
        self.assertLess(float(np.hypot(*np.mean(offsets, axis=0))), 0.05)

    def test_utm_projection_agrees_with_proj(self):
        # The generator's own projection against PROJ, on both sides of a central
        # meridian and in both hemispheres; 1 mm is far below any GPS error modelled.
        for lat, lon in ((47.3, 10.2), (47.3, 7.1), (-33.9, 18.4), (0.2, -78.5), (64.1, -21.9)):
            zone = geodesy.utm_zone(lon)
            south = lat < 0
            e, n, _ = geodesy.utm_forward(lat, lon, zone, south)
            pe, pn = utm_of(lat, lon, geodesy.epsg_code(zone, south))
            self.assertLess(abs(e - pe) + abs(n - pn), 1e-3, (lat, lon))
            lat2, lon2 = geodesy.utm_inverse(e, n, zone, south)
            self.assertLess(abs(lat2 - lat) + abs(lon2 - lon), 1e-11, (lat, lon))

    def test_rotation_at_nadir_points_image_top_along_the_yaw(self):
        # Yaw 0: image right east, image down south, looking down; yaw 90: image top east.
        np.testing.assert_allclose(geodesy.rotation_from_angles(0, -90, 0),
                                   [[1, 0, 0], [0, -1, 0], [0, 0, -1]], atol=1e-12)
        top = -geodesy.rotation_from_angles(90, -90, 0)[1]
        np.testing.assert_allclose(top, [1, 0, 0], atol=1e-12)


class TruthTest(unittest.TestCase):
    def test_truth_rasters_cover_every_footprint(self):
        for name in ("exact", "noisy"):
            folder, truth = flight(name)
            origin = np.array([truth["utm"]["origin_e"], truth["utm"]["origin_n"]])
            for key in ("ortho", "dsm"):
                ds = gdal.Open(os.path.join(folder, truth[key]["file"]))
                srs = osr.SpatialReference(wkt=ds.GetProjection())
                srs.AutoIdentifyEPSG()
                self.assertEqual(int(srs.GetAuthorityCode(None)), truth["utm"]["epsg"])
                gt = ds.GetGeoTransform()
                east0, north1 = gt[0], gt[3]
                east1, north0 = east0 + ds.RasterXSize * gt[1], north1 + ds.RasterYSize * gt[5]
                for photo in truth["photos"]:
                    fp = np.array(photo["footprint"]) + origin
                    self.assertTrue((fp[:, 0] > east0).all() and (fp[:, 0] < east1).all(), (name, key))
                    self.assertTrue((fp[:, 1] > north0).all() and (fp[:, 1] < north1).all(), (name, key))

    def test_old_firmware_metadata_gives_the_true_focal_length(self):
        # Old firmware has only the whole-millimetre 35 mm equivalent; the generator snaps
        # the true focal length to it, but its lens distortion stays unrecorded.
        _, truth = flight("noisy")
        cam, meta = truth["camera"], truth["camera_from_metadata"]
        self.assertAlmostEqual(meta["fx"], cam["fx"], places=9)
        self.assertEqual((meta["cx"], meta["cy"]), ((cam["width"] - 1) / 2, (cam["height"] - 1) / 2))
        self.assertEqual(meta["kind"], "none")
        self.assertEqual(cam["kind"], "brown")

    def test_gps_noise_stays_within_its_model(self):
        # Standard GPS: metre-level horizontal error; poor: several metres; RTK: centimetres.
        for name, limit in (("noisy", 8.0), ("compass", 25.0), ("rtk", 0.1)):
            _, truth = flight(name)
            epsg = truth["utm"]["epsg"]
            errs = []
            for photo in truth["photos"]:
                rec, true = photo["metadata_recorded"], photo["metadata_true"]
                e1, n1 = utm_of(rec["lat"], rec["lon"], epsg)
                e0, n0 = utm_of(true["lat"], true["lon"], epsg)
                errs.append(math.hypot(e1 - e0, n1 - n0))
            self.assertLess(max(errs), limit, name)
            self.assertGreater(max(errs), limit / 100, name)


def read_ppm16(data):
    """A binary 16-bit PPM as floats in 0..1 (h, w, 3)."""
    magic, size, top, pixels = data.split(b"\n", 3)
    w, h = (int(v) for v in size.split())
    return np.frombuffer(pixels, ">u2").reshape(h, w, 3) / float(top)


def dng_warp(x, y, warp, cam):
    """The DNG rectilinear warp, from ideal normalised coordinates to recorded pixels."""
    kr0, kr1, kr2, kr3, kt0, kt1, cxr, cyr = warp
    bx, by = cxr * (cam["width"] - 1), cyr * (cam["height"] - 1)
    m = math.hypot(max(bx, cam["width"] - 1 - bx), max(by, cam["height"] - 1 - by))
    qx, qy = (cam["fx"] * x + cam["cx"] - bx) / m, (cam["fy"] * y + cam["cy"] - by) / m
    r2 = qx * qx + qy * qy
    rad = ((kr3 * r2 + kr2) * r2 + kr1) * r2 + kr0
    return ((qx * rad + 2 * kt0 * qx * qy + kt1 * (r2 + 2 * qx * qx)) * m + bx,
            (qy * rad + kt0 * (r2 + 2 * qy * qy) + 2 * kt1 * qx * qy) * m + by)


class FlightShapeTest(unittest.TestCase):
    def test_legs_heights_and_crosshatch_are_flown_as_asked(self):
        folder, truth = flight("shape")
        photos = truth["photos"]
        # Per grid: leg 0 (3 photos at 60 m), leg 1 (1 photo at 90 m, flown back); the second
        # grid turned by 90 degrees.
        want = [(0, 60), (0, 60), (0, 60), (180, 90), (90, 60), (90, 60), (90, 60), (-90, 90)]
        self.assertEqual(len(photos), len(want))
        for k, (p, (yaw, alt)) in enumerate(zip(photos, want)):
            with self.subTest(photo=p["file"]):
                self.assertAlmostEqual(p["position"][2], alt, places=6)
                # Relative altitudes count from each flight's own take-off.
                self.assertAlmostEqual(p["metadata_recorded"]["rel_alt"], alt - (5 if k >= 4 else 0), places=2)
                self.assertAlmostEqual((p["angles"]["grid_yaw"] - yaw + 180) % 360 - 180, 0, places=6)
        # The second grid photographs the first one's ground: its first leg's middle photo lies
        # on the first grid's centre line, turned.
        side_m = truth["flight"]["side_spacing_m"]
        self.assertAlmostEqual(photos[5]["position"][0], photos[1]["position"][0] + 0.5 * side_m, places=6)
        # The remade scene must be the one photographed (the geometric evaluator refuses it otherwise).
        import geometry  # noqa: E402 (on the path through fc.require_prerequisites)
        geometry.Truth(folder)

    def test_repeat_flies_the_same_stations_a_day_later(self):
        folder, truth = flight("repeat")
        photos = truth["photos"]
        self.assertEqual([p["file"] for p in photos], ["DJI_0001.JPG", "DJI_0002.JPG", "DJI_0003.JPG", "DJI_0004.JPG"])
        for first, again in zip(photos[:2], photos[2:]):
            with self.subTest(photo=again["file"]):
                self.assertEqual(again["position"], first["position"])
                self.assertAlmostEqual(again["angles"]["grid_yaw"], first["angles"]["grid_yaw"], places=9)
                # The next day, counted from a take-off 3 m higher.
                t0 = datetime.datetime.strptime(first["time"], "%Y:%m:%d %H:%M:%S")
                t1 = datetime.datetime.strptime(again["time"], "%Y:%m:%d %H:%M:%S")
                self.assertEqual(t1 - t0, datetime.timedelta(days=1, seconds=4))
                self.assertAlmostEqual(again["metadata_true"]["rel_alt"], first["metadata_true"]["rel_alt"] - 3, places=6)
        fc.check_tags_read_back(self, folder, truth)
        import geometry  # noqa: E402 (on the path through fc.require_prerequisites)
        geometry.Truth(folder)

    def test_orbit_circles_the_centre_facing_along_the_circle(self):
        _, truth = flight("orbit")
        pos = np.array([p["position"] for p in truth["photos"]])
        centre = pos[:, :2].mean(axis=0)
        for p in truth["photos"]:
            with self.subTest(photo=p["file"]):
                d = np.array(p["position"][:2]) - centre
                self.assertAlmostEqual(float(np.hypot(*d)), 30.0, places=6)
                # Clockwise: the heading is the bearing from the centre plus a quarter turn.
                bearing = math.degrees(math.atan2(d[0], d[1]))
                self.assertAlmostEqual((p["angles"]["grid_yaw"] - bearing - 90 + 180) % 360 - 180, 0, places=6)


class FieldFlightTest(unittest.TestCase):
    def test_crab_tilt_terrain_names_times_and_second_camera_are_as_asked(self):
        folder, truth = flight("field")
        photos = truth["photos"]
        self.assertEqual([p["file"] for p in photos], ["DJI_9998.JPG", "DJI_9999.JPG", "DJI_0001.JPG", "DJI_0002.JPG"])
        # Every capture time slot is taken once, and not in flight order.
        times = [p["time"] for p in photos]
        want_times = ["2024:05:14 10:30:%02d" % (2 * k) for k in range(4)]
        self.assertEqual(sorted(times), want_times)
        self.assertNotEqual(times, want_times)
        dsm, gt = read_raster(os.path.join(folder, truth["dsm"]["file"]))
        read = fc.read_tags([os.path.join(folder, p["file"]) for p in photos])
        for k, p in enumerate(photos):
            with self.subTest(photo=p["file"]):
                # Into a wind from the right of the first leg: turned right on the way out,
                # left on the way back.
                leg_yaw = 0 if k < 2 else 180
                crab = 20 if k < 2 else -20
                self.assertAlmostEqual((p["angles"]["grid_yaw"] - leg_yaw - crab + 180) % 360 - 180, 0, places=6)
                self.assertAlmostEqual(p["angles"]["pitch"], -82, places=6)
                self.assertAlmostEqual(p["metadata_recorded"]["gimbal_pitch"], -79, places=2)
                # 80 m above the ground below, not above the take-off.
                e, n = p["position_utm"][:2]
                ground = dsm[int((n - gt[3]) / gt[5]), int((e - gt[0]) / gt[1])]
                self.assertAlmostEqual(p["position"][2] - ground, 80, delta=0.2)
                # The tags give the true pose once the pitch's recording error is taken off.
                tags = read[os.path.join(folder, p["file"])]
                _, R = pose_from_tags(tags, truth["utm"]["epsg"], pitch_error=3)
                np.testing.assert_allclose(R, p["rotation"], atol=2e-4)
                second = k >= 2
                self.assertEqual(p.get("camera_index"), 1 if second else 0)
                self.assertEqual(fc.tag(tags, "Model", ("IFD0",)), "FC3170" if second else "FC6310")
                self.assertEqual(int(fc.tag(tags, "ImageWidth", ("File",))), 128 if second else 160)
                with Image.open(os.path.join(folder, p["file"])) as im:
                    self.assertEqual(im.size, (128, 96) if second else (160, 120))
        heights = [p["position"][2] for p in photos]
        self.assertGreater(max(heights) - min(heights), 2)  # the slope, followed
        self.assertEqual(truth["second_camera"]["model"], "FC3170")
        self.assertAlmostEqual(truth["second_camera"]["fx"], 6 * 128 / 13.2, places=4)
        fc.check_tags_read_back(self, folder, truth)
        # The remade scene must be the one photographed (the geometric evaluator refuses it otherwise).
        import geometry  # noqa: E402 (on the path through fc.require_prerequisites)
        geometry.Truth(folder)

    def test_gimbal_holding_the_track_turns_only_the_recorded_flight_yaw(self):
        from fsim import flight as fl
        o = fl.FlightOptions(photos=4, legs=2, crab_deg=15, crab_gimbal="track", attitude_jitter_deg=0,
                             path_jitter_m=0)
        cam, _ = fl.make_camera(o)
        stations, _, _ = fl.plan(o, cam)
        poses = fl.draw_true_poses(o, stations, np.random.default_rng(1))
        meta = fl.metadata(o, poses, fl.utm_frame(o.lat, o.lon), np.random.default_rng(2), o.takeoff_amsl_m)
        for k, (st, p, m) in enumerate(zip(stations, poses, meta)):
            with self.subTest(photo=k):
                self.assertAlmostEqual(p["yaw"], st[2], places=9)
                turn = m["true"]["flight_yaw"] - m["true"]["gimbal_yaw"]
                # The flight yaw carries a 1.5 degree scatter about the body heading.
                self.assertAlmostEqual((turn - (15 if k < 2 else -15) + 180) % 360 - 180, 0, delta=6)


    def test_compass_error_turns_only_the_recorded_yaws_of_the_photos_named(self):
        folder, truth = flight("compass")
        for k, p in enumerate(truth["photos"]):
            with self.subTest(photo=p["file"]):
                rec, true = p["metadata_recorded"], p["metadata_true"]
                want = 25 if k + 1 in (2, 4) else 0
                # The tags hold hundredths of a degree.
                for key in ("gimbal_yaw", "flight_yaw"):
                    self.assertAlmostEqual((rec[key] - true[key] - want + 180) % 360 - 180, 0, delta=0.006, msg=key)
                self.assertAlmostEqual(rec["gimbal_pitch"], true["gimbal_pitch"], delta=0.006)
        fc.check_tags_read_back(self, folder, truth)
        import geometry  # noqa: E402 (on the path through fc.require_prerequisites)
        geometry.Truth(folder)


class RecordedInTheFieldTest(unittest.TestCase):
    def test_no_xmp_altitude_turns_oblique_and_snow_are_as_asked(self):
        folder, truth = flight("recorded")
        photos = truth["photos"]
        # Two lines of two photos, a turn photo after each line but the last, in flight order.
        self.assertEqual(len(photos), 8)
        turns, oblique = [2, 5], [4]  # the oblique one: the middle of the eight stations
        read = fc.read_tags([os.path.join(folder, p["file"]) for p in photos])
        for k, p in enumerate(photos):
            with self.subTest(photo=p["file"]):
                tags = read[os.path.join(folder, p["file"])]
                self.assertFalse([g for values in tags.values() for g, _ in values if g.startswith("XMP")])
                rec, true = p["metadata_recorded"], p["metadata_true"]
                self.assertAlmostEqual(float(fc.tag(tags, "GPSAltitude", ("GPS",))), true["abs_alt"] + 50, delta=2e-3)
                self.assertAlmostEqual(rec["abs_alt"] - true["abs_alt"], 50, delta=0.01)
                leg_yaw = 90 if k in turns else (0 if k < 2 else 180 if k < 5 else 0)
                self.assertAlmostEqual((p["angles"]["grid_yaw"] - leg_yaw + 180) % 360 - 180, 0, places=6)
                self.assertAlmostEqual(p["angles"]["roll"], 15 if k in turns else 0, places=6)
                self.assertAlmostEqual(p["angles"]["pitch"], -60 if k in oblique else -90, places=6)
        # A turn photo lies half a spacing past its line's end and half way to the next line.
        along, across = truth["flight"]["forward_spacing_m"], truth["flight"]["side_spacing_m"]
        end, turn = np.array(photos[1]["position"][:2]), np.array(photos[2]["position"][:2])
        np.testing.assert_allclose(turn - end, [across / 2, along / 2], atol=1e-6)
        # The snow: the east 40 % of the true orthophoto has next to no texture, the rest has.
        ortho, _ = read_raster(os.path.join(folder, truth["ortho"]["file"]))
        grey = ortho.astype(np.float64).mean(axis=-1) if ortho.ndim == 3 else ortho.astype(np.float64)
        cut = int(grey.shape[1] * 0.6) + 2
        self.assertLess(ndimage.laplace(grey[:, cut:]).std(), 2.0)
        self.assertGreater(ndimage.laplace(grey[:, :cut - 4]).std(), 5.0)
        self.assertEqual(truth["camera_from_metadata"]["kind"], "none")
        fc.check_tags_read_back(self, folder, truth)
        import geometry  # noqa: E402 (on the path through fc.require_prerequisites)
        geometry.Truth(folder)


class FrameTest(unittest.TestCase):
    def test_flight_across_the_equator_lies_in_the_frame_the_reader_picks(self):
        # The frame came from the centre once: north, while the reader took the photos south,
        # 10000 km away from the truth.
        folder, truth = flight("equator")
        lats = [p["metadata_recorded"]["lat"] for p in truth["photos"]]
        self.assertLess(min(lats), 0)
        self.assertGreater(max(lats), 0)
        self.assertLess(float(np.median(lats)), 0)
        self.assertEqual((truth["utm"]["zone"], truth["utm"]["south"], truth["utm"]["epsg"]), (37, True, 32737))
        for p in truth["photos"]:
            with self.subTest(photo=p["file"]):
                # PROJ puts the true position where the truth says, also north of the equator.
                e, n = utm_of(p["metadata_true"]["lat"], p["metadata_true"]["lon"], 32737)
                np.testing.assert_allclose([e, n], p["position_utm"][:2], atol=1e-3)
        _, gt = read_raster(os.path.join(folder, truth["ortho"]["file"]))
        self.assertAlmostEqual(gt[3], 1e7, delta=500)
        srs = osr.SpatialReference(wkt=gdal.Open(os.path.join(folder, truth["ortho"]["file"])).GetProjection())
        self.assertEqual(srs.GetAuthorityCode(None), "32737")
        import geometry  # noqa: E402 (on the path through fc.require_prerequisites)
        geometry.Truth(folder)


class DngTest(unittest.TestCase):
    def test_raw_twin_develops_to_its_jpeg(self):
        # dcraw develops the mosaic with unit white balance and no colour matrix (the
        # camera space is linear sRGB): it must show the JPEG's picture, same place,
        # same light. Tolerances: bilinear demosaicking and 8-bit JPEG, 3 % and 0.25 px.
        if shutil.which("dcraw") is None:
            self.skipTest("dcraw missing")
        folder, truth = flight("dng")
        for photo in truth["photos"]:
            with self.subTest(photo=photo["dng"]):
                res = subprocess.run(["dcraw", "-c", "-4", "-o", "0", "-r", "1", "1", "1", "1", "-q", "0",
                                      os.path.join(folder, photo["dng"])], capture_output=True)
                self.assertEqual(res.returncode, 0, res.stderr)
                raw = read_ppm16(res.stdout)
                jpg = srgb_to_linear(np.asarray(Image.open(os.path.join(folder, photo["file"])), np.float64) / 255)
                self.assertEqual(raw.shape, jpg.shape)
                inner = (slice(4, -4), slice(4, -4))
                ratio = raw[inner].reshape(-1, 3).mean(0) / jpg[inner].reshape(-1, 3).mean(0)
                np.testing.assert_allclose(ratio, 1.0, atol=0.03)
                lum = lambda a: ndimage.gaussian_filter(a @ [0.2126, 0.7152, 0.0722], 0.7)  # noqa: E731
                lr, lj = lum(raw), lum(jpg)
                measured = 0
                for r0 in range(10, raw.shape[0] - 54, 40):
                    for c0 in range(10, raw.shape[1] - 54, 40):
                        a = lr[r0:r0 + 40, c0:c0 + 40]
                        if a.std() < 0.01 or measure.isotropy(a) < measure.MIN_ISOTROPY:
                            continue
                        off, ncc = measure.match_window(a, lj[r0 - 6:r0 + 46, c0 - 6:c0 + 46], 6)
                        self.assertIsNotNone(off, (r0, c0))
                        self.assertLess(float(np.hypot(*off)), 0.25, (r0, c0))
                        measured += 1
                self.assertGreaterEqual(measured, 5)

    def test_dng_opcodes_describe_the_true_lens(self):
        # The WarpRectilinear read from the file maps every direction where the photo's
        # Brown lens does, and FixVignetteRadial's gain undoes the light falloff.
        folder, truth = flight("dng")
        cam = truth["camera"]
        res = subprocess.run(["exiftool", "-b", "-OpcodeList3", os.path.join(folder, truth["photos"][0]["dng"])],
                             capture_output=True)
        data = res.stdout
        count = struct.unpack(">I", data[:4])[0]
        pos, ops = 4, {}
        for _ in range(count):
            code, _ver, _flags, n = struct.unpack(">IIII", data[pos:pos + 16])
            ops[code] = data[pos + 16:pos + 16 + n]
            pos += 16 + n
        planes = struct.unpack(">I", ops[1][:4])[0]
        self.assertEqual(planes, 1)
        warp = struct.unpack(">8d", ops[1][4:68])
        x, y = np.meshgrid(np.linspace(-0.9, 0.9, 13), np.linspace(-0.7, 0.7, 11))
        u_dng, v_dng = dng_warp(x, y, warp, cam)
        xd, yd = brown(x, y, cam["coeffs"])
        u, v = cam["fx"] * xd + cam["cx"], cam["fy"] * yd + cam["cy"]
        self.assertLess(float(np.max(np.hypot(u_dng - u, v_dng - v))), 1e-6)
        k = struct.unpack(">7d", ops[3])
        w, h = cam["width"], cam["height"]
        cx, cy = k[5] * (w - 1), k[6] * (h - 1)
        self.assertAlmostEqual(cx, cam["cx"], places=9)
        uu, vv = np.meshgrid(np.arange(0, w, 7.0), np.arange(0, h, 7.0))
        rmax = math.hypot(max(cx, w - 1 - cx), max(cy, h - 1 - cy))
        q = ((uu - cx) ** 2 + (vv - cy) ** 2) / rmax ** 2
        gain = ((((k[4] * q + k[3]) * q + k[2]) * q + k[1]) * q + k[0]) * q + 1
        falloff = 1 - truth["vignetting"]["a"] * ((uu - cam["cx"]) ** 2 + (vv - cam["cy"]) ** 2) / ((w / 2) ** 2 + (h / 2) ** 2)
        # The series is cut after five terms: 1e-4 at the corners for 20 % falloff.
        self.assertLess(float(np.max(np.abs(gain * falloff - 1))), 1e-4)
        self.assertEqual(truth["camera_from_dng"]["kind"], "dngwarp")
        np.testing.assert_allclose(truth["camera_from_dng"]["coeffs"], warp[:6])


class DeterminismTest(unittest.TestCase):
    def digest(self, folder):
        out = {}
        for p in sorted(glob.glob(os.path.join(folder, "**", "*"), recursive=True)):
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    out[os.path.relpath(p, folder)] = hashlib.sha256(f.read()).hexdigest()
        return out

    def test_same_seed_gives_the_same_files(self):
        args = RTK_ARGS
        a, _ = flight("rtk")
        b, c = (os.path.join(_tmp.name, n) for n in ("seed_b", "seed_c"))
        fc.generate(b, args[:-1] + ["2"])  # another worker count must not matter
        fc.generate(c, ["--seed", "4"] + args[2:])
        da, db, dc = self.digest(a), self.digest(b), self.digest(c)
        self.assertEqual(da, db)
        self.assertEqual(set(da), set(dc))
        self.assertNotEqual(da["DJI_0001.JPG"], dc["DJI_0001.JPG"])
        self.assertNotEqual(da["truth.json"], dc["truth.json"])


class OutputFolderTest(unittest.TestCase):
    def test_earlier_flight_is_replaced_without_stale_photos(self):
        src, _ = flight("rtk")
        out = os.path.join(_tmp.name, "again")
        shutil.copytree(src, out)
        fc.generate(out, ["--photos", "1", "--legs", "1"] + RTK_ARGS[6:])
        self.assertEqual(sorted(os.listdir(out)), ["DJI_0001.JPG", "truth", "truth.json"])
        with open(os.path.join(out, "truth.json"), encoding="utf-8") as f:
            self.assertEqual(len(json.load(f)["photos"]), 1)

    def test_folder_with_other_files_is_left_alone(self):
        out = os.path.join(_tmp.name, "real_photos")
        os.makedirs(out)
        with open(os.path.join(out, "DJI_0001.JPG"), "wb") as f:
            f.write(b"a real photo")
        res = fc.run_tool(fc.GENERATE, [out] + RTK_ARGS)
        self.assertEqual(res.returncode, 1)
        self.assertIn("is not empty", res.stderr)
        self.assertEqual(os.listdir(out), ["DJI_0001.JPG"])


class ArgumentsTest(unittest.TestCase):
    def test_bad_options_are_refused_by_name(self):
        # The generator's own argument parser, run here: a process per case spent seconds
        # importing numpy, SciPy and GDAL before refusing its first option.
        import generate  # noqa: E402 (on the path through fc.require_prerequisites)
        cases = [(["--photos", "0"], "--photos"), (["--vignetting", "0.95"], "--vignetting"),
                 (["--supersample", "9"], "--supersample"), (["--gps", "perfect"], "--gps"),
                 (["--leg-photos", "3,x"], "--leg-photos"), (["--leg-photos", "3,0"], "--leg-photos"),
                 (["--leg-photos", "3,3", "--leg-altitudes", "80"], "--leg-altitudes"),
                 (["--orbit-radius", "-1"], "--orbit-radius"), (["--second-takeoff", "5"], "--second-takeoff"),
                 (["--repeat-days", "1", "--crosshatch", "1"], "--repeat-days"), (["--repeat-days", "-1"], "--repeat-days"),
                 (["--crab", "50"], "--crab"), (["--crab-gimbal", "wing"], "--crab-gimbal"),
                 (["--gimbal-pitch", "-30"], "--gimbal-pitch"), (["--pitch-error", "40"], "--pitch-error"),
                 (["--first-number", "0"], "--first-number"), (["--second-camera", "FC3170:640:6"], "--second-camera"),
                 (["--second-camera", "FC3170:8x8:6"], "--second-camera"), (["--turn-bank", "60"], "--turn-bank"),
                 (["--oblique-pitch", "-10"], "--oblique-pitch"), (["--featureless", "0.9"], "--featureless"),
                 (["--xmp-style", "raw"], "--xmp-style"), (["--yaw-error", "200"], "--yaw-error"),
                 (["--yaw-error-photos", "0"], "--yaw-error-photos"), (["--yaw-error-photos", "2,b"], "--yaw-error-photos")]
        for args, word in cases:
            with self.subTest(args=args):
                err = io.StringIO()
                with self.assertRaises(SystemExit) as ended, contextlib.redirect_stderr(err):
                    generate.parse_args([os.path.join(_tmp.name, "bad")] + args)
                self.assertEqual(ended.exception.code, 2)
                self.assertIn(word, err.getvalue())


if __name__ == "__main__":
    unittest.main()

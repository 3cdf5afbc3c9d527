"""Whole-program tests of thumbnails (FILE_URL?thumb): every format made by Debian's vips, heif-enc
and ffmpeg command-line tools in the test, EXIF orientations, metadata stripped from the bytes
served, validators, the access policy, hostile files, a helper that is killed, hangs or opens a
file (its system call filter ends it), the disk cache (made once for simultaneous requests,
bounded, a changed file gets a new thumbnail), and a server that never links a decoder. Each test
starts the real server under unshare -n (RedirectIfIGD=0).
Usage: test_thumbnails.py PATH-OF-marlox-server [unittest options]."""

import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import json  # noqa: E402

from marlox_harness import (CHROMIUM, PAGES_TESTS, HttpClient, ServerTestCase, basic, browser_missing,  # noqa: E402
                            config_text, main, md5, user_section)

SERVER = None
READER = basic("reader", "read")
WEBP = "Accept: image/avif,image/webp,image/apng,*/*;q=0.8"
NO_WEBP = "Accept: image/png,image/*;q=0.8"
FIXTURES = None  # made once for the suite (setUpModule)


# --- pictures made by the test ---------------------------------------------------------------

def ppm(width, height, red_corner=True, seed=0):
    """A P6 picture: its top-left quadrant red, the rest blue with a little texture."""
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            if red_corner and x < width // 2 and y < height // 2:
                row += b"\xe0\x10\x10"
            else:
                row += bytes((16, (x * 7 + y * 3 + seed) % 64, 200))
        rows.append(bytes(row))
    return b"P6\n%d %d\n255\n" % (width, height) + b"".join(rows)


def exif_block(orientation):
    """An APP1 Exif segment (little-endian TIFF) with the orientation and a GPS position."""
    entries0 = [(0x0112, 3, 1, orientation), (0x8825, 4, 1, 0)]  # orientation, GPS IFD offset
    ifd0_size = 2 + 12 * len(entries0) + 4
    gps_offset = 8 + ifd0_size
    entries0[1] = (0x8825, 4, 1, gps_offset)
    gps = [(0x0001, 2, 2, struct.unpack("<I", b"N\0\0\0")[0]),  # GPSLatitudeRef "N"
           (0x0003, 2, 2, struct.unpack("<I", b"E\0\0\0")[0])]  # GPSLongitudeRef "E"
    tiff = b"II*\0" + struct.pack("<I", 8)
    for entries in (entries0, gps):
        tiff += struct.pack("<H", len(entries))
        for tag, kind, count, value in entries:
            if kind == 3:
                tiff += struct.pack("<HHIHH", tag, kind, count, value, 0)
            else:
                tiff += struct.pack("<HHII", tag, kind, count, value)
        tiff += struct.pack("<I", 0)
    payload = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


def with_exif(jpeg, orientation):
    return jpeg[:2] + exif_block(orientation) + jpeg[2:]


def tiny_pdf():
    # Red top-left quarter (the page's origin is its bottom-left corner), blue elsewhere.
    content = b"1 0 0 rg 0 100 150 100 re f 0 0 1 rg 150 0 150 200 re f 0 0 150 100 re f"
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R >>",
               b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"]
    out, offsets = b"%PDF-1.4\n", []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


def png_bomb():
    """A PNG of a few hundred bytes that announces 30 000 x 30 000 grey pixels."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", 30000, 30000, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"\0" * 30001 * 64, 9))
            + chunk(b"IEND", b""))


def run_tool(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)


def make_fixtures(folder):
    """Every file of the suite, in folder; returns the names of the formats made."""
    def path(name):
        return os.path.join(folder, name)
    with open(path("source.ppm"), "wb") as out:
        out.write(ppm(900, 600))
    with open(path("small.ppm"), "wb") as out:
        out.write(ppm(300, 200))
    run_tool("vips", "copy", path("source.ppm"), path("photo.jpg"))
    run_tool("vips", "copy", path("small.ppm"), path("small.jpg"))
    for name in ("picture.png", "picture.webp", "picture.gif", "picture.tif"):
        run_tool("vips", "copy", path("source.ppm"), path(name))
    if shutil.which("heif-enc"):
        run_tool("heif-enc", "-q", "60", path("photo.jpg"), "-o", path("picture.heic"))
    with open(path("document.pdf"), "wb") as out:
        out.write(tiny_pdf())
    for name, codec in (("clip.mp4", ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"]),
                        ("clip.webm", ["-c:v", "libvpx"])):
        run_tool("ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=4:size=640x360:rate=25",
                 *codec, "-y", path(name))
    with open(path("small.jpg"), "rb") as data:
        small = data.read()
    for orientation in range(1, 9):
        with open(path("oriented-%d.jpg" % orientation), "wb") as out:
            out.write(with_exif(small, orientation))
    with open(path("photo.jpg"), "rb") as data:
        photo = data.read()
    with open(path("gps.jpg"), "wb") as out:
        out.write(with_exif(photo, 1))
    # Hostile files.
    with open(path("truncated.jpg"), "wb") as out:
        out.write(photo[:len(photo) // 3])
    with open(path("bomb.png"), "wb") as out:
        out.write(png_bomb())
    with open(path("fake.png"), "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + os.urandom(4000))
    with open(path("clip.mp4"), "rb") as data:
        clip = bytearray(data.read())
    # The index of the samples (moved to the front by faststart) overwritten with garbage.
    for box in (b"stco", b"stsz", b"stss"):
        at = clip.find(box)
        if at > 0:
            clip[at + 8:at + 72] = b"\xff" * 64
    with open(path("broken-index.mp4"), "wb") as out:
        out.write(bytes(clip))
    with open(path("notes.txt"), "wb") as out:
        out.write(b"not a picture")
    for name in ("source.ppm", "small.ppm"):
        os.remove(path(name))


def setUpModule():
    global FIXTURES
    FIXTURES = tempfile.mkdtemp(prefix="marlox-thumb-fixtures-")
    make_fixtures(FIXTURES)


def tearDownModule():
    shutil.rmtree(FIXTURES, True)


# --- reading what the server sent ------------------------------------------------------------

def webp_chunks(data):
    assert data[:4] == b"RIFF" and data[8:12] == b"WEBP", data[:16]
    chunks, at = [], 12
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        chunks.append((kind, data[at + 8:at + 8 + size]))
        at += 8 + size + (size & 1)
    return chunks


def jpeg_segments(data):
    assert data[:2] == b"\xff\xd8"
    markers, at = [], 2
    while at + 4 <= len(data) and data[at] == 0xFF:
        marker = data[at + 1]
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        markers.append(marker)
        if marker == 0xDA:
            break
        at += 2 + length
    return markers


class Picture:
    """A picture the server sent, read back with vips: its size and pixels."""

    def __init__(self, data, suffix):
        handle, self.path = tempfile.mkstemp(suffix=suffix)
        with os.fdopen(handle, "wb") as out:
            out.write(data)
        self.width = int(self.header("width"))
        self.height = int(self.header("height"))

    def header(self, field):
        return subprocess.run(["vipsheader", "-f", field, self.path], check=True, capture_output=True,
                              text=True).stdout.strip()

    def pixel(self, x, y):
        text = subprocess.run(["vips", "getpoint", self.path, str(x), str(y)], check=True, capture_output=True,
                              text=True).stdout.split()
        return [float(value) for value in text]

    def red_quadrant(self):
        """Which quadrant is red: "tl", "tr", "bl" or "br"."""
        found = []
        for name, x, y in (("tl", 0.2, 0.2), ("tr", 0.8, 0.2), ("bl", 0.2, 0.8), ("br", 0.8, 0.8)):
            red, green, blue = self.pixel(int(self.width * x), int(self.height * y))[:3]
            if red > 150 and blue < 100:
                found.append(name)
        return found

    def remove(self):
        os.remove(self.path)


class ThumbnailTest(ServerTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="marlox-thumbs-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.share = os.path.join(self.root, "share")
        self.private = os.path.join(self.root, "private")
        shutil.copytree(FIXTURES, self.share)
        os.makedirs(os.path.join(self.share, "folder.jpg"))
        os.makedirs(self.private)
        shutil.copy(os.path.join(FIXTURES, "photo.jpg"), self.private)

    def start(self, general=(), env=None):
        share = {"path": "/Share", "real_path": self.share, "inherit": 0, "directory_access": True}
        reader = user_section("Reader", "reader", md5("read"), mappings=[share])
        # /Private may be listed but its files not read.
        for key, value in (("FSysMod_Path_2", "/Private"), ("FSysMod_FileType_2", 1),
                           ("FSysMod_RealPath_path_2", self.private), ("FSysMod_RealPath_inherit_2", 0),
                           ("FSysMod_Rights_directory_access_bool_2", "true"),
                           ("FSysMod_Rights_file_read_bool_2", "false")):
            reader[1].append((key, value))
        sections = [("General", list(general))] if general else []
        sections += [reader, ("HTTPListener", [("RedirectIfIGD", 0)])]
        environment = {"MARLOX_THUMBNAILER_TEST": "1"}
        environment.update(env or {})
        return self.start_server(SERVER, config_text(sections), env=environment)

    def get(self, run, path, headers=(WEBP,), timeout=30.0):
        client = HttpClient(run, timeout=timeout)
        self.addCleanup(client.close)
        return client.get(path, [READER, *headers])

    def head_of(self, run, path, headers):
        """The status and headers of an answer, its body left unread (a 304 has none)."""
        client = HttpClient(run)
        self.addCleanup(client.close)
        client.send(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n%s\r\n%s\r\n\r\n"
                     % (path, READER, "\r\n".join(headers))).encode("latin-1"))
        status, _, answer = client.head()
        return status, answer

    def thumbnail(self, run, path, headers=(WEBP,), preview=False):
        response = self.get(run, path + ("?thumb=preview" if preview else "?thumb"), headers)
        self.assertEqual(response.status, 200, (path, response.head))
        return response

    def picture(self, response):
        kind = response.headers.get("content-type")
        picture = Picture(response.body, ".webp" if kind == "image/webp" else ".jpg")
        self.addCleanup(picture.remove)
        return picture

    def assert_no_metadata(self, response, what):
        if response.headers.get("content-type") == "image/webp":
            kinds = [kind for kind, _ in webp_chunks(response.body)]
            for banned in (b"EXIF", b"XMP ", b"ICCP"):
                self.assertNotIn(banned, kinds, what)
            for kind, body in webp_chunks(response.body):
                if kind == b"VP8X":
                    self.assertEqual(body[0] & 0x2C, 0, what)  # no ICC, EXIF or XMP announced
        else:
            markers = jpeg_segments(response.body)
            self.assertFalse([m for m in markers if 0xE1 <= m <= 0xEF or m == 0xFE], (what, markers))
        for text in (b"Exif\0", b"GPS", b"http://ns.adobe.com/xap"):
            self.assertNotIn(text, response.body, what)

    # -- formats -----------------------------------------------------------------------------

    def test_every_format_gives_a_thumbnail_in_the_box(self):
        run = self.start()
        names = ["photo.jpg", "picture.png", "picture.webp", "picture.gif", "picture.tif", "document.pdf",
                 "clip.mp4", "clip.webm"]
        if os.path.exists(os.path.join(self.share, "picture.heic")):
            names.append("picture.heic")
        for name in names:
            with self.subTest(name):
                for headers, kind in (((WEBP,), "image/webp"), ((NO_WEBP,), "image/jpeg")):
                    response = self.thumbnail(run, "/Share/" + name, headers)
                    self.assertEqual(response.headers.get("content-type"), kind)
                    self.assertEqual(response.headers.get("vary"), "Accept")
                    picture = self.picture(response)
                    # 900 x 600 pictures and 640 x 360 videos: the longer side fits 256 exactly.
                    self.assertEqual(max(picture.width, picture.height), 256, (picture.width, picture.height))
                    self.assert_no_metadata(response, name)
                    if name.endswith((".mp4", ".webm")):
                        self.assertEqual((picture.width, picture.height), (256, 144))
                    else:
                        self.assertEqual((picture.width, picture.height), (256, 171))
                        self.assertEqual(picture.red_quadrant(), ["tl"], name)
        # The viewer's preview: 1600 box, never enlarged (900 x 600 stays so).
        picture = self.picture(self.thumbnail(run, "/Share/photo.jpg", preview=True))
        self.assertEqual((picture.width, picture.height), (900, 600))

    def test_exif_orientation_is_applied_and_gps_stripped(self):
        run = self.start()
        # Where the stored top-left corner appears once the orientation is applied.
        expected = {1: "tl", 2: "tr", 3: "br", 4: "bl", 5: "tl", 6: "tr", 7: "br", 8: "bl"}
        for orientation, corner in expected.items():
            with self.subTest(orientation=orientation):
                response = self.thumbnail(run, "/Share/oriented-%d.jpg" % orientation)
                picture = self.picture(response)
                size = (256, 171) if orientation < 5 else (171, 256)
                self.assertEqual((picture.width, picture.height), size)
                self.assertEqual(picture.red_quadrant(), [corner])
                self.assert_no_metadata(response, orientation)
        for headers in ((WEBP,), (NO_WEBP,)):
            for preview in (False, True):
                response = self.thumbnail(run, "/Share/gps.jpg", headers, preview)
                self.assert_no_metadata(response, (headers, preview))

    # -- validators, rights, refusals --------------------------------------------------------

    def test_validators_rights_and_refusals(self):
        run = self.start()
        response = self.thumbnail(run, "/Share/photo.jpg")
        tag = response.headers.get("etag")
        self.assertRegex(tag, r'^"[0-9a-f]+-[0-9a-f.]+-[0-9a-f]+-t256w"$')
        self.assertEqual(response.headers.get("cache-control"), "private, max-age=86400")
        download = self.get(run, "/Share/photo.jpg", ())
        self.assertEqual(download.headers.get("etag")[:-1] + '-t256w"', tag)
        status, headers = self.head_of(run, "/Share/photo.jpg?thumb", (WEBP, "If-None-Match: " + tag))
        self.assertEqual((status, headers.get("etag"), headers.get("cache-control")),
                         (304, tag, "private, max-age=86400"))
        # Another size or format has another tag: the held copy is not current for it.
        self.assertEqual(self.head_of(run, "/Share/photo.jpg?thumb=preview", (WEBP, "If-None-Match: " + tag))[0],
                         200)
        status, headers = self.head_of(run, "/Share/photo.jpg?thumb", (NO_WEBP, "If-None-Match: " + tag))
        self.assertEqual(status, 200)
        self.assertTrue(headers.get("etag").endswith('-t256j"'))
        for path, status in (("/Private/photo.jpg", 403), ("/Share/notes.txt", 404), ("/Share/missing.jpg", 404),
                             ("/Share/folder.jpg", 404), ("/Nowhere/photo.jpg", 404)):
            with self.subTest(path):
                self.assertEqual(self.get(run, path + "?thumb").status, status)
        self.assertEqual(HttpStatus(self, run, "POST /Share/photo.jpg?thumb"), 405)

    # -- hostile files -----------------------------------------------------------------------

    def test_hostile_files_answer_quickly_and_the_server_goes_on(self):
        run = self.start()
        for name, allowed in (("bomb.png", {404}), ("fake.png", {404}), ("truncated.jpg", {200, 404}),
                              ("broken-index.mp4", {200, 404})):
            with self.subTest(name):
                started = time.monotonic()
                response = self.get(run, "/Share/%s?thumb" % name)
                self.assertIn(response.status, allowed, response.head)
                self.assertLess(time.monotonic() - started, 10.0)
                if response.status == 200:
                    self.assertIn(response.headers.get("content-type"), ("image/webp", "image/svg+xml"))
                # The server serves on: a thumbnail and a download.
                self.assertEqual(self.thumbnail(run, "/Share/small.jpg").status, 200)
                self.assertEqual(self.get(run, "/Share/notes.txt", ()).body, b"not a picture")
        # An undecodable file is remembered: asking again (with the request that would end a
        # helper) never reaches a helper, so it is 404 again, not a placeholder.
        for name in ("bomb.png", "fake.png"):
            self.assertEqual(self.get(run, "/Share/%s?thumb&thumbtest=open" % name).status, 404, name)
        self.assertNotIn("system call", run.output())

    def test_a_helper_that_opens_a_file_is_ended_by_its_filter_and_replaced(self):
        run = self.start()
        response = self.get(run, "/Share/photo.jpg?thumb&thumbtest=open")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.headers.get("content-type"), "image/svg+xml")
        self.assertEqual(response.headers.get("cache-control"), "no-store")
        self.assertTrue(run.wait_for_output("system call 257 refused"), run.output())
        self.assertNotIn("the test open was not refused", run.output())
        # A new helper makes the next one.
        self.assertEqual(self.picture(self.thumbnail(run, "/Share/picture.png")).width, 256)

    def test_a_helper_killed_or_hanging_is_replaced(self):
        run = self.start(env={"MARLOX_THUMBNAIL_TIMEOUT_MS": "3000"})
        # Killed with SIGKILL while it works.
        answers = {}
        worker = threading.Thread(target=lambda: answers.update(
            spin=self.get(run, "/Share/photo.jpg?thumb&thumbtest=spin")))
        worker.start()
        helper = None
        deadline = time.monotonic() + 10
        while helper is None and time.monotonic() < deadline:
            helper = next(iter(helper_pids(run.pid)), None)
            time.sleep(0.05)
        self.assertIsNotNone(helper, "no helper process started")
        time.sleep(0.3)
        os.kill(helper, signal.SIGKILL)
        worker.join(30)
        self.assertEqual(answers["spin"].headers.get("content-type"), "image/svg+xml")
        self.assertEqual(self.picture(self.thumbnail(run, "/Share/picture.gif")).width, 256)
        # Killed from outside says nothing of the file: it is tried again and made.
        self.assertEqual(self.thumbnail(run, "/Share/photo.jpg").headers.get("content-type"), "image/webp")
        # Hanging past the time limit: killed by the server, the request gets the placeholder.
        started = time.monotonic()
        response = self.get(run, "/Share/small.jpg?thumb&thumbtest=spin")
        self.assertEqual(response.headers.get("content-type"), "image/svg+xml")
        self.assertLess(time.monotonic() - started, 20.0)
        self.assertEqual(self.thumbnail(run, "/Share/picture.tif").status, 200)
        self.assertEqual(self.get(run, "/Share/notes.txt", ()).body, b"not a picture")

    # -- the cache -----------------------------------------------------------------------------

    def test_cache_makes_once_is_bounded_and_follows_changes(self):
        run = self.start(general=[("ThumbnailCacheMB", 1)], env={"MARLOX_TRACE": "1"})
        # Two requests at once for the same thumbnail: both answered, made once.
        answers = []
        threads = [threading.Thread(target=lambda: answers.append(self.thumbnail(run, "/Share/picture.png",
                                                                                    preview=True)))
                   for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        self.assertEqual(len(answers), 2)
        self.assertEqual(answers[0].body, answers[1].body)
        self.assertEqual(len(re.findall(r"thumbnail [0-9a-f-]+-1600-w made", run.output())), 1, run.output()[-3000:])
        # From the cache afterwards: not made again.
        self.assertEqual(self.thumbnail(run, "/Share/picture.png", preview=True).body, answers[0].body)
        self.assertEqual(len(re.findall(r"thumbnail [0-9a-f-]+-1600-w made", run.output())), 1)
        cache = run.path("thumbnails")
        self.assertEqual(len(os.listdir(cache)), 1)
        # Bounded: previews of many different pictures stay within 1 MiB.
        for n in range(12):
            with open(os.path.join(self.share, "noise-%d.ppm" % n), "wb") as out:
                out.write(b"P6\n800 600\n255\n" + os.urandom(800 * 600 * 3))
            run_tool("vips", "copy", os.path.join(self.share, "noise-%d.ppm" % n),
                     os.path.join(self.share, "noise-%d.png" % n))
            self.thumbnail(run, "/Share/noise-%d.png" % n, preview=True)
        total = sum(os.path.getsize(os.path.join(cache, name)) for name in os.listdir(cache))
        self.assertLessEqual(total, 1 << 20)
        self.assertGreater(total, 0)
        # The newest is kept.
        self.assertEqual(self.thumbnail(run, "/Share/noise-11.png", preview=True).status, 200)
        # A changed file gets a new thumbnail and a new tag; the old tag is not current.
        first = self.thumbnail(run, "/Share/small.jpg")
        before = self.picture(first)
        self.assertEqual(before.red_quadrant(), ["tl"])
        shutil.copy(os.path.join(FIXTURES, "oriented-3.jpg"), os.path.join(self.share, "small.jpg"))
        again = self.get(run, "/Share/small.jpg?thumb", (WEBP, "If-None-Match: " + first.headers.get("etag")))
        self.assertEqual(again.status, 200)
        self.assertNotEqual(again.headers.get("etag"), first.headers.get("etag"))
        self.assertEqual(self.picture(again).red_quadrant(), ["br"])

    # -- the server itself ---------------------------------------------------------------------

    def test_the_server_links_no_decoder(self):
        needed = subprocess.run(["readelf", "-d", SERVER], check=True, capture_output=True, text=True).stdout
        libraries = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", needed)
        self.assertTrue(libraries)
        for library in libraries:
            self.assertNotRegex(library, r"vips|avcodec|avformat|swscale|avutil|heif|poppler|jpeg|png|webp|gif")
        mapped = subprocess.run(["ldd", SERVER], check=True, capture_output=True, text=True).stdout
        self.assertNotRegex(mapped, r"libvips|libavcodec|libavformat")
        helper = os.path.join(os.path.dirname(SERVER), "marlox-thumbnailer")
        self.assertIn("libvips", subprocess.run(["ldd", helper], check=True, capture_output=True, text=True).stdout)


class GalleryTest(ServerTestCase):
    """The browsing page's grid and viewer over a folder of 200 photos (tests/pages/gallery.js)."""

    def test_grid_of_200_photos_viewer_preview_then_original_phone(self):
        missing = browser_missing()
        self.assertIsNone(missing, missing)
        root = tempfile.mkdtemp(prefix="marlox-gallery-")
        self.addCleanup(shutil.rmtree, root, True)
        photos = os.path.join(root, "Photos")
        os.makedirs(photos)
        sources = []
        for n in range(4):
            small = os.path.join(root, "source-%d.ppm" % n)
            with open(small, "wb") as out:
                out.write(ppm(500, 375, seed=n * 17))
            sources.append(os.path.join(root, "source-%d.jpg" % n))
            run_tool("vips", "resize", small, sources[-1], "4")  # 2000 x 1500
        for n in range(200):
            shutil.copy(sources[n % 4], os.path.join(photos, "IMG_%04d.jpg" % n))
        shutil.copy(os.path.join(FIXTURES, "clip.mp4"), os.path.join(photos, "video.mp4"))
        shutil.copy(os.path.join(FIXTURES, "notes.txt"), os.path.join(photos, "readme.txt"))
        share = {"path": "/Photos", "real_path": photos, "inherit": 0, "directory_access": True}
        run = self.start_server(SERVER, config_text([user_section("Ann", "ann", md5("ann"), mappings=[share]),
                                                     ("HTTPListener", [("RedirectIfIGD", 0)])]))
        plan = {"base": "http://127.0.0.1:3334", "chromium": CHROMIUM,
                "credentials": {"username": "ann", "password": "ann"}, "folder": "/Photos/",
                "first": "IMG_0000.jpg", "second": "IMG_0001.jpg", "last": "IMG_0199.jpg"}
        result = run.run_in_netns(["node", os.path.join(PAGES_TESTS, "gallery.js"), json.dumps(plan)], timeout=300,
                                  cwd=PAGES_TESTS)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        seen = json.loads(result.stdout.decode())
        desktop, phone, fr = seen["desktop"], seen["phone"], seen["fr"]
        self.assertEqual(desktop["buttons"], ["List", "Grid"])
        self.assertEqual(desktop["tiles"], 202)
        self.assertTrue(desktop["listHidden"])
        # Lazy: the first screen's thumbnails came, the last ones were not asked for before the
        # scroll, and came after it.
        self.assertIn("IMG_0000.jpg", desktop["firstScreen"])
        self.assertLess(desktop["askedBeforeScroll"], 150)
        self.assertFalse(desktop["lastAskedBeforeScroll"])
        self.assertTrue(desktop["lastLoaded"])
        self.assertEqual(desktop["playMarks"], 1)
        self.assertEqual(desktop["videoLabel"], "Video: video.mp4")
        self.assertTrue(desktop["gridAfterReload"])
        # The viewer: the preview (1600 wide) first, the original (2000) only on "Full size".
        self.assertEqual(desktop["viewTitle"], "IMG_0000.jpg")
        self.assertEqual(desktop["viewSrc"], "/Photos/IMG_0000.jpg?thumb=preview")
        self.assertEqual(desktop["previewWidth"], 1600)
        self.assertFalse(desktop["originalAskedBeforeFull"])
        self.assertEqual(desktop["afterArrow"], "/Photos/IMG_0001.jpg?thumb=preview")
        self.assertEqual((desktop["fullSrc"], desktop["fullWidth"]), ("/Photos/IMG_0001.jpg", 2000))
        self.assertTrue(desktop["fullButtonHidden"])
        self.assertEqual(desktop["slidesPressed"], "true")
        self.assertEqual(desktop["slideTitle"], "IMG_0002.jpg")
        self.assertEqual(desktop["slidesStopped"], "Slideshow")
        # A phone: three columns, a swipe to the next photo, a pinch for the original.
        self.assertEqual(phone["columns"], 3)
        self.assertEqual((phone["title"], phone["afterSwipe"]), ("IMG_0000.jpg", "IMG_0001.jpg"))
        self.assertEqual(phone["swipedSrc"], "/Photos/IMG_0001.jpg?thumb=preview")
        self.assertTrue(phone["pinchZoomed"])
        self.assertEqual((phone["pinchSrc"], phone["pinchTitle"]), ("/Photos/IMG_0001.jpg", "IMG_0001.jpg"))
        self.assertEqual(fr["buttons"], ["Liste", "Grille"])
        self.assertEqual((fr["full"], fr["slides"]), ("Taille réelle", "Diaporama"))
        for what in (desktop["axeGrid"], desktop["axeViewer"], phone["axe"], fr["axe"]):
            self.assertEqual(what, [])
        for what in (desktop, phone, fr):
            self.assertEqual(what["errors"], [])


def HttpStatus(test, run, request_line):
    client = HttpClient(run)
    test.addCleanup(client.close)
    return client.exchange(("%s HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n%s\r\nContent-Length: 0\r\n\r\n"
                            % (request_line, READER)).encode()).status


def helper_pids(server_pid):
    """The marlox-thumbnailer processes whose parent is the server."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % entry) as comm:
                name = comm.read().strip()
        except OSError:
            continue
        if int(fields[1]) == server_pid and name.startswith("marlox-thumbna"):
            found.append(int(entry))
    return found


if __name__ == "__main__":
    main(sys.modules[__name__])

"""Whole-program tests of the tray icon on a real X server (Xvfb) with a real tray host
(Debian's trayer): the icon docks, a right click shows the menu with its two items, "Server
settings..." and a double click run the browser opener (a recording xdg-open first in PATH) with
the administration address, "Shutdown Server" stops the server with exit code 0 and config.ini
written; without a display there is no icon and no error, and the server maps none of GTK's
libraries (the icon is the module marlox-tray.so beside the executable, loaded only for a
display); a module that is missing or unusable is reported and the server runs without an icon.
Usage: test_tray.py PATH-OF-marlox-server [unittest options]. Needs Xvfb, trayer and python3-xlib
(bash scripts/deps.sh --test installs them); the suite fails when one is missing."""

import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import BOM, MarloxServer, listener_config, listening_lines, without_fingerprint, main  # noqa: E402

try:
    from Xlib import X, display as xdisplay  # python3-xlib
    from Xlib.ext import xtest
except ImportError:  # reported by the test below, which then fails
    X = None

SERVER = None
ADMIN = "http://localhost:3334/?action=admin"
MENU_LABELS = "Server settings... | Shutdown Server"


def wait_until(predicate, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Desktop:
    """Xvfb with trayer docked at the top right; an X client for looking and clicking."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
                                      "-nolisten", "tcp"], pass_fds=[write_end],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as source:
            while not number.endswith(b"\n"):
                chunk = source.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            self.xvfb.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.decode().strip()
        self.x = xdisplay.Display(self.name)
        self.root = self.x.screen().root
        env = dict(os.environ, DISPLAY=self.name)
        self.trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                        "--height", "32", "--transparent", "false"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tray_selection = self.x.intern_atom("_NET_SYSTEM_TRAY_S0")
        if not wait_until(lambda: self.x.get_selection_owner(tray_selection) != X.NONE, timeout=15):
            self.close()
            raise RuntimeError("trayer did not take the tray selection")

    def close(self):
        for process in (getattr(self, "trayer", None), self.xvfb):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    # -- looking ---------------------------------------------------------------------------
    def windows(self, window=None):
        window = window or self.root
        try:
            children = window.query_tree().children
        except Exception:  # a window that went away meanwhile
            return []
        found = []
        for child in children:
            found.append(child)
            found.extend(self.windows(child))
        return found

    def viewable(self, window):
        try:
            return window.get_attributes().map_state == X.IsViewable
        except Exception:
            return False

    def docked_icon(self, title="Marlox Server"):
        """The server's icon window once a tray holds it (its parent is not the root) and it is
        shown; None before."""
        for window in self.windows():
            try:
                if window.get_wm_name() != title:
                    continue
                parent = window.query_tree().parent
            except Exception:
                continue
            if parent.id != self.root.id and self.viewable(window):
                return window
        return None

    def popups(self):
        """The shown override-redirect windows on the screen (menus, tooltips); GTK's own
        off-screen helper windows are left out."""
        result = []
        for window in self.root.query_tree().children:
            try:
                if not (window.get_attributes().override_redirect and self.viewable(window)):
                    continue
                x, y, width, height = self.geometry(window)
            except Exception:
                continue
            if x >= 0 and y >= 0 and width > 20 and height > 20:
                result.append(window)
        return result

    def geometry(self, window):
        """(x, y, width, height) of a window in root coordinates."""
        origin = window.translate_coords(self.root, 0, 0)
        size = window.get_geometry()
        return -origin.x, -origin.y, size.width, size.height

    # -- acting ----------------------------------------------------------------------------
    def click(self, x, y, button=1, count=1):
        xtest.fake_input(self.x, X.MotionNotify, x=int(x), y=int(y))
        self.x.sync()
        for _ in range(count):
            xtest.fake_input(self.x, X.ButtonPress, button)
            xtest.fake_input(self.x, X.ButtonRelease, button)
            self.x.sync()
            time.sleep(0.05)

    def click_window(self, window, button=1, count=1, fraction=0.5):
        x, y, width, height = self.geometry(window)
        self.click(x + width // 2, y + int(height * fraction), button, count)

    def screenshot(self, path):
        """The screen as a PNG (for a person looking at a failure)."""
        width, height = 800, 600
        image = self.root.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF)
        data = image.data
        rows = []
        for y in range(height):
            row = bytearray(b"\0")
            line = data[y * width * 4:(y + 1) * width * 4]
            for x in range(width):
                b, g, r = line[4 * x], line[4 * x + 1], line[4 * x + 2]
                row += bytes((r, g, b))
            rows.append(bytes(row))

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                      + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


class TrayTest(unittest.TestCase):
    desktop = None

    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in ("Xvfb", "trayer") if shutil.which(tool) is None]
        if X is None:
            missing.append("python3-xlib")
        if missing:
            raise AssertionError("missing: %s (bash scripts/deps.sh --test installs them)" % ", ".join(missing))
        cls.desktop = Desktop()

    @classmethod
    def tearDownClass(cls):
        if cls.desktop is not None:
            cls.desktop.close()

    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="marlox-bin-")
        self.addCleanup(shutil.rmtree, self.bin, True)
        self.opened = os.path.join(self.bin, "opened.txt")
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as out:
            out.write('#!/bin/sh\nprintf \'%s\\n\' "$*" >> "$MARLOX_OPENED"\n')
        os.chmod(opener, stat.S_IRWXU)

    def opened_urls(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as data:
            return data.read().splitlines()

    def start(self, display=None, trace=True, config=None, server=None):
        env = {"PATH": self.bin + os.pathsep + os.environ.get("PATH", ""), "MARLOX_OPENED": self.opened,
               "MARLOX_TRACE": "1" if trace else "0"}
        # In the sanitizer builds: what GTK's libraries keep or share is theirs, not the server's.
        here = os.path.dirname(os.path.abspath(__file__))
        for name, supp in (("LSAN_OPTIONS", "lsan-gtk.supp"), ("TSAN_OPTIONS", "tsan-gtk.supp")):
            options = [os.environ[name]] if os.environ.get(name) else []
            env[name] = ":".join(options + ["suppressions=" + os.path.join(here, supp), "print_suppressions=0"])
        if display is not None:
            env["DISPLAY"] = display
        run = MarloxServer(server or SERVER, config=config or listener_config(), env=env)
        self.addCleanup(run.cleanup)
        self.addCleanup(self.assertNoSanitizerReport, run)  # runs first, before the cleanup
        run.start()
        self.assertTrue(run.wait_ready(), run.output())
        self.assertTrue(run.wait_for_output("listening on port 3334"), run.output())
        return run

    def assertNoSanitizerReport(self, run):
        for report in ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"):
            self.assertNotIn(report, run.output())

    def start_docked(self):
        run = self.start(self.desktop.name)
        icon = wait_until(self.desktop.docked_icon, timeout=15)
        self.assertIsNotNone(icon, run.output())
        self.assertTrue(run.wait_for_output("tray icon docked\n"), run.output())
        return run, icon

    def open_menu(self, run, icon):
        before = {window.id for window in self.desktop.popups()}
        self.desktop.click_window(icon, button=3)
        menu = wait_until(lambda: next((w for w in self.desktop.popups() if w.id not in before), None), timeout=10)
        self.assertIsNotNone(menu, run.output())
        self.assertTrue(run.wait_for_output("tray menu shown: " + MENU_LABELS + "\n"), run.output())
        if os.environ.get("MARLOX_TRAY_SCREENSHOT"):
            self.desktop.screenshot(os.environ["MARLOX_TRAY_SCREENSHOT"])
        return menu

    def test_the_icon_docks_in_the_tray(self):
        # Without tracing: GTK's and GLib's own messages do not reach the console either.
        run = self.start(self.desktop.name, trace=False)
        icon = wait_until(self.desktop.docked_icon, timeout=15)
        self.assertIsNotNone(icon, run.output())
        _, _, width, height = self.desktop.geometry(icon)
        self.assertGreater(width, 0)
        self.assertGreater(height, 0)
        self.assertEqual(run.stop(), 0)
        self.assertEqual(without_fingerprint(run.output()), listening_lines())
        # The icon leaves the tray with the process.
        self.assertTrue(wait_until(lambda: self.desktop.docked_icon() is None, timeout=10))

    def test_a_double_click_opens_the_administration_page(self):
        run, icon = self.start_docked()
        self.desktop.click_window(icon, button=1, count=2)
        self.assertTrue(wait_until(lambda: self.opened_urls() == [ADMIN], timeout=10),
                        (self.opened_urls(), run.output()))
        self.assertTrue(run.running())
        self.assertEqual(run.stop(), 0)

    def test_the_menu_opens_the_settings_and_shuts_the_server_down(self):
        run, icon = self.start_docked()
        # The first item: the administration page in the browser; the server runs on.
        menu = self.open_menu(run, icon)
        self.desktop.click_window(menu, fraction=0.25)
        self.assertTrue(wait_until(lambda: self.opened_urls() == [ADMIN], timeout=10),
                        (self.opened_urls(), run.output()))
        self.assertTrue(wait_until(lambda: not self.desktop.viewable(menu), timeout=10))
        self.assertTrue(run.running())
        # The second item: the server stops as on SIGTERM, with its settings written.
        menu = self.open_menu(run, icon)
        self.desktop.click_window(menu, fraction=0.75)
        self.assertEqual(run.wait(timeout=20), 0, run.output())
        self.assertTrue(run.read_config().startswith(BOM + b"[General]\r\n"))
        self.assertEqual(self.opened_urls(), [ADMIN])

    def test_a_click_outside_the_menu_closes_it_and_does_nothing(self):
        run, icon = self.start_docked()
        menu = self.open_menu(run, icon)
        self.desktop.click(100, 400)
        self.assertTrue(wait_until(lambda: not self.desktop.viewable(menu), timeout=10), run.output())
        time.sleep(0.3)
        self.assertTrue(run.running())
        self.assertEqual(self.opened_urls(), [])
        self.assertEqual(run.stop(), 0)

    def test_losing_the_display_ends_the_server_with_its_settings_written(self):
        desktop = Desktop()  # a display of its own, closed under the running server
        try:
            run = self.start(desktop.name, config=BOM + b"[General]\r\nJunk=1\r\n[HTTPListener]\r\nRedirectIfIGD=0\r\n")
            self.assertIsNotNone(wait_until(desktop.docked_icon, timeout=15), run.output())
        finally:
            desktop.close()
        self.assertEqual(run.wait(timeout=20), 0, run.output())
        self.assertIn("the display connection was lost: the server stops with the desktop session\n", run.output())
        written = run.read_config()
        self.assertTrue(written.startswith(BOM + b"[General]\r\n"), written)
        self.assertNotIn(b"Junk", written)  # the server wrote the file back

    def test_without_a_display_there_is_no_icon_and_no_error(self):
        # No DISPLAY at all, and a DISPLAY naming no X server.
        for display in (None, ":4711"):
            run = self.start(display, trace=False)
            self.assertEqual(run.stop(), 0, display)
            self.assertEqual(without_fingerprint(run.output()), listening_lines(), display)
            self.assertTrue(run.read_config().startswith(BOM + b"[General]\r\n"))
        self.assertIsNone(self.desktop.docked_icon())

    def test_only_a_run_with_a_display_maps_the_module_and_gtk(self):
        # (display, whether the module and GTK are mapped once the server listens)
        for display, mapped in ((None, False), (self.desktop.name, True)):
            run = self.start(display, trace=False)
            if mapped:
                self.assertIsNotNone(wait_until(self.desktop.docked_icon, timeout=15), run.output())
            libraries = mapped_files(run.pid)
            for name in ("/marlox-tray.so", "/libgtk-3.so", "/libgdk-3.so", "/libglib-2.0.so", "/libX11.so"):
                self.assertEqual(any(name in path for path in libraries), mapped,
                                 (display, name, sorted(path for path in libraries if name in path)))
            self.assertEqual(run.stop(), 0, display)
            self.assertEqual(without_fingerprint(run.output()), listening_lines(), display)

    def test_a_module_that_cannot_be_loaded_is_reported_and_there_is_no_icon(self):
        # A copy of the executable in a folder of its own, beside which the module is missing,
        # is not a shared object, or is a shared object without the tray's entry point (a module
        # of another build looks like that).
        folder = os.path.realpath(tempfile.mkdtemp(prefix="marlox-exe-"))
        self.addCleanup(shutil.rmtree, folder, True)
        server = os.path.join(folder, "marlox-server")
        shutil.copy2(SERVER, server)
        module = os.path.join(folder, "marlox-tray.so")
        x11 = shared_object_of(os.path.join(os.path.dirname(os.path.realpath(SERVER)), "marlox-tray.so"), "libX11.so")
        cases = ((None, "cannot open shared object file: No such file or directory"),
                 (b"not a shared object\n" * 16, "invalid ELF header"),
                 (x11, "undefined symbol: marlox_tray_create_v1"))
        for content, reason in cases:
            if isinstance(content, bytes):
                with open(module, "wb") as out:
                    out.write(content)
            elif content is not None:
                shutil.copyfile(content, module)
            run = self.start(self.desktop.name, trace=False, server=server)
            self.assertEqual(run.stop(), 0, reason)
            report = "The tray icon could not be loaded (%s: %s): the server runs without it.\n" % (module, reason)
            self.assertEqual(without_fingerprint(run.output()), report + listening_lines(), reason)
            self.assertTrue(run.read_config().startswith(BOM + b"[General]\r\n"), reason)
            self.assertIsNone(self.desktop.docked_icon(), reason)


def mapped_files(pid):
    """The files mapped into a process (the paths of /proc/PID/maps)."""
    with open("/proc/%d/maps" % pid) as maps:
        return {line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6}


def shared_object_of(program, name):
    """The path of the shared object whose name starts with name among those program needs."""
    listing = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        parts = line.split()
        if parts and parts[0].startswith(name) and "=>" in parts:
            return parts[parts.index("=>") + 1]
    raise AssertionError("%s does not need %s:\n%s" % (program, name, listing))


if __name__ == "__main__":
    main(sys.modules[__name__])

"""Whole-program tests of the process: command line, languages, signals, config.ini write-back,
modules and the systemd unit. Usage: test_shell.py PATH-OF-marlox-server [unittest options].
Environment: MARLOX_SOURCE_DIR (the checkout, for language/), MARLOX_TEST_MODULE and
MARLOX_TEST_MODULE_FAIL (the test modules of tests/shell)."""

import os
import re
import signal
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import BOM, MarloxServer, config_text  # noqa: E402

SERVER = None
FINGERPRINT_LINE = re.compile(r"HTTPS certificate SHA-256 fingerprint: [0-9A-F]{2}(:[0-9A-F]{2}){31}\n")
SOURCE_DIR = os.environ.get("MARLOX_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
LANGUAGES = os.path.join(SOURCE_DIR, "language")


class ShellTest(unittest.TestCase):
    def server(self, *args, **kwargs):
        run = MarloxServer(SERVER, args=args, **kwargs)
        self.addCleanup(run.cleanup)
        return run

    def run_once(self, *args, **kwargs):
        run = self.server(*args, **kwargs)
        code = run.run()
        return run, code

    @staticmethod
    def reports(run):
        """The server's output without the lines that miniupnpc itself prints when the listener's
        default RedirectIfIGD=1 makes it search for a gateway in the namespace, which has no
        route for multicast ("sendto: Network is unreachable"), and without the start's line that
        gives the HTTPS certificate's fingerprint (exactly 32 hex pairs)."""
        return "".join(line for line in run.output().splitlines(True)
                       if not line.startswith("sendto: ") and not FINGERPRINT_LINE.fullmatch(line))

    def start_ready(self, *args, **kwargs):
        run = self.server(*args, **kwargs).start()
        self.assertTrue(run.wait_ready(), run.output())
        return run

    # -- command line --------------------------------------------------------------------
    def test_unknown_parameter_exits_9(self):
        run, code = self.run_once("--frobnicate")
        self.assertEqual(code, 9)
        self.assertEqual(run.output(), "Unknown command line parameter: --frobnicate\n")
        self.assertFalse(os.path.exists(run.path("config.ini")))

    def test_missing_option_value_exits_10_silently(self):
        for args in (["--language"], ["-l"], ["--frobnicate", "-p"], ["-l", "French", "--plugin"]):
            run, code = self.run_once(*args, language_dir=LANGUAGES)
            self.assertEqual(code, 10, args)
            self.assertEqual(run.output(), "", args)

    def test_missing_language_file_is_reported_with_its_path(self):
        run, code = self.run_once("-l", "Nowhere", "--frobnicate", language_dir=LANGUAGES)
        self.assertEqual(code, 9)
        line = "Cannot load language file: language/Nowhere.txt\n"
        # Both catalogues try the file; the reports stay English.
        self.assertEqual(run.output(), line + line + "Unknown command line parameter: --frobnicate\n")

    def test_french_reports_the_unknown_parameter_in_french(self):
        run, code = self.run_once("-l", "French", "--frobnicate", language_dir=LANGUAGES)
        self.assertEqual(code, 9)
        lines = run.output().splitlines()
        self.assertEqual(lines[-1], "Paramètre de ligne de commande inconnu : --frobnicate")
        # The rest are the catalogues reporting each other's identifiers, in French.
        self.assertTrue(all(line.startswith("L'identifiant de message ") for line in lines[:-1]), lines)
        self.assertEqual(len(lines) - 1, 25 + 11)

    def test_french_default_language_from_the_locale(self):
        run, code = self.run_once("--frobnicate", language_dir=LANGUAGES, env={"LANG": "fr_FR.UTF-8"})
        self.assertEqual(code, 9)
        self.assertEqual(run.output().splitlines()[-1], "Paramètre de ligne de commande inconnu : --frobnicate")
        # A --language without a file brings the English texts back.
        run, code = self.run_once("-l", "Nowhere", "--frobnicate", language_dir=LANGUAGES,
                                  env={"LANG": "fr_FR.UTF-8"})
        self.assertEqual(code, 9)
        self.assertTrue(run.output().endswith("Unknown command line parameter: --frobnicate\n"), run.output())

    # -- run, signals and write-back -------------------------------------------------------
    def test_fresh_folder_creates_config_ini_at_sigterm(self):
        run = self.start_ready()
        self.assertTrue(run.wait_for_output("No config file found.\n"), run.output())
        self.assertEqual(run.stop(signal.SIGTERM), 0)
        self.assertEqual(self.reports(run), "No config file found.\n")
        data = run.read_config()
        # The byte-order mark and [General] come first. The HTTP listener adds its
        # [HTTPListener] header after it once it is built, so only the prefix is fixed here.
        self.assertTrue(data.startswith(BOM + b"[General]\r\n"), data)
        body = data[len(BOM):]
        self.assertTrue(body.endswith(b"\r\n"), data)
        for line in body.split(b"\r\n")[:-1]:
            self.assertNotIn(b"\r", line)
            self.assertNotIn(b"\n", line)
            self.assertTrue(line.startswith(b"["), data)  # no user, defaults only: headers alone
        self.assertEqual(stat.S_IMODE(os.stat(run.path("config.ini")).st_mode), 0o600)
        # Beside config.ini: the HTTPS certificate made at the first start and its private key.
        self.assertEqual(sorted(os.listdir(run.workdir)), ["config.ini", "marlox-cert.pem", "marlox-key.pem", "units"])
        self.assertEqual(stat.S_IMODE(os.stat(run.path("marlox-key.pem")).st_mode), 0o600)

    def test_sigint_does_not_stop_the_server(self):
        run = self.start_ready()
        run.send(signal.SIGINT)
        run.send(signal.SIGQUIT)
        time.sleep(0.5)
        self.assertTrue(run.running())
        self.assertEqual(run.stop(signal.SIGTERM), 0)

    def test_sighup_stops_the_server_with_write_back(self):
        run = self.start_ready()
        self.assertEqual(run.stop(signal.SIGHUP), 0)
        self.assertTrue(run.read_config().startswith(BOM + b"[General]\r\n"))

    def test_readable_config_is_rewritten(self):
        run = self.start_ready(config=b"[General]\nJunk=1\n")
        self.assertEqual(run.stop(), 0)
        self.assertEqual(self.reports(run), "")  # it loaded
        self.assertTrue(run.read_config().startswith(BOM + b"[General]\r\n"))
        self.assertNotIn(b"Junk", run.read_config())

    def test_config_that_failed_to_load_survives_shutdown(self):
        too_long = config_text([("HTTPListener", [("RedirectIfIGD", 0)])]) + b"K=" + b"7" * 8190 + b"\r\n"
        run = self.start_ready(config=too_long)
        self.assertTrue(run.wait_for_output("No config file found.\n"), run.output())
        self.assertEqual(run.stop(), 0)
        self.assertEqual(run.read_config(), too_long)

        run = self.server()
        os.mkdir(run.path("config.ini"))
        run.start()
        self.assertTrue(run.wait_ready())
        self.assertEqual(run.stop(), 0)
        self.assertEqual(self.reports(run), "No config file found.\n")
        self.assertTrue(os.path.isdir(run.path("config.ini")))

    # -- modules ---------------------------------------------------------------------------
    def test_missing_module_exits_1(self):
        run, code = self.run_once("-p", "/nonexistent/module.so", "--frobnicate")
        self.assertEqual(code, 1)
        self.assertEqual(run.output(), "")
        self.assertFalse(os.path.exists(run.path("config.ini")))

    def test_failing_module_exits_1_with_message_13(self):
        module = os.environ["MARLOX_TEST_MODULE_FAIL"]
        run, code = self.run_once("-p", module, "-p", "/nonexistent/never-tried.so")
        self.assertEqual(code, 1)
        self.assertEqual(run.output(), "Failed to load module: %s\n" % module)

    def test_module_handler_accepts_its_argument(self):
        module = os.environ["MARLOX_TEST_MODULE"]
        run, code = self.run_once("--foo")
        self.assertEqual(code, 9)
        self.assertEqual(run.output(), "Unknown command line parameter: --foo\n")
        run = self.start_ready("-p", module, "--foo")
        self.assertEqual(run.stop(), 0)
        self.assertEqual(self.reports(run), "No config file found.\n")

    # -- systemd unit ----------------------------------------------------------------------
    def test_service_without_unit_exits_14(self):
        run, code = self.run_once("-s")
        self.assertEqual(code, 14)
        self.assertEqual(run.output(),
                         "Marlox Server must be installed as a service before it can be launched as a service\n")
        self.assertFalse(os.path.exists(run.path("config.ini")))

    def test_install_writes_the_unit_and_exits_0(self):
        run, code = self.run_once("-i", "-s")
        self.assertEqual(code, 0)
        with open(run.path("units", "marlox-server.service")) as unit:
            lines = unit.read().splitlines()
        self.assertIn("ExecStart=%s -s" % os.path.realpath(SERVER), lines)
        self.assertIn("Description=Marlox Server 0.4", lines)
        self.assertIn("Type=notify", lines)
        self.assertIn("WantedBy=multi-user.target", lines)
        self.assertFalse(os.path.exists(run.path("config.ini")))
        # Installed, but started by hand rather than by systemd: message 15, exit code 1.
        env = {"MARLOX_UNIT_DIR": run.path("units")}
        again, code = self.run_once("-s", env=env)
        self.assertEqual(code, 1)
        self.assertEqual(again.output(), "Marlox Server could not be launched as a service.\n")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_shell.py PATH-OF-marlox-server [unittest options]")
    SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)

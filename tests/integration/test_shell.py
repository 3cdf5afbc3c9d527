"""Whole-program tests of the process: command line, languages, signals, config.ini write-back,
modules and the systemd unit. Usage: test_shell.py PATH-OF-marlox-server [unittest options].
Environment: MARLOX_SOURCE_DIR (the checkout, for language/), MARLOX_TEST_MODULE and
MARLOX_TEST_MODULE_FAIL (the test modules of tests/shell)."""

import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import (BOM, MarloxServer, config_text, listener_config, listening_lines, main,  # noqa: E402
                            without_fingerprint)

SERVER = None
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
        """The server's whole output but the start's line that gives the HTTPS certificate's
        fingerprint (exactly 32 hex pairs). Without a config.ini the listener's default
        RedirectIfIGD=1 makes it search for a gateway in the namespace, which has no route for
        multicast: the gateway library's own socket errors ("sendto: Network is unreachable")
        must not show."""
        return without_fingerprint(run.output())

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

    def test_missing_language_file_is_reported_once_with_its_path(self):
        run, code = self.run_once("-l", "Nowhere", "--frobnicate", language_dir=LANGUAGES)
        self.assertEqual(code, 9)
        # Both catalogues read the one file; the reports stay English.
        self.assertEqual(run.output(), "Cannot load language file: language/Nowhere.txt\n"
                                       "Unknown command line parameter: --frobnicate\n")

    def test_french_reports_the_unknown_parameter_in_french_and_nothing_else(self):
        run, code = self.run_once("-l", "French", "--frobnicate", language_dir=LANGUAGES)
        self.assertEqual(code, 9)
        # The French file is complete: neither catalogue reports the other's identifiers.
        self.assertEqual(run.output(), "Paramètre de ligne de commande inconnu : --frobnicate\n")

    def test_a_genuinely_unknown_identifier_is_reported_once(self):
        folder = tempfile.mkdtemp(prefix="marlox-lang-")
        self.addCleanup(shutil.rmtree, folder)
        shutil.copy(os.path.join(LANGUAGES, "French.txt"), folder)
        with open(os.path.join(folder, "French.txt"), "a", encoding="utf-8") as out:
            out.write('\nERR_NO_SUCH_THING = "rien"\n')
        run, code = self.run_once("-l", "French", "--frobnicate", language_dir=folder)
        self.assertEqual(code, 9)
        self.assertEqual(run.output(), "L'identifiant de message ERR_NO_SUCH_THING n'existe pas\n"
                                       "Paramètre de ligne de commande inconnu : --frobnicate\n")

    def test_french_run_prints_no_error_line(self):
        run = self.start_ready("-l", "French", config=listener_config(), language_dir=LANGUAGES)
        self.assertTrue(run.wait_for_output(listening_lines()), run.output())
        self.assertEqual(run.stop(), 0)
        self.assertEqual(without_fingerprint(run.output()), listening_lines())

    def test_help_and_version(self):
        cases = [
            (["--help"], 0, "help"),
            (["-h"], 0, "help"),
            (["-l", "French", "-h"], 0, "help"),
            (["--version"], 0, "Marlox Server 0.4\n"),
            (["--version", "--frobnicate"], 0, "Marlox Server 0.4\n"),
            (["-h", "-l"], 10, ""),
            (["-V"], 9, "Unknown command line parameter: -V\n"),
            (["-help"], 9, "Unknown command line parameter: -help\n"),
        ]
        for args, expected_code, expected in cases:
            run, code = self.run_once(*args, language_dir=LANGUAGES)
            self.assertEqual(code, expected_code, args)
            output = run.output()
            if expected == "help":
                self.assertTrue(output.startswith("Usage: marlox-server [OPTION]...\n"), output)
                for option in ("-l, --language NAME", "-a, --admin_console", "-p, --plugin FILE",
                               "-i, --install", "-u, --user NAME", "-w, --writable PATH", "-s, --service",
                               "-h, --help", "--version"):
                    self.assertIn(option, output)
            else:
                self.assertEqual(output, expected, args)
            # Nothing was started: no config.ini.
            self.assertFalse(os.path.exists(run.path("config.ini")), args)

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
        self.assertTrue(run.wait_for_output(listening_lines()), run.output())
        self.assertEqual(run.stop(signal.SIGTERM), 0)
        self.assertEqual(self.reports(run), "No config file found.\n" + listening_lines())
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
        # Beside config.ini: the HTTPS certificate made at the first start and its private key, and
        # the thumbnails' cache folder (data and units are the harness's folders).
        self.assertEqual(sorted(os.listdir(run.workdir)),
                         ["config.ini", "data", "marlox-cert.pem", "marlox-key.pem", "thumbnails", "units"])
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
        self.assertEqual(self.reports(run), listening_lines())  # it loaded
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
        self.assertEqual(self.reports(run), "No config file found.\n" + listening_lines())
        self.assertTrue(os.path.isdir(run.path("config.ini")))

    # -- console: the addresses to open ------------------------------------------------------
    def test_addresses_to_open_name_every_local_network_address(self):
        # A veth pair of the test's own namespace gives the machine two local network addresses.
        setup = ("ip link add lan0 type veth peer name lan1 && ip addr add 10.200.0.1/24 dev lan0 && "
                 "ip addr add 10.201.0.9/16 dev lan0 && ip link set lan1 up && ip link set lan0 up")
        run = self.start_ready(config=listener_config(), netns_setup=setup)
        expected = listening_lines(lan=["10.200.0.1", "10.201.0.9"])
        self.assertTrue(run.wait_for_output(expected), run.output())
        self.assertEqual(run.stop(), 0)
        self.assertEqual(without_fingerprint(run.output()), expected)

    def test_the_gateway_librarys_own_errors_do_not_reach_the_console(self):
        # No config.ini: RedirectIfIGD is on and the server searches for a gateway in a namespace
        # where multicast has no route, so the library's sends fail.
        run = self.start_ready(env={"MARLOX_TRACE": "1"})
        self.assertTrue(run.wait_for_output(listening_lines()), run.output())
        self.assertEqual(run.stop(), 0)
        output = run.output()
        self.assertIn("No IGD UPnP Device found on the network !\n", output)  # the search ran
        self.assertIn("Port redirection failed for TCP port  3334", output)  # the server's own trace
        self.assertNotIn("sendto", output)
        self.assertNotIn("Network is unreachable", output)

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
        self.assertTrue(run.wait_for_output(listening_lines()), run.output())
        self.assertEqual(run.stop(), 0)
        self.assertEqual(self.reports(run), "No config file found.\n" + listening_lines())

    # -- systemd unit ----------------------------------------------------------------------
    def test_service_without_unit_exits_14(self):
        run, code = self.run_once("-s")
        self.assertEqual(code, 14)
        self.assertEqual(run.output(),
                         "Marlox Server must be installed as a service before it can be launched as a service\n")
        self.assertFalse(os.path.exists(run.path("config.ini")))

    def test_install_writes_the_unit_and_exits_0(self):
        run, code = self.run_once("-i", "-u", "daemon", "-s")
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
    main(sys.modules[__name__])

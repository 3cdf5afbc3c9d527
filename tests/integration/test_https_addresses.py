"""Whole-program test of the generated certificate's names: it covers every address the server
gives out (each local address of the machine, here two on a veth pair of the test's namespace),
localhost and the host name, so that a visitor who trusts it meets no name mismatch at any of
them; an address added while the server runs gets a new certificate at the next check; a
certificate that already names everything is kept at the next start.

Usage: test_https_addresses.py PATH-OF-marlox-server"""

import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import MarloxServer, ServerTestCase, listener_config, main  # noqa: E402

SERVER = None
LAN = ("ip link add lan0 type veth peer name lan1 && ip addr add 10.200.0.1/24 dev lan0 && "
       "ip addr add 10.201.0.9/16 dev lan0 && ip link set lan1 up && ip link set lan0 up")
# The listener looks at its certificate once a minute.
CHECK_SECONDS = 60


def names(path):
    """The certificate's subject alternative names, as openssl prints them, and its fingerprint."""
    text = subprocess.run(["openssl", "x509", "-in", path, "-noout", "-ext", "subjectAltName", "-fingerprint",
                           "-sha256"], capture_output=True, check=True, text=True).stdout
    found = re.findall(r"(DNS:[^,\s]+|IP Address:[0-9.]+)", text)
    fingerprint = [line for line in text.splitlines() if "Fingerprint=" in line]
    return [n.replace("IP Address:", "IP:") for n in found], fingerprint


class CertificateNamesTest(ServerTestCase):
    def start(self, server):
        server.start()
        self.assertTrue(server.wait_for_output("SHA-256 fingerprint: "), server.output())
        return server

    def verified(self, server, address):
        """A TLS connection to address that trusts only the generated certificate and checks the
        name: True when the handshake succeeds."""
        context = ssl.create_default_context(cafile=server.path("marlox-cert.pem"))
        sock = server.socket_in_netns()
        sock.settimeout(10)
        try:
            sock.connect((address, 3334))
            with context.wrap_socket(sock, server_hostname=address):
                return True
        except ssl.SSLCertVerificationError:
            return False
        finally:
            sock.close()

    def test_every_local_address_is_named_and_a_new_one_makes_a_new_certificate(self):
        server = MarloxServer(SERVER, config=listener_config(), netns_setup=LAN)
        self.addCleanup(server.cleanup)
        self.start(server)
        first, fingerprint = names(server.path("marlox-cert.pem"))
        self.assertEqual(first, ["DNS:" + socket.gethostname(), "DNS:localhost", "IP:127.0.0.1", "IP:10.200.0.1",
                                 "IP:10.201.0.9"])
        for address in ("127.0.0.1", "10.200.0.1", "10.201.0.9"):
            self.assertTrue(self.verified(server, address), address)

        # A third address while the server runs: not named yet, then named by the next check.
        added = server.run_in_netns(["ip", "addr", "add", "10.202.0.5/24", "dev", "lan0"])
        self.assertEqual(added.returncode, 0, added.stderr)
        self.assertFalse(self.verified(server, "10.202.0.5"))
        self.assertTrue(server.wait_for_output("HTTPS certificate renewed, SHA-256 fingerprint: ",
                                               timeout=CHECK_SECONDS + 15), server.output())
        after, renewed = names(server.path("marlox-cert.pem"))
        self.assertEqual(after, first + ["IP:10.202.0.5"])
        self.assertNotEqual(renewed, fingerprint)
        self.assertTrue(self.verified(server, "10.202.0.5"))
        self.assertEqual(server.stop(), 0, server.output())

        # The next start with the same addresses keeps the certificate; one without the third
        # address keeps it too (it names more, never less).
        for setup in (LAN + " && ip addr add 10.202.0.5/24 dev lan0", LAN):
            again = MarloxServer(SERVER, config=listener_config(), netns_setup=setup)
            self.addCleanup(again.cleanup)
            for pem in ("marlox-cert.pem", "marlox-key.pem"):
                shutil.copy(server.path(pem), again.path(pem))
            self.start(again)
            self.assertNotIn("renewed", again.output())
            self.assertEqual(names(again.path("marlox-cert.pem")), (after, renewed))
            self.assertEqual(again.stop(), 0, again.output())

    def test_a_certificate_made_on_another_network_is_made_again_at_start(self):
        old = MarloxServer(SERVER, config=listener_config())
        self.addCleanup(old.cleanup)
        self.start(old)
        self.assertEqual(old.stop(), 0, old.output())
        server = MarloxServer(SERVER, config=listener_config(), netns_setup=LAN)
        self.addCleanup(server.cleanup)
        for pem in ("marlox-cert.pem", "marlox-key.pem"):
            shutil.copy(old.path(pem), server.path(pem))
        self.start(server)
        self.assertIn("HTTPS certificate renewed (", server.output())
        self.assertIn("IP:10.201.0.9", names(server.path("marlox-cert.pem"))[0])
        self.assertTrue(self.verified(server, "10.201.0.9"))
        self.assertEqual(server.stop(), 0, server.output())


if __name__ == "__main__":
    main(sys.modules[__name__])

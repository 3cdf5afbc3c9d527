"""Whole-program test of the QR codes the pages show (?action=qr&text=...): the SVG the server
draws decodes, with a real reader (zbarimg), to the text asked for; a missing or too long text
is refused. The real server runs under unshare -n (RedirectIfIGD=0).
Usage: test_qr_code.py PATH-OF-marlox-server [unittest options]."""

import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import HttpClient, ServerTestCase, listener_config, main  # noqa: E402
from qr_image import decode_svg  # noqa: E402

SERVER = None


class QrCodeTest(ServerTestCase):
    def test_codes_decode_to_their_text(self):
        run = self.start_server(SERVER, listener_config())
        client = HttpClient(run)
        self.addCleanup(client.close)
        texts = [
            "https://192.168.1.20:3334/s/q3Jd9-kLmN0pQrStUvWxYz",
            # Characters the query's decoding would split on, and UTF-8.
            "https://h:3334/?a=1&b=2#x",
            "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89",
            "photos d'\u00e9t\u00e9 \u2014 2026",
            "x" * 1000,
        ]
        for text in texts:
            response = client.get("/?action=qr&text=" + urllib.parse.quote(text, safe=""))
            self.assertEqual(response.status, 200, text)
            self.assertEqual(response.headers["content-type"], "image/svg+xml")
            self.assertEqual(decode_svg(response.body.decode("ascii")), text)

    def test_missing_or_too_long_text_is_refused(self):
        run = self.start_server(SERVER, listener_config())
        client = HttpClient(run)
        self.addCleanup(client.close)
        for query in ("action=qr", "action=qr&text=", "action=qr&text=" + "y" * 2049):
            response = client.get("/?" + query)
            self.assertEqual(response.status, 400, query)
        self.assertEqual(client.get("/?action=qr&text=" + "y" * 2048).status, 200)


if __name__ == "__main__":
    main(sys.modules[__name__])

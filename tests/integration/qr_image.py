"""QR codes of the server's SVG (web/pages/QrCode.h) read back by a real reader: the SVG's path
of row runs is drawn into a PNG (standard library only) that zbarimg (zbar-tools) decodes.
Shared by the whole-program tests of the QR route and of share links."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import zlib

SCALE = 6


def svg_to_png(svg):
    """A grey-scale PNG of the SVG's dark modules, SCALE pixels a module."""
    side = int(re.search(r'viewBox="0 0 (\d+) (\d+)"', svg).group(1))
    dark = set()
    for x, y, run, back in re.findall(r"M(\d+),(\d+)h(\d+)v1h-(\d+)z", svg):
        assert run == back, svg
        for i in range(int(run)):
            dark.add((int(x) + i, int(y)))
    rows = b""
    for py in range(side * SCALE):
        row = bytes(0 if (px // SCALE, py // SCALE) in dark else 255 for px in range(side * SCALE))
        rows += b"\x00" + row

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    size = side * SCALE
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def decode_png(png):
    """What zbarimg reads in the PNG (its raw text), or None when it finds no code."""
    if shutil.which("zbarimg") is None:
        raise AssertionError("zbarimg (zbar-tools) is missing: bash scripts/deps.sh --test")
    with tempfile.NamedTemporaryFile(suffix=".png", delete=False) as image:
        image.write(png)
    try:
        done = subprocess.run(["zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", image.name],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    finally:
        os.unlink(image.name)
    if done.returncode != 0:
        return None
    return done.stdout.decode("utf-8").rstrip("\n")


def decode_svg(svg):
    return decode_png(svg_to_png(svg))

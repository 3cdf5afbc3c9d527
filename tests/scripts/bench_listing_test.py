#!/usr/bin/env python3
"""The pieces of bench/run.py that read answers: the names in a GetFolder answer and in nginx's
JSON autoindex (the listing workload checks both before measuring), and the run-to-run spread."""

import importlib.util
import pathlib
import sys
import unittest

# Nothing is written into the repository, not even byte code.
sys.dont_write_bytecode = True

ROOT = pathlib.Path(__file__).resolve().parents[2]
SPEC = importlib.util.spec_from_file_location("bench_run", ROOT / "bench" / "run.py")
RUN = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(RUN)


def soap_answer(found, entries):
    return ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope><SOAP-ENV:Body><ns:GetFolderResponse>'
            '<result><found>%d</found><username></username>%s<canRead>1</canRead></result>'
            '</ns:GetFolderResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>' % (found, "".join(entries)))


def soap_entry(name, attributes=""):
    return ('<entries%s><name%s>%s</name><filetype>0</filetype><size>12</size><mtime>1700000000</mtime></entries>'
            % (attributes, attributes, name))


# (case, answer, names expected or None)
SOAP_CASES = [
    ("two files", soap_answer(1, [soap_entry("a.txt"), soap_entry("b.txt")]), ["a.txt", "b.txt"]),
    ("escaped names", soap_answer(1, [soap_entry("x &amp; y"), soap_entry("&lt;z&gt;"), soap_entry("caf&#233;")]),
     ["x & y", "<z>", "caf\u00e9"]),
    ("typed elements", soap_answer(1, [soap_entry("t.bin", ' xsi:type="ns:folderentry"')]), ["t.bin"]),
    ("empty folder", soap_answer(1, []), []),
    ("folder not found", soap_answer(0, []), None),
    ("entry without a name", soap_answer(1, ["<entries><size>1</size></entries>"]), None),
    ("a fault", "<SOAP-ENV:Fault><faultstring>no</faultstring></SOAP-ENV:Fault>", None),
]

# nginx's autoindex_format json: one object per entry, directories without a size.
AUTOINDEX = ('[\n{ "name":"d", "type":"directory", "mtime":"Tue, 15 Dec 2026 10:00:00 GMT" },\n'
             '{ "name":"a\\"b.txt", "type":"file", "mtime":"Tue, 15 Dec 2026 10:00:00 GMT", "size":3 },\n'
             '{ "name":"caf\\u00e9", "type":"file", "mtime":"Tue, 15 Dec 2026 10:00:00 GMT", "size":0 }\n]\n')
AUTOINDEX_CASES = [
    ("files and a folder", AUTOINDEX, ["d", 'a"b.txt', "caf\u00e9"]),
    ("empty folder", "[\n]\n", []),
    ("an HTML index", "<html><body><a href=\"a\">a</a></body></html>", None),
    ("an object", '{"name": "a"}', None),
    ("an entry without a name", '[{ "type":"file", "size":1 }]', None),
    ("a cut answer", AUTOINDEX[:60], None),
]


class ListingAnswers(unittest.TestCase):
    def test_soap_answers(self):
        for case, text, expected in SOAP_CASES:
            with self.subTest(case):
                self.assertEqual(RUN.soap_listing_names(text), expected)

    def test_autoindex_answers(self):
        for case, text, expected in AUTOINDEX_CASES:
            with self.subTest(case):
                self.assertEqual(RUN.autoindex_names(text), expected)

    def test_request_carries_the_escaped_path(self):
        body = RUN.listing_body("/Bench/a&b")
        self.assertIn('<ns:GetFolder><path xsi:type="xsd:string">/Bench/a&amp;b</path></ns:GetFolder>', body)

    def test_listing_folder_names(self):
        names = RUN.listing_names()
        self.assertEqual(len(set(names)), RUN.LISTING_COUNT)
        self.assertEqual(names, sorted(names))


class Spread(unittest.TestCase):
    def test_spread(self):
        for values, expected in (([100.0, 90.0, 110.0], 0.2), ([50.0, 50.0], 0.0), ([2030.0, 634.0, 2326.0], 0.8335),
                                 ([7.0], None), ([], None)):
            with self.subTest(values=values):
                got = RUN.spread(values)
                if expected is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, expected, places=4)


if __name__ == "__main__":
    unittest.main()

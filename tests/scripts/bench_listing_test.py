#!/usr/bin/env python3
"""The pieces of bench/run.py that read answers: the names in a GetFolder answer and in nginx's
JSON autoindex (the listing workload checks both before measuring), and the single stream's
pairs of downloads."""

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


class SingleStream(unittest.TestCase):
    """The single 1 GiB stream is judged on the ratios of the pairs of downloads made one after
    the other: their median and their 10th percentile."""

    def results(self, marlox, peer):
        results = RUN.Results()
        for rep, (a, b) in enumerate(zip(marlox, peer)):
            results.add(RUN.SINGLE_STREAM, "marlox", {"MB/s": a}, rep)
            results.add(RUN.SINGLE_STREAM, "nginx", {"MB/s": b}, rep)
        return results

    def test_ratios(self):
        # Twenty pairs: seventeen of ratio 1.1 and three of 0.5. Pairing matters: the medians of the
        # two sides alone give 1.1 too, but the slow pairs pull the 10th percentile down.
        marlox = [110.0] * 17 + [50.0] * 3
        peer = [100.0] * 20
        median, tenth = RUN.single_stream_ratios(self.results(marlox, peer), "nginx")
        self.assertAlmostEqual(median, 1.1)
        self.assertLess(tenth, 0.95)
        # The same downloads paired with a peer that was slow at the same moment: every ratio 1.1.
        median, tenth = RUN.single_stream_ratios(self.results(marlox, [100.0] * 17 + [45.45454545] * 3), "nginx")
        self.assertAlmostEqual(median, 1.1)
        self.assertAlmostEqual(tenth, 1.1, places=4)

    def test_too_few_pairs(self):
        self.assertEqual(RUN.single_stream_ratios(self.results([100.0], [90.0]), "nginx"), (None, None))
        self.assertEqual(RUN.single_stream_ratios(RUN.Results(), "caddy"), (None, None))


if __name__ == "__main__":
    unittest.main()

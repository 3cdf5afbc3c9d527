/*
 * Checks how a request head is parsed into an http_request, and how headers, credentials and query
 * parameters are then read from that record. A table of hand-written heads gives the expected
 * fields, and each result is also compared with reference::ReferenceParse, which judges the
 * table's prefixes and 20,000 generated heads as well. Rejected heads count as much as accepted
 * ones: whatever was filled before the failing byte must match too. The later tests cover emptying
 * and reusing a record, header lookup, and the decoders that work on credentials, paths and
 * queries. Credentials are read after a successful parse, and a query is URL-decoded before it is
 * split into parameters.
 */
#include "http/http_request.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/http/reference_grammar.h"

namespace marlox {
namespace {

// One row of the table: a head and the record it must leave. The fields after ok hold for rejected
// heads too, where they show how far parsing got. "GET /a b HTTP/1.1" expects uri and path "/a"
// but an empty version, because the target ended at the space and no protocol name followed it.
struct HeadCase {
    const char* label;
    std::string head;
    bool ok;
    const char* method;
    const char* uri;
    const char* version;
    const char* path;
    const char* query;
    // Name and value pairs in the order they arrived. Repeated names stay separate entries with
    // their own spelling, so "A: 1" and "a: 2" give two.
    std::vector<std::pair<std::string, std::string>> headers;
};

// Compares every field the parser fills with the Spirit statement of the same grammar.
void ExpectSameAsReference(const std::string& head, const http_request& r, bool ok) {
    // The reference gets exactly the bytes the parser got, as a begin and end pointer, so zero
    // bytes or a missing terminator cannot make the two read different input.
    reference::ReferenceResult ref = reference::ReferenceParse(head.data(), head.data() + head.size());
    // An ASSERT in a helper returns from the helper only, not from the test that called it.
    // Callers that loop over many heads must test HasFatalFailure() themselves to stop.
    // PrintToString escapes control and non-ASCII bytes, which keeps a failing head readable in
    // the log.
    ASSERT_EQ(ok, ref.ok) << ::testing::PrintToString(head);
    EXPECT_EQ(r.method, ref.method) << ::testing::PrintToString(head);
    EXPECT_EQ(r.uri, ref.uri) << ::testing::PrintToString(head);
    EXPECT_EQ(r.version, ref.version) << ::testing::PrintToString(head);
    EXPECT_EQ(r.path, ref.path) << ::testing::PrintToString(head);
    EXPECT_EQ(r.query, ref.query) << ::testing::PrintToString(head);
    // Fatal because the loop below indexes both lists with the same i; with different sizes it
    // could read past the end of ref.headers.
    ASSERT_EQ(r.headers.size(), ref.headers.size()) << ::testing::PrintToString(head);
    for (size_t i = 0; i < r.headers.size(); ++i) {
        EXPECT_EQ(r.headers[i].name, ref.headers[i].first);
        EXPECT_EQ(r.headers[i].value, ref.headers[i].second);
    }
}

const std::vector<HeadCase>& HeadCases() {
    using H = std::vector<std::pair<std::string, std::string>>;
    // Built on the first call and kept for the life of the program, which is what makes returning
    // a reference valid.
    static const std::vector<HeadCase> cases = {
        {"root", "GET / HTTP/1.1\r\n\r\n", true, "GET", "/", "HTTP/1.1", "/", "", {}},
        // Any token is a method; names are case-sensitive, so "get" is not "GET".
        {"lower-case method", "get / HTTP/1.1\r\n\r\n", true, "get", "/", "HTTP/1.1", "/", "", {}},
        {"longer name", "GETS / HTTP/1.1\r\n\r\n", true, "GETS", "/", "HTTP/1.1", "/", "", {}},
        {"CONNECT", "CONNECT / HTTP/1.1\r\n\r\n", true, "CONNECT", "/", "HTTP/1.1", "/", "", {}},
        {"PROPFIND", "PROPFIND /d/ HTTP/1.1\r\nDepth: 1\r\n\r\n", true, "PROPFIND", "/d/", "HTTP/1.1", "/d/", "",
         H{{"Depth", "1"}}},
        {"every token character",
         "Az09!#$%&'*+-.^_`|~ / HTTP/1.1\r\n\r\n",
         true,
         "Az09!#$%&'*+-.^_`|~",
         "/",
         "HTTP/1.1",
         "/",
         "",
         {}},
        {"separator in method", "M(X / HTTP/1.1\r\n\r\n", false, "M", "", "", "", "", {}},
        {"slash in method", "GET/ / HTTP/1.1\r\n\r\n", false, "GET", "", "", "", "", {}},
        {"non-ASCII in method", "G\xC3\x89T / HTTP/1.1\r\n\r\n", false, "G", "", "", "", "", {}},
        {"empty method", " / HTTP/1.1\r\n\r\n", false, "", "", "", "", "", {}},
        {"tab after method", "GET\t/ HTTP/1.1\r\n\r\n", false, "GET", "", "", "", "", {}},
        {"raw space in target", "GET /a b HTTP/1.1\r\n\r\n", false, "GET", "/a", "", "/a", "", {}},
        {"two spaces after method", "GET  / HTTP/1.1\r\n\r\n", false, "GET", "", "", "", "", {}},
        {"headers", "GET /x?y=1 HTTP/1.1\r\nHost: a\r\nContent-Length:    12\r\n\r\n", true, "GET", "/x?y=1",
         "HTTP/1.1", "/x", "y=1", H{{"Host", "a"}, {"Content-Length", "12"}}},
        {"no space after colon", "GET / HTTP/1.1\r\nHost:a\r\n\r\n", true, "GET", "/", "HTTP/1.1", "/", "",
         H{{"Host", "a"}}},
        {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", false, "GET", "/", "HTTP/1.1", "/", "", {}},
        {"tab in value", "GET / HTTP/1.1\r\nX-A: a\tb\r\n\r\n", true, "GET", "/", "HTTP/1.1", "/", "",
         H{{"X-A", "a\tb"}}},
        {"tab after colon stays in value", "GET / HTTP/1.1\r\nX:\ta\r\n\r\n", true, "GET", "/", "HTTP/1.1", "/", "",
         H{{"X", "\ta"}}},
        {"trailing spaces kept", "GET / HTTP/1.1\r\nX:  a  \r\n\r\n", true, "GET", "/", "HTTP/1.1", "/", "",
         H{{"X", "a  "}}},
        {"empty value", "GET / HTTP/1.1\r\nX:\r\n\r\n", true, "GET", "/", "HTTP/1.1", "/", "", H{{"X", ""}}},
        // The header rule matched up to the 0xE9 and was stored before the line failed.
        {"byte E9 in value", "GET / HTTP/1.1\r\nX: caf\xE9\r\n\r\n", false, "GET", "/", "HTTP/1.1", "/", "",
         H{{"X", "caf"}}},
        {"DEL in value", "GET / HTTP/1.1\r\nX: a\x7F\r\n\r\n", false, "GET", "/", "HTTP/1.1", "/", "", H{{"X", "a"}}},
        {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false, "GET", "/", "HTTP/1.1", "/", "", H{{"X", "a"}}},
        {"underscore in name", "GET / HTTP/1.1\r\nX_Y: 1\r\n\r\n", false, "GET", "/", "HTTP/1.1", "/", "", {}},
        {"repeated names", "GET / HTTP/1.1\r\nA: 1\r\na: 2\r\n\r\n", true, "GET", "/", "HTTP/1.1", "/", "",
         H{{"A", "1"}, {"a", "2"}}},
        {"bytes after the head", "GET / HTTP/1.1\r\n\r\nBODY", true, "GET", "/", "HTTP/1.1", "/", "", {}},
        {"no empty line", "GET / HTTP/1.1\r\n", false, "GET", "/", "HTTP/1.1", "/", "", {}},
        {"bare line feeds", "GET / HTTP/1.1\n\n", false, "GET", "/", "HTTP/1.1", "/", "", {}},
        {"HTTP/1.0", "GET /f HTTP/1.0\r\n\r\n", true, "GET", "/f", "HTTP/1.0", "/f", "", {}},
        {"absolute URI",
         "GET http://host:8080/p/q?x=1 HTTP/1.1\r\n\r\n",
         true,
         "GET",
         "http://host:8080/p/q?x=1",
         "HTTP/1.1",
         "/p/q",
         "x=1",
         {}},
        {"absolute URI with dotted host",
         "GET http://www.example.com/p HTTP/1.1\r\n\r\n",
         true,
         "GET",
         "http://www.example.com/p",
         "HTTP/1.1",
         "/p",
         "",
         {}},
        {"absolute URI with IPv4 host",
         "GET http://127.0.0.1:3334/p HTTP/1.1\r\n\r\n",
         true,
         "GET",
         "http://127.0.0.1:3334/p",
         "HTTP/1.1",
         "/p",
         "",
         {}},
        // The first alternative of domainlabel, +(letter|digit), matches "my" and is kept, so a
        // label with a hyphen ends the host early and the target with it.
        {"absolute URI with hyphenated host",
         "GET http://my-host/p HTTP/1.1\r\n\r\n",
         false,
         "GET",
         "http://my",
         "",
         "",
         "",
         {}},
        {"absolute URI with trailing dot host",
         "GET http://www.example.com./p HTTP/1.1\r\n\r\n",
         false,
         "GET",
         "http://",
         "",
         "",
         "",
         {}},
        {"opaque URI", "GET mailto:a@b HTTP/1.1\r\n\r\n", true, "GET", "mailto:a@b", "HTTP/1.1", "", "", {}},
        {"authority form, name",
         "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
         true,
         "CONNECT",
         "example.com:443",
         "HTTP/1.1",
         "",
         "",
         {}},
        {"authority form, address",
         "CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n",
         true,
         "CONNECT",
         "127.0.0.1:443",
         "HTTP/1.1",
         "",
         "",
         {}},
        {"authority form with user",
         "CONNECT 1u@127.0.0.1:1 HTTP/1.1\r\n\r\n",
         true,
         "CONNECT",
         "1u@127.0.0.1:1",
         "HTTP/1.1",
         "",
         "",
         {}},
        {"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", false, "OPTIONS", "", "", "", "", {}},
        {"escaped", "GET /a%2F%2fb HTTP/1.1\r\n\r\n", true, "GET", "/a%2F%2fb", "HTTP/1.1", "/a%2F%2fb", "", {}},
        {"bad escape", "GET /a%zz HTTP/1.1\r\n\r\n", false, "GET", "/a", "", "/a", "", {}},
        {"short escape", "GET /a%2 HTTP/1.1\r\n\r\n", false, "GET", "/a", "", "/a", "", {}},
        {"bad escape in query", "GET /a?b%g HTTP/1.1\r\n\r\n", false, "GET", "/a?b", "", "/a", "b", {}},
        {"non-ASCII in target", "GET /caf\xC3\xA9 HTTP/1.1\r\n\r\n", false, "GET", "/caf", "", "/caf", "", {}},
        {"hash in target", "GET /a#b HTTP/1.1\r\n\r\n", false, "GET", "/a", "", "/a", "", {}},
        {"query with question mark",
         "GET /p?a=1?b HTTP/1.1\r\n\r\n",
         true,
         "GET",
         "/p?a=1?b",
         "HTTP/1.1",
         "/p",
         "a=1?b",
         {}},
        {"empty query", "GET /p? HTTP/1.1\r\n\r\n", true, "GET", "/p?", "HTTP/1.1", "/p", "", {}},
        {"path parameters", "GET /a;v=1/b HTTP/1.1\r\n\r\n", true, "GET", "/a;v=1/b", "HTTP/1.1", "/a;v=1/b", "", {}},
        {"double slash path", "GET //x HTTP/1.1\r\n\r\n", true, "GET", "//x", "HTTP/1.1", "//x", "", {}},
        {"largest version numbers",
         "GET / HTTP/4294967295.4294967295\r\n\r\n",
         true,
         "GET",
         "/",
         "HTTP/4294967295.4294967295",
         "/",
         "",
         {}},
        {"major number above 32 bits", "GET / HTTP/4294967296.1\r\n\r\n", false, "GET", "/", "", "/", "", {}},
        {"minor number above 32 bits", "GET / HTTP/1.4294967296\r\n\r\n", false, "GET", "/", "", "/", "", {}},
        {"leading zeros",
         "GET / HTTP/00000000000001.01\r\n\r\n",
         true,
         "GET",
         "/",
         "HTTP/00000000000001.01",
         "/",
         "",
         {}},
        {"lower-case protocol", "GET / http/1.1\r\n\r\n", false, "GET", "/", "", "/", "", {}},
        {"largest port",
         "GET http://h:4294967295/p HTTP/1.1\r\n\r\n",
         true,
         "GET",
         "http://h:4294967295/p",
         "HTTP/1.1",
         "/p",
         "",
         {}},
        {"port above 32 bits", "GET http://h:4294967296/p HTTP/1.1\r\n\r\n", false, "GET", "http://h", "", "", "", {}},
    };
    // Callers iterate over the shared table itself, so it is const and one test cannot alter the
    // rows another one sees.
    return cases;
}

TEST(ParseRequest, TableOfHeads) {
    http_request r;
    for (const HeadCase& c : HeadCases()) {
        SCOPED_TRACE(c.label);
        // The record is shared by all rows and a rejected head leaves fields behind, so it is
        // emptied first. Otherwise the "GET" and "/a" of one row could pass for the result of the
        // next.
        r.Reset();
        bool ok = ParseRequest(r, c.head.data(), c.head.data() + c.head.size());
        // Not fatal, so a wrong verdict still shows which fields were filled, and that usually
        // tells where parsing stopped.
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.uri, c.uri);
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, c.query);
        // Being in the test body, this ASSERT ends the whole test, and the rows after the failing
        // one are not run. It protects the indexing of r.headers below, which runs up to the
        // expected count.
        ASSERT_EQ(r.headers.size(), c.headers.size());
        for (size_t i = 0; i < c.headers.size(); ++i) {
            EXPECT_EQ(r.headers[i].name, c.headers[i].first);
            EXPECT_EQ(r.headers[i].value, c.headers[i].second);
        }
        // Checks the hand-written expectation from the other side: a row that agrees with the
        // parser but not with the grammar fails here.
        ExpectSameAsReference(c.head, r, ok);
    }
}

// Every prefix of a valid head fails (the empty line is missing) and every truncation of the
// buffer is read exactly like the reference grammar reads it.
TEST(ParseRequest, EveryPrefixAgreesWithReference) {
    http_request r;
    // Only the heads are used. The row's ok and fields describe the complete head, so for a
    // shortened one the reference supplies the expected result.
    for (const HeadCase& c : HeadCases()) {
        // Runs from 0, the empty input, up to and including the full size, so a head of n bytes
        // gives n + 1 parses.
        for (size_t cut = 0; cut <= c.head.size(); ++cut) {
            // A copy rather than an earlier end pointer into c.head: the byte just past the range
            // is then the string's terminating zero. With a pointer into the full head, a parser
            // that looked one byte too far would find the real next byte and might seem to work.
            std::string prefix = c.head.substr(0, cut);
            r.Reset();
            bool ok = ParseRequest(r, prefix.data(), prefix.data() + prefix.size());
            ExpectSameAsReference(prefix, r, ok);
            // The ASSERTs in ExpectSameAsReference leave only that function. Without this check
            // one mismatch would be followed by a failure for many further prefixes.
            if (HasFatalFailure())
                return;
        }
    }
}

// Targets and header lines built from pieces that exercise every rule, against the reference.
TEST(ParseRequest, GeneratedHeadsAgreeWithReference) {
    static const char* const kPieces[] = {
        "/", "//", "?",    "%",  "%2F",   "%g1", "%4",        ":",     "@",   "a",           "Z",       "1",
        "9", "-",  ".",    "_",  "~",     "*",   ";",         "=",     "&",   "+",           "$",       ",",
        "!", "'",  "(",    ")",  "http:", "h-1", "127.0.0.1", "1.2.3", ":80", ":4294967296", "www.a.b", " ",
        "#", "[",  "\xE9", "\"", "<",     "|",   "\\",        "^",     "`",   "{",           "\t",      "\r\n",
    };
    // The empty entry becomes an empty line, which ends the head early and turns what follows into
    // bytes after the head.
    static const char* const kLines[] = {"Host: a",  "Host:a", "X : b", "X:\tq", "X: \xE9", " folded",
                                         "A-1: v  ", "",       "N:",    ":v",    "X: a\rb"};
    // "GET " is listed twice to double its weight. Three of the ten entries can never begin a
    // valid head: "PUT  " has two spaces, "M(X " has a separator in the method and " " has no
    // method at all.
    static const char* const kStarts[] = {"GET ",  "GET ",   "POST ", "OPTIONS ", "get ",
                                          "PUT  ", "MKCOL ", "X-Y ",  "M(X ",     " "};
    // " HTTP/1.1" is doubled for the same reason, to keep enough heads acceptable. "
    // HTTP/99999999999.1" has a major number above 32 bits, and the empty entry leaves the
    // protocol out.
    static const char* const kVersions[] = {" HTTP/1.1", " HTTP/1.1",           " HTTP/1.0",
                                            " HTTP/1",   " HTTP/99999999999.1", ""};
    // With a fixed seed each run builds the same heads, so a failure can be repeated. The C++
    // standard fixes the output of mt19937 but not that of its distributions, which is why a plain
    // remainder keeps the sequence equal across standard libraries.
    std::mt19937 rng(4242);
    // Gives an index from 0 to n - 1, so n must not be 0. The remainder favours low values
    // slightly, which does not matter for lists this short.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    http_request r;
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string head = kStarts[pick(std::size(kStarts))];
        // From 0 to 5 pieces; with 0 the target is empty and the version follows the start
        // directly.
        size_t pieces = pick(6);
        for (size_t k = 0; k < pieces; ++k)
            head += kPieces[pick(std::size(kPieces))];
        head += kVersions[pick(std::size(kVersions))];
        head += "\r\n";
        size_t lines = pick(3);
        for (size_t k = 0; k < lines; ++k) {
            head += kLines[pick(std::size(kLines))];
            head += "\r\n";
        }
        head += "\r\n";
        r.Reset();
        bool ok = ParseRequest(r, head.data(), head.data() + head.size());
        // Adds 1 for an accepted head and 0 for a rejected one; the totals are checked after the
        // loop.
        accepted += ok;
        ExpectSameAsReference(head, r, ok);
        if (HasFatalFailure())
            return;
    }
    // Both outcomes must be well represented for the comparison to mean something.
    EXPECT_GT(accepted, 500);
    // Fewer than 19000 accepted out of 20000 means that at least 1001 heads were rejected.
    // Changing the seed or the lists above shifts the count, so these bounds may then need another
    // look.
    EXPECT_LT(accepted, 19000);
}

// Reset empties the record for the next head; Release also frees its memory (the record of a
// connection waiting for its next request), and the record parses again afterwards.
TEST(ParseRequest, ResetAndReleaseEmptyEverything) {
    http_request r;
    // The path has 24 characters, more than the 15 that fit inside a std::string object in
    // libstdc++ and Microsoft's library, so it needs allocated memory there. A record holding only
    // short strings would leave Release nothing to free.
    const std::string head =
        "GET /a/rather/long/path/name?a=1 HTTP/1.1\r\nAuthorization: Basic YTpi\r\n"
        "Cookie: session=0123456789abcdef0123456789abcdef01234567 path=/\r\n\r\n";
    // Fills the request line, headers, credentials and parameters, so that the emptiness check
    // afterwards has something to prove for each of them. "YTpi" decodes to "a:b". The lambda
    // returns void, as ASSERT requires, and a failure in it leaves the lambda only.
    const auto parse = [&] {
        ASSERT_TRUE(ParseRequest(r, head.data(), head.data() + head.size()));
        ASSERT_TRUE(r.ParseBasicCredentials());
        r.ParseParameters();
        ASSERT_EQ(r.parameters.size(), 1u);
        ASSERT_EQ(r.path, "/a/rather/long/path/name");
    };
    // Reset goes first, so the second round parses into a record that was reset, and the parse
    // after the loop into one that was released.
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "Release" : "Reset");
        parse();
        if (release)
            r.Release();
        else
            r.Reset();
        EXPECT_TRUE(r.method.empty() && r.uri.empty() && r.version.empty() && r.user.empty() && r.password.empty() &&
                    r.path.empty() && r.query.empty() && r.parameters.empty() && r.headers.empty() && r.Head().empty());
        if (release) {
            // Capacity, not size, shows whether memory was given back: a cleared string usually
            // keeps its block. Below 16 means that at most the string's built-in buffer is left,
            // and headers must hold no storage at all.
            EXPECT_TRUE(r.path.capacity() < 16 && r.user.capacity() < 16 && r.headers.capacity() == 0);
        }
    }
    parse();
    EXPECT_EQ(r.headers.size(), 2u);
}

TEST(FindHeader, IgnoresCaseAndTakesTheFirst) {
    http_request r;
    std::string head = "GET / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 7\r\nConnection: Close\r\n\r\n";
    ASSERT_TRUE(ParseRequest(r, head.data(), head.data() + head.size()));
    const http_header_option* h = r.FindHeader("content-length");
    // Fatal because the next line dereferences h, and a name that is not found gives null.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->value, "5");
    // One character short of a name that is present: the whole name must match, not just its
    // beginning.
    EXPECT_EQ(r.FindHeader("content-lengt"), nullptr);
    EXPECT_EQ(r.FindHeader("Host"), nullptr);
    EXPECT_TRUE(r.HasHeaderValue("CONTENT-LENGTH", "7"));  // any header of that name, not only the first
    EXPECT_TRUE(r.HasHeaderValue("connection", "Close"));
    EXPECT_FALSE(r.HasHeaderValue("Connection", "close"));  // the value compares case-sensitively
    EXPECT_FALSE(r.HasHeaderValue("Connection", "Clos"));   // and whole
}

// A header value and what ParseBasicCredentials must make of it. In rows with ok false, user and
// password hold the old values, because a failed call must leave both untouched. They are
// std::string rather than const char* so that a password can contain a zero byte.
struct CredentialCase {
    const char* label;
    std::string authorization;  // empty: no header
    bool ok;
    std::string user;
    std::string password;
};

TEST(ParseBasicCredentials, Cases) {
    // The first colon separates the two parts, so "alice:se:cret" gives the password "se:cret".
    // Damaged Base64 is used as far as it decodes: "YWxpY2U6cHc*eHl6" stops at the "*", and the 11
    // characters before it give the 8 bytes "alice:pw". Success depends on finding a colon in the
    // result, so "Og==", a lone ":", succeeds with both parts empty.
    const std::vector<CredentialCase> cases = {
        {"password with a colon", "Basic YWxpY2U6c2U6Y3JldA==", true, "alice", "se:cret"},
        {"no colon", "Basic YWxpY2U=", false, "old-user", "old-password"},
        {"bad Base64 gives nothing", "Basic !!!!", false, "old-user", "old-password"},
        {"decoding stops at a byte outside the alphabet", "Basic YWxpY2U6cHc*eHl6", true, "alice", "pw"},
        {"decoding stops at the first =", "Basic YTpi=YWJj", true, "a", "b"},
        {"two leftover characters give one byte", "Basic YTpiYw", true, "a", "bc"},
        {"three leftover characters give two bytes", "Basic YTpiY2Q", true, "a", "bcd"},
        {"one leftover character gives nothing", "Basic YTpiY", true, "a", "b"},
        {"several spaces, text after the credentials", "Basic   YTpi trailing", true, "a", "b"},
        {"no white space after Basic", "BasicYTpi", true, "a", "b"},
        {"empty user and password", "Basic Og==", true, "", ""},
        {"zero byte in the password", "Basic dXNlcjpwYXNzAHdvcmQ=", true, "user", std::string("pass\0word", 9)},
        {"lower-case scheme", "basic YTpi", false, "old-user", "old-password"},
        {"other scheme", "Digest YTpi", false, "old-user", "old-password"},
        {"no credentials", "Basic", false, "old-user", "old-password"},
        {"no header", "", false, "old-user", "old-password"},
    };
    for (const CredentialCase& c : cases) {
        SCOPED_TRACE(c.label);
        http_request r;
        std::string head = "GET / HTTP/1.1\r\n";
        // The name is in lower case here and spelled "Authorization" in the Reset and Release
        // test; both must be found.
        if (!c.authorization.empty())
            head += "authorization: " + c.authorization + "\r\n";
        head += "\r\n";
        // Makes sure that a false from ParseBasicCredentials below is about the credentials and
        // not about a head that failed to parse.
        ASSERT_TRUE(ParseRequest(r, head.data(), head.data() + head.size()));
        // Set after parsing and before the call, these marker values tell "left alone" from
        // "cleared".
        r.user = "old-user";
        r.password = "old-password";
        EXPECT_EQ(r.ParseBasicCredentials(), c.ok);
        EXPECT_EQ(r.user, c.user);
        EXPECT_EQ(r.password, c.password);
    }
}

TEST(UrlDecode, PathsKeepThePlus) {
    // In a path only "%2B" and a literal "+" give a plus, and a space must come from "%20".
    // Incomplete or invalid escapes stay as they are, and "%252F" becomes "%2F" without a second
    // pass.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a+b.txt", "/a+b.txt"}, {"/a%2Bb+", "/a+b+"}, {"/a%20b", "/a b"}, {"/%zz+%4", "/%zz+%4"}, {"", ""},
        {"%252F", "%2F"},         {"+", "+"},
    };
    for (const auto& [in, out] : cases) {
        // Decoding changes its argument in place, so it works on a copy and the original stays
        // available for the message.
        std::string text = in;
        UrlDecodePath(text);
        EXPECT_EQ(text, out) << ::testing::PrintToString(in);
    }
}

TEST(UrlDecode, Cases) {
    // A "%" without two hex digits after it is kept, and reading goes on at the very next
    // character. In "%%41" the first "%" stays and "%41" becomes "A". In "%2%41" the result "%2A"
    // looks like an escape but is output, so it is not decoded again. The zero-byte row gives its
    // length, since a string built from the bare literal would end at the zero.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a+b%2Fc%zz", "a b/c%zz"},
        {"", ""},
        {"%", "%"},
        {"%4", "%4"},
        {"abc%", "abc%"},
        {"%41%42", "AB"},
        {"%2f%2F", "//"},
        {"%e9", "\xE9"},
        {"%00x", std::string("\0x", 2)},
        {"+%2B", " +"},
        {"%%41", "%A"},
        {"%2%41", "%2A"},
        {"%252F", "%2F"},  // decoded once, never again
    };
    for (const auto& [in, out] : cases) {
        std::string text = in;
        UrlDecode(text);
        EXPECT_EQ(text, out) << ::testing::PrintToString(in);
    }
}

TEST(Base64Decode, Cases) {
    // Each character carries 6 bits. "+/+/" is 62, 63, 62, 63, which regroups into the bytes FB FF
    // BF and so covers the two non-alphanumeric characters as well as bytes above 7F. In
    // "Zm9vYg==" the last two characters hold 12 bits: 8 make the "b" and the other 4 are dropped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Zm9vYmFy", "foobar"},
        {"Zm9vYg==", "foob"},   // a last group of 2 characters: 1 byte
        {"Zm9vYmE=", "fooba"},  // of 3: 2 bytes
        {"Zm9vYmE", "fooba"},   // the padding is not needed
        {"Zm9vY", "foo"},       // a single last character: nothing
        {"Zm9v!YmFy", "foo"},   // a byte outside the alphabet ends the data
        {"Zm9v\xffYmFy", "foo"},
        {"Zm9v=YmFy", "foo"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"AAAA", std::string(3, '\0')},
        {"dTpw", "u:p"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(Base64Decode(in), out) << ::testing::PrintToString(in);
}

TEST(ParseParameters, Cases) {
    using P = std::map<std::string, std::string, std::less<>>;
    // A pair counts only if both name and value are non-empty, so "a=", "flag" and "=x" vanish
    // without disturbing their neighbours. The value ends at the next "=": "a=1=2" gives "1" and
    // "ab==c" gives nothing. The first of two equal names wins.
    const std::vector<std::pair<std::string, P>> cases = {
        {"action=browse&path=%2F", P{{"action", "browse"}, {"path", "/"}}},
        {"a=&b=2", P{{"b", "2"}}},
        {"flag&b=2", P{{"b", "2"}}},
        {"a=1=2", P{{"a", "1"}}},
        {"a=1&a=2", P{{"a", "1"}}},
        {"a=1&&&b=2&", P{{"a", "1"}, {"b", "2"}}},
        {"=x&k=v", P{{"k", "v"}}},
        {"ab==c", P{}},
        {"", P{}},
        {"&&&", P{}},
        {"x%26y=1", P{{"y", "1"}}},  // an encoded "&" separates once decoded
        {"k=v%3Dw", P{{"k", "v"}}},  // and so does an encoded "="
        {"a+b=c+d", P{{"a b", "c d"}}},
        {"k=1&flag&j=2", P{{"k", "1"}, {"j", "2"}}},
    };
    for (const auto& [query, expected] : cases) {
        http_request r;
        // Must be gone afterwards: parsing replaces the old parameters, even when the query is
        // empty.
        r.parameters.emplace("stale", "value");
        r.query = query;
        // Decoding first is what the encoded rows depend on. "x%26y=1" turns into "x&y=1", which
        // splits into a bare "x", dropped, and the pair y=1.
        UrlDecode(r.query);
        r.ParseParameters();
        EXPECT_EQ(r.parameters, expected) << query;
    }
}

}  // namespace
}  // namespace marlox

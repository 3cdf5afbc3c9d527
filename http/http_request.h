#pragma once
// The request record of an HTTP connection and the grammar that fills it.
//
// A connection owns one http_request and one http_header_parser bound to it, and reuses both
// for every request it receives. Both are used by one handler at a time and have no lock.
//
// ParseRequest copies the received head into the record once; the method, target, version and
// every header name and value are views into that copy, so parsing a request allocates nothing
// once the record has seen a head of that size. path and query are strings of their own
// because UrlDecode rewrites them in place.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace marlox {

// One header line as received.
struct http_header_option {
    std::string_view name;
    std::string_view value;
};

class http_request {
public:
    http_request() = default;
    // The views point into this object's own copy of the head: no copies, no moves.
    http_request(const http_request&) = delete;
    http_request& operator=(const http_request&) = delete;

    std::string_view method;   // a token: "GET", "PROPFIND", ...
    std::string_view uri;      // the whole request target as received
    std::string_view version;  // "HTTP/1.1", for instance
    std::string user;          // filled only by ParseBasicCredentials
    std::string password;      // filled only by ParseBasicCredentials
    std::string path;          // absolute path of the target, percent-encoded until decoded
    std::string query;         // after the first "?", without it
    std::map<std::string, std::string, std::less<>> parameters;  // filled by ParseParameters
    std::vector<http_header_option> headers;                     // in the order received

    // Empties every text, the parameters and the headers (capacities are kept).
    void Reset();
    // Empties everything and frees the memory the record holds (a connection waiting for its
    // next request keeps none).
    void Release();

    // The first header whose name equals name ignoring ASCII case, or nullptr.
    const http_header_option* FindHeader(std::string_view name) const;
    // True when a header named name (ignoring case) has exactly the value value.
    bool HasHeaderValue(std::string_view name, std::string_view value) const;
    // Fills user and password from an "Authorization: Basic ..." header. On false they are
    // left as they were.
    bool ParseBasicCredentials();
    // Rebuilds parameters from query: every "key=value" followed by any number of "&",
    // searched from left to right; the first occurrence of a key wins.
    void ParseParameters();

    // The record's copy of the bytes given to the last ParseRequest.
    std::string_view Head() const { return head_; }

private:
    friend class http_header_parser;
    std::string head_;
};

// The request-head grammar, bound to one record. Parsing-expression semantics over bytes:
// alternatives are tried in order and the first that matches is kept, repetitions are greedy,
// literals are case-sensitive; method, uri, version, path, query and each header are stored
// as soon as their rule matches, even when the parse fails later.
//
//   request      = request_line *(header CRLF) CRLF
//   request_line = method SP request_uri SP "HTTP/" number "." number CRLF
//   method       = 1*tchar   (a letter, a digit or one of !#$%&'*+-.^_`|~)
//   header       = 1*(ALPHA / DIGIT / "-") ":" *SP *(%x20-7E / HTAB)
// and request_uri is the RFC 2396 request-URI (absolute URI, absolute path with query,
// authority) with the same ordered-choice reading; "*" is not accepted.
class http_header_parser {
public:
    explicit http_header_parser(http_request& request) : request_(request) {}

    // Parses [begin, end) into the record (which the caller has Reset; the views of an earlier
    // head are cleared here in any case, since they point into the copy being replaced). True
    // when the start rule matched from begin; the match need not reach end.
    bool Parse(const char* begin, const char* end);

private:
    http_request& request_;
};

// Runs a parser bound to request over [begin, end). Like Parse, it replaces the method, target,
// version and headers of an earlier head and leaves every other field as it was.
bool ParseRequest(http_request& request, const char* begin, const char* end);

// Percent-decoding of a query string in place: "+" becomes a space, "%" and two hexadecimal
// digits the byte they name; a "%" without two hexadecimal digits stays. The text is shortened
// to fit.
void UrlDecode(std::string& text);
// The same for a path, where "+" is a plain character and stays.
void UrlDecodePath(std::string& text);

// Standard Base64 (RFC 4648 alphabet), decoding up to the first "=" or byte outside the
// alphabet; a last group of 2 or 3 characters gives 1 or 2 bytes, a single one nothing.
std::string Base64Decode(std::string_view text);

}  // namespace marlox

/*
 * Matches a request head against a chain of Spirit rules and returns whether it fitted, with the
 * pieces picked out on the way. The rules grow from single characters to the URI forms, then to
 * the request line, the headers and the closing blank line. Actions copy matched text into the
 * result while the parse is still running, so the other fields count only when ok is true.
 */
#pragma once
// A second, independent statement of the request-head grammar, written with Boost.Spirit
// classic rule for rule, for differential tests of the hand-written parser (unit tests and the
// fuzz target). Slow (it builds its rules on every call); tests only.

#include <boost/spirit/include/classic_assign_actor.hpp>
#include <boost/spirit/include/classic_core.hpp>
#include <boost/spirit/include/classic_push_back_actor.hpp>
#include <string>
#include <utility>
#include <vector>

namespace marlox::reference {

struct ReferenceResult {
    bool ok = false;
    std::string method, uri, version, path, query;
    std::vector<std::pair<std::string, std::string>> headers;
};

inline ReferenceResult ReferenceParse(const char* begin, const char* end) {
    namespace sc = boost::spirit::classic;
    using sc::ch_p;
    using sc::range_p;
    using sc::str_p;
    using R = sc::rule<>;

    ReferenceResult out;
    // Scratch pair for one header: name and value are assigned into it, and a copy is pushed once
    // both have matched. Repeated names therefore stay separate entries, in order of arrival.
    std::pair<std::string, std::string> option;

    // An alternative keeps the first branch that matches and a repetition takes all it can without
    // giving any back, so the order of branches matters. The rules refer to one another by
    // reference and must all live until the parse.
    R letter = range_p('a', 'z') | range_p('A', 'Z');
    R digit = range_p('0', '9');
    R hexdigit = digit | range_p('a', 'f') | range_p('A', 'F');
    sc::uint_parser<unsigned, 10, 1, -1> number;
    // One to three digits, with no check of the value: 999 passes as a part of an address.
    sc::uint_parser<unsigned, 10, 1, 3> d3;

    R mark = ch_p('-') | '_' | '.' | '!' | '~' | '*' | '\'' | '(' | ')';
    R unreserved = letter | digit | mark;
    R escaped = ch_p('%') >> hexdigit >> hexdigit;
    R reserved = ch_p(';') | '/' | '?' | ':' | '@' | '&' | '=' | '+' | '$' | ',';
    R uric = reserved | unreserved | escaped;
    R uric_no_slash = unreserved | escaped | ';' | '?' | ':' | '@' | '&' | '=' | '+' | '$' | ',';
    R pchar = unreserved | escaped | ':' | '@' | '&' | '=' | '+' | '$' | ',';
    R param = *pchar;
    R segment = *pchar >> *(ch_p(';') >> param);
    R path_segments = segment >> *(ch_p('/') >> segment);
    R abs_path = (ch_p('/') >> path_segments)[sc::assign_a(out.path)];
    R query = (*uric)[sc::assign_a(out.query)];
    R port = number;
    R ipv4_address = d3 >> '.' >> d3 >> '.' >> d3 >> '.' >> d3;
    R toplabel = +letter | (letter >> *(letter | digit | '-') >> (letter | digit));
    R domainlabel = +(letter | digit) | ((letter | digit) >> *(letter | digit | '-') >> (letter | digit));
    R hostname = *(domainlabel >> '.') >> toplabel >> !ch_p('.');
    R host = hostname | ipv4_address;
    R hostport = host >> !(ch_p(':') >> port);
    R userinfo = *(unreserved | escaped | ';' | ':' | '&' | '=' | '+' | '$' | ',');
    R server = !(!(userinfo >> '@') >> hostport);
    R reg_name = +(unreserved | escaped | '$' | ',' | ';' | ':' | '@' | '&' | '=' | '+');
    R authority = server | reg_name;
    R net_path = str_p("//") >> authority >> !abs_path;
    R opaque_part = uric_no_slash >> *uric;
    R hier_part = (net_path | abs_path) >> !(ch_p('?') >> query);
    R scheme = letter >> *(letter | digit | '+' | '-' | '.');
    R absolute_uri = scheme >> ':' >> (hier_part | opaque_part);
    // For /a?b=1 the first branch fails, since a scheme needs a leading letter; the second gives
    // path /a and query b=1.
    R request_uri = absolute_uri | (abs_path >> !(ch_p('?') >> query)) | authority;

    R crlf = str_p("\r\n");
    R sp = ch_p(' ');
    R tchar = letter | digit | '!' | '#' | '$' | '%' | '&' | '\'' | '*' | '+' | '-' | '.' | '^' | '_' | '`' | '|' | '~';
    R method = +tchar;
    R version = str_p("HTTP/") >> number >> '.' >> number;
    R request_line = method[sc::assign_a(out.method)] >> sp >> request_uri[sc::assign_a(out.uri)] >> sp >>
                     version[sc::assign_a(out.version)] >> crlf;
    R name = +(letter | digit | '-');
    R value = *(range_p('\x20', '\x7e') | ch_p('\t'));
    R header = (name[sc::assign_a(option.first)] >> ':' >> *sp >>
                value[sc::assign_a(option.second)])[sc::push_back_a(out.headers, option)];
    R request = request_line >> *(header >> crlf) >> crlf;

    // hit asks for a match from the start, not for all input to be used, so bytes after the blank
    // line do no harm.
    out.ok = sc::parse(begin, end, request).hit;
    return out;
}

}  // namespace marlox::reference

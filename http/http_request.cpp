#include "http/http_request.h"

#include <cstdint>

#include "messages/Report.h"

namespace marlox {

namespace {

using Byte = unsigned char;
using Cursor = const Byte*;

// Headers of a browser's request: a dozen or so.
constexpr size_t kUsualHeaders = 16;

inline bool IsAlpha(Byte c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsDigit(Byte c) { return c >= '0' && c <= '9'; }
inline bool IsAlnum(Byte c) { return IsAlpha(c) || IsDigit(c); }
inline bool IsHex(Byte c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
inline int HexValue(Byte c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

inline bool IsOneOf(Byte c, std::string_view set) {
    return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool IsMark(Byte c) { return IsOneOf(c, "-_.!~*'()"); }
inline bool IsUnreserved(Byte c) { return IsAlnum(c) || IsMark(c); }
// tchar of a token: a letter, a digit or one of "!#$%&'*+-.^_`|~".
inline bool IsTokenChar(Byte c) { return IsAlnum(c) || IsOneOf(c, "!#$%&'*+-.^_`|~"); }

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    }
    return true;
}

// Every rule below has the same contract: on a match it advances p past the matched bytes and
// answers true; otherwise it leaves p where it was and answers false. Ordered choice is "try the
// alternatives in order, keep the first that matches"; nothing is retried once a rule has
// answered, which is what makes some of the table's second alternatives unreachable
// (domainlabel, toplabel, reg_name): they are kept as written so the language stays the table's.
class Grammar {
public:
    Grammar(Cursor end, http_request& request) : end_(end), request_(request) {}

    bool request(Cursor& p);

private:
    std::string_view View(Cursor from, Cursor to) const {
        return {reinterpret_cast<const char*>(from), static_cast<size_t>(to - from)};
    }

    bool Char(Cursor& p, char c) const {
        if (p < end_ && *p == static_cast<Byte>(c)) {
            ++p;
            return true;
        }
        return false;
    }
    bool Literal(Cursor& p, std::string_view text) const {
        if (static_cast<size_t>(end_ - p) < text.size() || View(p, p + text.size()) != text)
            return false;
        p += text.size();
        return true;
    }
    template <typename Pred>
    bool OneIf(Cursor& p, Pred pred) const {
        if (p < end_ && pred(*p)) {
            ++p;
            return true;
        }
        return false;
    }

    // One or more decimal digits whose value fits in 32 bits unsigned; a longer number does not
    // match at all (it is not cut to a shorter one).
    bool Number(Cursor& p) const {
        Cursor q = p;
        uint64_t value = 0;
        while (q < end_ && IsDigit(*q)) {
            value = value * 10 + (*q - '0');
            if (value > UINT32_MAX)
                return false;
            ++q;
        }
        if (q == p)
            return false;
        p = q;
        return true;
    }
    // One to three decimal digits.
    bool D3(Cursor& p) const {
        Cursor q = p;
        while (q < end_ && q - p < 3 && IsDigit(*q))
            ++q;
        if (q == p)
            return false;
        p = q;
        return true;
    }

    bool escaped(Cursor& p) const {
        if (end_ - p >= 3 && p[0] == '%' && IsHex(p[1]) && IsHex(p[2])) {
            p += 3;
            return true;
        }
        return false;
    }
    bool pchar(Cursor& p) const {
        return OneIf(p, IsUnreserved) || escaped(p) || OneIf(p, [](Byte c) { return IsOneOf(c, ":@&=+$,"); });
    }
    bool reserved(Cursor& p) const {
        return OneIf(p, [](Byte c) { return IsOneOf(c, ";/?:@&=+$,"); });
    }
    bool uric(Cursor& p) const { return reserved(p) || OneIf(p, IsUnreserved) || escaped(p); }
    bool uric_no_slash(Cursor& p) const {
        return OneIf(p, IsUnreserved) || escaped(p) || OneIf(p, [](Byte c) { return IsOneOf(c, ";?:@&=+$,"); });
    }

    // segment = *pchar *(";" param), param = *pchar
    bool segment(Cursor& p) const {
        while (pchar(p)) {
        }
        while (Char(p, ';')) {
            while (pchar(p)) {
            }
        }
        return true;
    }
    // path_segments = segment *("/" segment)
    bool path_segments(Cursor& p) const {
        segment(p);
        while (Char(p, '/'))
            segment(p);
        return true;
    }
    // abs_path = ("/" path_segments){path}
    bool abs_path(Cursor& p) {
        Cursor q = p;
        if (!Char(q, '/'))
            return false;
        path_segments(q);
        std::string_view matched = View(p, q);
        request_.path.assign(matched.data(), matched.size());
        p = q;
        return true;
    }
    // query = (*uric){query}
    bool query(Cursor& p) {
        Cursor q = p;
        while (uric(q)) {
        }
        std::string_view matched = View(p, q);
        request_.query.assign(matched.data(), matched.size());
        p = q;
        return true;
    }
    // ["?" query]
    void optional_query(Cursor& p) {
        Cursor q = p;
        if (Char(q, '?') && query(q))
            p = q;
    }
    // scheme = letter *(letter | digit | "+" | "-" | ".")
    bool scheme(Cursor& p) const {
        if (!OneIf(p, IsAlpha))
            return false;
        while (OneIf(p, [](Byte c) { return IsAlnum(c) || c == '+' || c == '-' || c == '.'; })) {
        }
        return true;
    }
    // userinfo = *(unreserved | escaped | ";" | ":" | "&" | "=" | "+" | "$" | ",")
    bool userinfo(Cursor& p) const {
        while (OneIf(p, IsUnreserved) || escaped(p) || OneIf(p, [](Byte c) { return IsOneOf(c, ";:&=+$,"); })) {
        }
        return true;
    }
    // domainlabel = +(letter | digit) | (letter | digit) *(letter | digit | "-") (letter | digit)
    bool domainlabel(Cursor& p) const {
        Cursor q = p;
        if (OneIf(q, IsAlnum)) {
            while (OneIf(q, IsAlnum)) {
            }
            p = q;
            return true;
        }
        q = p;
        if (!OneIf(q, IsAlnum))
            return false;
        while (OneIf(q, [](Byte c) { return IsAlnum(c) || c == '-'; })) {
        }
        if (!OneIf(q, IsAlnum))
            return false;
        p = q;
        return true;
    }
    // toplabel = +letter | letter *(letter | digit | "-") (letter | digit)
    bool toplabel(Cursor& p) const {
        Cursor q = p;
        if (OneIf(q, IsAlpha)) {
            while (OneIf(q, IsAlpha)) {
            }
            p = q;
            return true;
        }
        q = p;
        if (!OneIf(q, IsAlpha))
            return false;
        while (OneIf(q, [](Byte c) { return IsAlnum(c) || c == '-'; })) {
        }
        if (!OneIf(q, IsAlnum))
            return false;
        p = q;
        return true;
    }
    // hostname = *(domainlabel ".") toplabel ["."]
    bool hostname(Cursor& p) const {
        Cursor q = p;
        for (;;) {
            Cursor r = q;
            if (domainlabel(r) && Char(r, '.'))
                q = r;
            else
                break;
        }
        if (!toplabel(q))
            return false;
        Char(q, '.');
        p = q;
        return true;
    }
    // ipv4_address = d3 "." d3 "." d3 "." d3
    bool ipv4_address(Cursor& p) const {
        Cursor q = p;
        if (D3(q) && Char(q, '.') && D3(q) && Char(q, '.') && D3(q) && Char(q, '.') && D3(q)) {
            p = q;
            return true;
        }
        return false;
    }
    bool host(Cursor& p) const { return hostname(p) || ipv4_address(p); }
    // hostport = host [":" port]
    bool hostport(Cursor& p) const {
        if (!host(p))
            return false;
        Cursor q = p;
        if (Char(q, ':') && Number(q))
            p = q;
        return true;
    }
    // server = [[userinfo at-sign] hostport]: always matches, possibly nothing.
    bool server(Cursor& p) const {
        Cursor q = p;
        Cursor r = q;
        if (userinfo(r) && Char(r, '@'))
            q = r;
        if (hostport(q))
            p = q;
        return true;
    }
    // reg_name = +(unreserved | escaped | "$" | "," | ";" | ":" | at-sign | "&" | "=" | "+")
    bool reg_name(Cursor& p) const {
        Cursor q = p;
        while (OneIf(q, IsUnreserved) || escaped(q) || OneIf(q, [](Byte c) { return IsOneOf(c, "$,;:@&=+"); })) {
        }
        if (q == p)
            return false;
        p = q;
        return true;
    }
    // authority = server | reg_name (server always matches, so reg_name is never reached)
    bool authority(Cursor& p) const { return server(p) || reg_name(p); }
    // net_path = "//" authority [abs_path]
    bool net_path(Cursor& p) {
        Cursor q = p;
        if (!Literal(q, "//") || !authority(q))
            return false;
        abs_path(q);
        p = q;
        return true;
    }
    // hier_part = (net_path | abs_path) ["?" query]
    bool hier_part(Cursor& p) {
        if (!net_path(p) && !abs_path(p))
            return false;
        optional_query(p);
        return true;
    }
    // opaque_part = uric_no_slash *uric
    bool opaque_part(Cursor& p) const {
        if (!uric_no_slash(p))
            return false;
        while (uric(p)) {
        }
        return true;
    }
    // absolute_uri = scheme ":" (hier_part | opaque_part)
    bool absolute_uri(Cursor& p) {
        Cursor q = p;
        if (!scheme(q) || !Char(q, ':'))
            return false;
        if (!hier_part(q) && !opaque_part(q))
            return false;
        p = q;
        return true;
    }
    // request_uri = absolute_uri | abs_path ["?" query] | authority
    bool request_uri(Cursor& p) {
        if (absolute_uri(p))
            return true;
        if (abs_path(p)) {
            optional_query(p);
            return true;
        }
        return authority(p);
    }

    // method = 1*tchar: any token (names are case-sensitive; which of them are served is the
    // web application's business).
    bool method(Cursor& p) const {
        Cursor q = p;
        while (OneIf(q, IsTokenChar)) {
        }
        if (q == p)
            return false;
        p = q;
        return true;
    }
    // version = "HTTP/" number "." number
    bool version(Cursor& p) const {
        Cursor q = p;
        if (Literal(q, "HTTP/") && Number(q) && Char(q, '.') && Number(q)) {
            p = q;
            return true;
        }
        return false;
    }
    bool CRLF(Cursor& p) const { return Literal(p, "\r\n"); }

    // request_line = method{method} SP uri_grammar{uri} SP version{version} CRLF
    bool request_line(Cursor& p) {
        Cursor q = p;
        Cursor start = q;
        if (!method(q))
            return false;
        request_.method = View(start, q);
        if (!Char(q, ' '))
            return false;
        start = q;
        if (!request_uri(q))
            return false;
        request_.uri = View(start, q);
        if (!Char(q, ' '))
            return false;
        start = q;
        if (!version(q))
            return false;
        request_.version = View(start, q);
        if (!CRLF(q))
            return false;
        p = q;
        return true;
    }

    // header = name{option name} ":" *SP value{option value}, then the option is appended
    bool header(Cursor& p) {
        Cursor q = p;
        Cursor start = q;
        while (OneIf(q, [](Byte c) { return IsAlnum(c) || c == '-'; })) {
        }
        if (q == start)
            return false;
        option_.name = View(start, q);
        if (!Char(q, ':'))
            return false;
        while (Char(q, ' ')) {
        }
        start = q;
        while (OneIf(q, [](Byte c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; })) {
        }
        option_.value = View(start, q);
        request_.headers.push_back(option_);
        p = q;
        return true;
    }

    Cursor end_;
    http_request& request_;
    http_header_option option_;
};

// request = request_line *(header CRLF) CRLF
bool Grammar::request(Cursor& p) {
    Cursor q = p;
    if (!request_line(q))
        return false;
    for (;;) {
        Cursor r = q;
        if (header(r) && CRLF(r))
            q = r;
        else
            break;
    }
    if (!CRLF(q))
        return false;
    p = q;
    return true;
}

}  // namespace

void http_request::Reset() {
    method = {};
    uri = {};
    version = {};
    user.clear();
    password.clear();
    path.clear();
    query.clear();
    parameters.clear();
    headers.clear();
    head_.clear();
}

void http_request::Release() {
    method = {};
    uri = {};
    version = {};
    std::string().swap(user);
    std::string().swap(password);
    std::string().swap(path);
    std::string().swap(query);
    parameters.clear();
    std::vector<http_header_option>().swap(headers);
    std::string().swap(head_);
}

const http_header_option* http_request::FindHeader(std::string_view name) const {
    for (const http_header_option& option : headers) {
        if (EqualsIgnoreCase(option.name, name))
            return &option;
    }
    return nullptr;
}

bool http_request::HasHeaderValue(std::string_view name, std::string_view value) const {
    for (const http_header_option& option : headers) {
        if (EqualsIgnoreCase(option.name, name) && option.value == value)
            return true;
    }
    return false;
}

std::string Base64Decode(std::string_view text) {
    static constexpr uint8_t kOutside = 0xFF;  // a byte outside the alphabet
    static constexpr auto kTable = [] {
        struct T {
            uint8_t v[256];
        } t{};
        for (int i = 0; i < 256; ++i)
            t.v[i] = kOutside;
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t.v[static_cast<Byte>(alphabet[i])] = static_cast<uint8_t>(i);
        return t;
    }();
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int count = 0;
    for (char ch : text) {
        const uint8_t v = kTable.v[static_cast<Byte>(ch)];
        if (v == kOutside)  // "=" and every byte outside the alphabet end the data
            break;
        group = (group << 6) | v;
        if (++count == 4) {
            out.push_back(static_cast<char>(group >> 16));
            out.push_back(static_cast<char>(group >> 8));
            out.push_back(static_cast<char>(group));
            group = 0;
            count = 0;
        }
    }
    if (count == 2) {
        out.push_back(static_cast<char>(group >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<char>(group >> 10));
        out.push_back(static_cast<char>(group >> 2));
    }
    return out;
}

bool http_request::ParseBasicCredentials() {
    const http_header_option* authorization = FindHeader("Authorization");
    if (authorization == nullptr)
        return false;
    std::string_view value = authorization->value;
    if (value.substr(0, 5) != "Basic")
        return false;
    // "Basic", any white space, then the longest run of bytes that are not white space.
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t i = 5;
    while (i < value.size() && isSpace(value[i]))
        ++i;
    size_t start = i;
    while (i < value.size() && !isSpace(value[i]))
        ++i;
    std::string decoded = Base64Decode(value.substr(start, i - start));
    size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return false;
    user.assign(decoded, 0, colon);
    password.assign(decoded, colon + 1);
    return true;
}

void http_request::ParseParameters() {
    parameters.clear();
    const std::string_view q = query;
    const size_t n = q.size();
    auto isText = [](char c) { return c != '&' && c != '='; };
    size_t s = 0;
    while (s < n) {
        if (!isText(q[s])) {
            ++s;
            continue;
        }
        // The key is the whole run of bytes that are neither "&" nor "=": a match starting
        // later in the same run would need the same "=" after it, so when this start fails,
        // every start up to the end of the run fails as well.
        size_t k = s;
        while (k < n && isText(q[k]))
            ++k;
        if (k + 1 < n && q[k] == '=' && isText(q[k + 1])) {
            size_t v = k + 1;
            while (v < n && isText(q[v]))
                ++v;
            std::string_view key = q.substr(s, k - s);
            std::string_view value = q.substr(k + 1, v - k - 1);
            if (parameters.find(key) == parameters.end())
                parameters.emplace(std::string(key), std::string(value));
            MX_TRACE("%.*s : %.*s\n", static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()),
                     value.data());
            while (v < n && q[v] == '&')
                ++v;
            s = v;
        } else {
            s = k + 1;
        }
    }
}

bool http_header_parser::Parse(const char* begin, const char* end) {
    // The views of the record point into its copy of the head; views of an earlier head would
    // dangle once the copy is replaced.
    request_.method = {};
    request_.uri = {};
    request_.version = {};
    request_.headers.clear();
    // One block for the headers of any usual request, instead of growing it step by step: a
    // connection frees it (Release) while it waits for its next request.
    if (request_.headers.capacity() == 0)
        request_.headers.reserve(kUsualHeaders);
    request_.head_.assign(begin, static_cast<size_t>(end - begin));
    Cursor b = reinterpret_cast<Cursor>(request_.head_.data());
    Cursor e = b + request_.head_.size();
    Grammar grammar(e, request_);
    Cursor p = b;
    return grammar.request(p);
}

bool ParseRequest(http_request& request, const char* begin, const char* end) {
    http_header_parser parser(request);
    return parser.Parse(begin, end);
}

namespace {

// Percent-decoding in place; plusIsSpace: "+" becomes a space too.
void PercentDecode(std::string& text, bool plusIsSpace) {
    char* out = text.data();
    const char* in = text.data();
    const char* end = in + text.size();
    while (in < end) {
        char c = *in;
        if (c == '+' && plusIsSpace) {
            *out++ = ' ';
            ++in;
        } else if (c == '%' && end - in >= 3 && IsHex(static_cast<Byte>(in[1])) && IsHex(static_cast<Byte>(in[2]))) {
            *out++ = static_cast<char>(HexValue(static_cast<Byte>(in[1])) * 16 + HexValue(static_cast<Byte>(in[2])));
            in += 3;
        } else {
            *out++ = c;
            ++in;
        }
    }
    text.resize(static_cast<size_t>(out - text.data()));
}

}  // namespace

void UrlDecode(std::string& text) { PercentDecode(text, true); }

void UrlDecodePath(std::string& text) { PercentDecode(text, false); }

}  // namespace marlox

#pragma once

// Whole HTTP+SOAP requests and response helpers for the tests of the administration service.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "admin/AdminContext.h"
#include "admin/SoapEngine.h"

namespace marlox::test {

inline std::string Envelope(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
           " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:ns=\"/mxserver.wsdl\">"
           "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">" +
           body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// A request line, the usual headers of a SOAP client and the envelope as body.
inline std::string HttpRequest(const std::string& envelope, const std::string& requestLine = "POST / HTTP/1.1",
                               const std::string& extraHeaders = "") {
    return requestLine +
           "\r\nHost: localhost:3334\r\nContent-Type: text/xml; charset=utf-8\r\n"
           "SOAPAction: \"\"\r\n" +
           extraHeaders + "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
}

class StringSink final : public SoapSink {
public:
    bool Send(const char* data, std::size_t n) override {
        ++sends;
        if (failAfter >= 0 && sends > failAfter) {
            return false;
        }
        text.append(data, n);
        return true;
    }
    void Expect(std::size_t bodyBytes) override {
        expectedBodies.push_back(bodyBytes);
        sendsBeforeExpect = sends;
    }
    std::string text;
    std::vector<std::size_t> expectedBodies;  // every length announced by Expect
    int sendsBeforeExpect = -1;               // Send calls before the last Expect
    int sends = 0;
    int failAfter = -1;  // fail every send after this many, when not negative
};

struct Answer {
    int result = 0;
    std::string raw;      // everything sent
    std::string status;   // the first line
    std::string headers;  // the header lines, each ending with CRLF
    std::string body;
};

inline Answer Split(int result, const std::string& raw) {
    Answer answer;
    answer.result = result;
    answer.raw = raw;
    const std::size_t lineEnd = raw.find("\r\n");
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (lineEnd != std::string::npos && headEnd != std::string::npos) {
        answer.status = raw.substr(0, lineEnd);
        answer.headers = raw.substr(lineEnd + 2, headEnd + 2 - (lineEnd + 2));
        answer.body = raw.substr(headEnd + 4);
    }
    return answer;
}

// The value of a header line, or "" when absent.
inline std::string Header(const Answer& answer, const std::string& name) {
    const std::string key = name + ": ";
    std::size_t at = 0;
    while (at < answer.headers.size()) {
        const std::size_t end = answer.headers.find("\r\n", at);
        const std::string line = answer.headers.substr(at, end - at);
        if (line.compare(0, key.size(), key) == 0) {
            return line.substr(key.size());
        }
        at = end + 2;
    }
    return "";
}

// An entry of a folder listing as the browse operation answers it.
inline AdminListingEntry ListingEntry(const std::string& name, int fileType, std::uint64_t size, std::int64_t mtime) {
    AdminListingEntry entry;
    entry.name = name;
    entry.fileType = fileType;
    entry.size = size;
    entry.mtime = mtime;
    return entry;
}

}  // namespace marlox::test

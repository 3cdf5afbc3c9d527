#pragma once

#include <gtest/gtest.h>

#include <string>

#include "admin/SoapEngine.h"
#include "tests/admin/FakeAdmin.h"
#include "tests/admin/SoapRequests.h"

namespace marlox::test {

// One engine and one fake server; Call runs one whole request through the exchange.
class SoapFixture : public ::testing::Test {
protected:
    Answer CallRaw(const std::string& request, StringSink* sinkOut = nullptr) {
        std::size_t position = 0;
        BlockSource source(request.data(), request.size(), &position);
        StringSink sink;
        if (sinkOut != nullptr) {
            sink.failAfter = sinkOut->failAfter;
        }
        const int result = engine.Exchange(source, sink, admin);
        if (sinkOut != nullptr) {
            *sinkOut = sink;
        }
        return Split(result, sink.text);
    }
    Answer Call(const std::string& body, const std::string& requestLine = "POST / HTTP/1.1",
                const std::string& extraHeaders = "") {
        return CallRaw(HttpRequest(Envelope(body), requestLine, extraHeaders));
    }

    // A successful answer: 200, a Content-Length equal to the body, result 0.
    static void ExpectOk(const Answer& answer) {
        EXPECT_EQ(answer.result, 0) << answer.raw;
        EXPECT_EQ(answer.status, "HTTP/1.1 200 OK") << answer.raw;
        EXPECT_EQ(Header(answer, "Content-Length"), std::to_string(answer.body.size()));
    }
    // A fault sent by the library and an exchange that ends the connection.
    static void ExpectFault(const Answer& answer, const std::string& code = "SOAP-ENV:Client") {
        EXPECT_NE(answer.result, 0) << answer.raw;
        EXPECT_EQ(answer.status, "HTTP/1.1 500 Internal Server Error") << answer.raw;
        EXPECT_NE(answer.body.find("<faultcode xsi:type=\"xsd:QName\">" + code + "</faultcode>"), std::string::npos)
            << answer.body;
        EXPECT_EQ(Header(answer, "Content-Length"), std::to_string(answer.body.size()));
    }

    SoapEngine engine;
    FakeAdmin admin;
};

}  // namespace marlox::test

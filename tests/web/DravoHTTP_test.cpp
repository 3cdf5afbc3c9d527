// The web connection over loopback: a real listener with its route table, a user directory with
// one account, and blocking clients. Each request is answered by the handler its route names;
// the answers are compared byte for byte, with the session's Set-Cookie line and the security
// headers of the pages taken out (and kept for the tests of those headers).
#include "web/DravoHTTP.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>

#include "tests/net/EngineFixture.h"
#include "users/CUser.h"
#include "users/CUserProvider.h"
#include "users/VfsNode.h"
#include "web/CHTTPListener.h"
#include "web/auth/SignInThrottle.h"
#include "web/dav/DavRoutes.h"

namespace marlox {
namespace {

// A blocking client; every read gives up after 20 s so that a fault cannot hang a test.
class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval timeout{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void Send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;  // the server closed; the reads report it
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    // One answer (the head and, unless it answers a HEAD request, Content-Length bytes of
    // body) without its Set-Cookie line; empty when the connection ended first.
    std::string Response(bool head = false) {
        size_t end;
        while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill())
                return {};
        }
        const size_t headLength = end + 4;
        size_t bodyLength = 0;
        const size_t at = buffered_.find("Content-Length: ");
        if (!head && at != std::string::npos && at < headLength)
            bodyLength = std::stoull(buffered_.substr(at + 16));
        while (buffered_.size() < headLength + bodyLength) {
            if (!Fill())
                return {};
        }
        std::string response = buffered_.substr(0, headLength + bodyLength);
        buffered_.erase(0, headLength + bodyLength);
        security_.clear();
        const std::string pagePolicy = "\r\nContent-Security-Policy: " + std::string(DravoHTTP::kPagePolicy);
        for (const std::string& line :
             {std::string("\r\nSet-Cookie: session="), pagePolicy, std::string("\r\nX-Frame-Options: "),
              std::string("\r\nReferrer-Policy: "), std::string("\r\nX-Robots-Tag: ")}) {
            const size_t found = response.find(line);
            if (found == std::string::npos || found >= response.find("\r\n\r\n"))
                continue;
            const size_t length = response.find("\r\n", found + 2) - found;
            if (line.find("Set-Cookie") == std::string::npos)
                security_ += response.substr(found + 2, length - 2) + "\n";
            response.erase(found, length);
        }
        return response;
    }
    std::string Exchange(std::string_view request) {
        Send(request);
        return Response(request.starts_with("HEAD "));
    }
    // The security headers taken out of the last answer, one a line.
    const std::string& security() const { return security_; }
    // True when the server ended the connection with no further byte.
    bool ReadsClosed() {
        if (!buffered_.empty())
            return false;
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    bool Fill() {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffered_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buffered_;
    std::string security_;
};

std::string Request(const std::string& method, const std::string& target, const std::string& lines = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lines + "\r\n";
}

std::string Text(const std::string& body, const std::string& lines = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           lines + "\r\n" + body;
}

constexpr char kAnn[] = "Authorization: Basic YW5uOnBhc3M=\r\n";  // ann:pass
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
const std::string kNotImplemented = "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n";
// What OPTIONS says of the resumable uploads (no size limit set).
const std::string kTusOptions =
    "Tus-Resumable: 1.0.0\r\nTus-Version: 1.0.0\r\nTus-Extension: "
    "creation,creation-with-upload,creation-defer-length,termination,expiration,checksum,concatenation\r\n"
    "Tus-Checksum-Algorithm: sha1,sha256\r\nUpload-Limit: max-age=86400\r\n";

// Routes a test adds from above, as the administration adds its SOAP bridge.
void ServeTestAction(DravoHTTP& connection) {
    connection.textBody = "routed ";
    connection.textBody += connection.request.method;
    connection.send_text(connection.textBody.data(), static_cast<uint32_t>(connection.textBody.size()));
}
void ServeTestSoap(DravoHTTP& connection) {
    connection.textBody = "soap";
    connection.send_text(connection.textBody.data(), static_cast<uint32_t>(connection.textBody.size()));
}
void ServeTestShare(DravoHTTP& connection) {
    // A share link's URL is its secret: its pages send no Referer.
    connection.set_share_answer(true);
    connection.textBody = "share ";
    connection.textBody += connection.request.path;
    connection.send_text(connection.textBody.data(), static_cast<uint32_t>(connection.textBody.size()));
}

class DravoHTTPTest : public test::EngineTest {
protected:
    void BeforeStart() override { CNetwork::SetStopWaitStep(std::chrono::milliseconds(10)); }
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure())
            return;
        folder_.Write("Server Pages/hello.txt", "hello");
        folder_.Write("Server Pages/DuvoZeradidiro.html", "admin at [server_ip_port]");
        folder_.Write("Server Pages/DozaVorarav.html", "browse [server_ip_port] [server_ip_port].");
        folder_.Write("Server Pages/mxserver.wsdl", "<soap:address location=\"http://[location]/\"/>");
        folder_.Write("files/a.txt", "A");
        ClearUserProviders();
        directory_ = std::make_shared<CClassicUserProvider>();
        RegisterUserProvider(directory_);
        {
            std::lock_guard<std::mutex> guard(directory_->Mutex());
            const auto ann = std::static_pointer_cast<CClassicUser>(directory_->CreateUser());
            ann->SetUserName("ann");
            ann->SetPassword("pass");
            auto root = std::make_shared<VfsNode>();
            root->realPath = folder_.File("files");
            root->realPathMode = VFS_EXPLICIT;
            root->fileType = 1;
            ApplyRootRights(*root);
            root->rights[right::file_write] = {true, VFS_EXPLICIT};
            ann->SetFileSystem(std::move(root));
        }
        listener_ = new CHTTPListener(0, htonl(INADDR_LOOPBACK), "web-test");
        listener_->SetProgramFolder(folder_.Path());
        listener_->Routes().AddAction("test", &ServeTestAction);
        listener_->Routes().AddMethod("GET", &ServeTestShare, "/s/");
        Prepare(*listener_);
        ASSERT_EQ(listener_->Listen(), 0);
        port_ = listener_->BoundPort();
    }
    // Further routes and settings, before the listener serves.
    virtual void Prepare(CHTTPListener& /*listener*/) {}
    void TearDown() override {
        if (listener_ != nullptr)
            listener_->RequestDestroy();
        // Every connection ends when its client has gone; the listener after them.
        EngineTest::TearDown();
        ClearUserProviders();
    }

    test::TempDir folder_;
    std::shared_ptr<CClassicUserProvider> directory_;
    CHTTPListener* listener_ = nullptr;
    uint16_t port_ = 0;
};

// Requests on one connection, each reaching the handler its route names; the connection goes
// on after every answer, the 404 of an unknown action and the 501 of an unserved method too.
TEST_F(DravoHTTPTest, EachRequestReachesItsRouteOnOneConnection) {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    struct Case {
        std::string request;
        std::string answer;
    };
    const Case cases[] = {
        {Request("GET", "/?action=check_connection"), Text("Connection OK")},
        {Request("HEAD", "/?action=check_connection"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n\r\n"},
        // An action wins over a SOAPAction header and over the method.
        {Request("POST", "/?action=check_connection", "SOAPAction: \"x\"\r\nContent-Length: 0\r\n"),
         Text("Connection OK")},
        {Request("DELETE", "/?action=test"), Text("routed DELETE")},
        {Request("GET", "/?x=1&action=test"), Text("routed GET")},
        {Request("GET", "/?action=Test"), kNotFound},
        // An empty value is no parameter: the root folder, sent to the browsing page.
        {Request("GET", "/?action="),
         "HTTP/1.1 301 Redirection\r\nLocation: /?action=browse\r\nContent-Length: 0\r\n\r\n"},
        {Request("PATCH", "/a.txt", "Content-Length: 3\r\n") + "abc", kNotImplemented},
        {Request("TRACE", "/"), kNotImplemented},
        // WebDAV's OPTIONS, before any sign-in.
        {Request("OPTIONS", "/"), "HTTP/1.1 200 OK\r\nDAV: 1, 2\r\nAllow: " + std::string(kDavAllow) +
                                      "\r\nMS-Author-Via: DAV\r\n" + kTusOptions + "Content-Length: 0\r\n\r\n"},
        {Request("get", "/hello.txt"), kNotImplemented},
        // Pages: the templates with the Host in place of their field.
        {Request("GET", "/?action=wsdl"),
         Text("<soap:address location=\"http://127.0.0.1/\"/>", "Cache-Control: no-cache\r\n")},
        {Request("GET", "/?action=admin"), Text("admin at 127.0.0.1", "Cache-Control: no-cache\r\n")},
        {Request("GET", "/?action=browse", kAnn), Text("browse 127.0.0.1 127.0.0.1.", "Cache-Control: no-cache\r\n")},
        // Sign-in: a named user goes to the browsing page, opened at the folder asked for.
        {Request("GET", "/?action=signin&path=/a%20b", kAnn),
         "HTTP/1.1 303 See Other\r\nLocation: /?action=browse#/a%20b\r\nContent-Length: 0\r\n\r\n"},
        // A path beneath the prefix of a route of its own.
        {Request("GET", "/s/token"), Text("share /s/token")},
        // Downloads: a file of the user's tree, a page, a folder.
        {Request("GET", "/", kAnn),
         "HTTP/1.1 301 Redirection\r\nLocation: /?action=browse\r\nContent-Length: 0\r\n\r\n"},
        {Request("GET", "/missing.txt", kAnn), kNotFound},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client.Exchange(c.request), c.answer) << c.request;
    // Files: the body after the header, whatever validators it carries.
    const std::string file = client.Exchange(Request("GET", "/a.txt", kAnn));
    EXPECT_EQ(file.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_NE(file.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << file;
    EXPECT_EQ(file.substr(file.size() - 5), "\r\n\r\nA");
    const std::string page = client.Exchange(Request("GET", "/hello.txt"));
    EXPECT_EQ(page.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(page.find("nosniff"), std::string::npos) << page;
    EXPECT_EQ(page.substr(page.size() - 9), "\r\n\r\nhello");
}

// Every answer but a user's file carries the pages' policy and refuses framing; the Referrer-Policy
// is the one the route chose, for that request only.
TEST_F(DravoHTTPTest, SecurityHeadersOfPagesFilesAndShareLinks) {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    const std::string page = "Content-Security-Policy: " + std::string(DravoHTTP::kPagePolicy) +
                             "\nX-Frame-Options: DENY\nReferrer-Policy: same-origin\n";
    struct Case {
        std::string request;
        std::string security;
    };
    const Case cases[] = {
        {Request("GET", "/?action=check_connection"), page},
        {Request("GET", "/?action=browse", kAnn), page},
        {Request("GET", "/?action=nothing"), page},  // a 404 too
        {Request("GET", "/hello.txt"), page},        // a file of the pages
        {Request("GET", "/s/token"),
         "Content-Security-Policy: " + std::string(DravoHTTP::kPagePolicy) +
             "\nX-Frame-Options: DENY\nReferrer-Policy: no-referrer\nX-Robots-Tag: noindex, nofollow\n"},
        {Request("GET", "/?action=check_connection"), page},  // the next request has its own set
        // A user's file: its own sandbox policy, no framing rule, the Referrer-Policy.
        {Request("GET", "/a.txt", kAnn), "Referrer-Policy: same-origin\n"},
    };
    for (const Case& c : cases) {
        const std::string answer = client.Exchange(c.request);
        ASSERT_FALSE(answer.empty()) << c.request;
        EXPECT_EQ(client.security(), c.security) << c.request;
    }
    const std::string file = client.Exchange(Request("GET", "/a.txt", kAnn));
    EXPECT_NE(file.find("\r\nContent-Security-Policy: sandbox\r\n"), std::string::npos) << file;
}

// The requests after which the connection ends: a 501 whose body is not framed by
// Content-Length, a SOAPAction without a SOAP service, sign-in and upload refusals.
TEST_F(DravoHTTPTest, AnswersAfterWhichTheConnectionEnds) {
    struct Case {
        std::string request;
        std::string answer;  // empty: the connection ends without one
    };
    const Case cases[] = {
        {Request("PATCH", "/a.txt", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {Request("POST", "/", "SOAPAction: \"x\"\r\nContent-Length: 0\r\n"), ""},
        {Request("POST", "/new.txt", "Content-Length: 10\r\n"),
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {Request("GET", "/?action=browse", "Connection: close\r\n"),
         "HTTP/1.1 401 Unauthorized\r\nContent-Length: " + std::to_string(CHTTP::kSignInBody.size()) +
             "\r\nWWW-Authenticate: Basic realm=\"Marlox Server\"\r\nContent-Type: text/html\r\nConnection: "
             "close\r\n\r\n" +
             std::string(CHTTP::kSignInBody)},
    };
    for (const Case& c : cases) {
        Client client(port_);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.Exchange(c.request), c.answer) << c.request;
        EXPECT_TRUE(client.ReadsClosed()) << c.request;
    }
}

class DravoHTTPSoapTest : public DravoHTTPTest {
protected:
    void Prepare(CHTTPListener& listener) override { listener.Routes().AddSoapAction(&ServeTestSoap); }
};

// A route added from above serves the SOAPAction requests; an upload reaches the receiver.
TEST_F(DravoHTTPSoapTest, SoapRouteAndUpload) {
    {
        Client client(port_);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.Exchange(Request("POST", "/", "SOAPAction: \"x\"\r\nContent-Length: 0\r\n")), Text("soap"));
        EXPECT_EQ(client.Exchange(Request("GET", "/?action=test", "SOAPAction: \"x\"\r\n")), Text("routed GET"));
    }
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"new.txt\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\nNEW\r\n--B--\r\n";
    Client client(port_);
    ASSERT_TRUE(client.connected());
    const std::string answer = client.Exchange(
        Request("POST", "/new.txt",
                std::string(kAnn) + "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n") +
        body);
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << answer;
    EXPECT_TRUE(client.ReadsClosed());
    EXPECT_EQ(folder_.Read("files/new.txt"), "NEW");
}

// The sign-in throttle's clock: the listener's, set here to a time before any the other tests
// use, so that the waits counted by this test (the throttle is the process's) are over for them.
int64_t g_now = 0;
int64_t TestClock() { return g_now; }

class DravoHTTPThrottleTest : public DravoHTTPTest {
protected:
    void Prepare(CHTTPListener& listener) override { listener.SetClock(&TestClock); }
};

// While the client must wait, a request with credentials gets 429 before any route, and the
// connection ends after it (its body is not read); one without credentials is served.
TEST_F(DravoHTTPThrottleTest, AWaitingClientGets429BeforeAnyRoute) {
    g_now = 1;
    Client client(port_);
    ASSERT_TRUE(client.connected());
    for (int i = 0; i <= SignInThrottle::kFreeFailures; ++i) {
        const std::string wrong = "Authorization: Basic " + std::string(i % 2 == 0 ? "YW5uOng=" : "YW5uOnk=") + "\r\n";
        const std::string answer =
            client.Exchange(Request("GET", "/?action=signin", wrong + "X-Try: " + std::to_string(i) + "\r\n"));
        EXPECT_EQ(answer.substr(0, 25), "HTTP/1.1 401 Unauthorized") << i;
    }
    EXPECT_EQ(client.Exchange(Request("GET", "/?action=check_connection")), Text("Connection OK"));
    EXPECT_EQ(
        client.Exchange(Request("POST", "/?action=check_connection", std::string(kAnn) + "Content-Length: 4\r\n")),
        "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client.ReadsClosed());
}

}  // namespace
}  // namespace marlox

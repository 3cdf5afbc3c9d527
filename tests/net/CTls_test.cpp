// TLS on the engine's sockets: a blocking OpenSSL client on one end of a loopback connection,
// a CSocket with StartTls on the other.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/CDiskFile.h"
#include "net/CSocket.h"
#include "net/CTls.h"
#include "tests/net/NetTestSupport.h"

namespace marlox {
namespace {

using test::EngineTest;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class TlsTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        std::string error;
        ASSERT_TRUE(server_.Load("", "", folder_ + "/cert.pem", folder_ + "/key.pem", &error)) << error;
        client_.reset(SSL_CTX_new(TLS_client_method()));
        ASSERT_TRUE(client_);
        ASSERT_EQ(SSL_CTX_load_verify_locations(client_.get(), (folder_ + "/cert.pem").c_str(), nullptr), 1);
        SSL_CTX_set_verify(client_.get(), SSL_VERIFY_PEER, nullptr);
    }
    // A loopback connection whose accepted side is a new Socket with TCP_NODELAY (as the
    // listener sets it on every accepted connection) and TLS started with the server's context:
    // the client side and the socket.
    template <class Socket, class... Args>
    std::pair<test::Fd, Socket*> TlsPair(Args&&... args) {
        auto [client, server] = test::ConnectedPair();
        int one = 1;
        ::setsockopt(server.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto* socket = new Socket(std::forward<Args>(args)...);
        socket->Attach(server.Release());
        SSL_CTX* context = server_.Acquire();
        EXPECT_TRUE(socket->StartTls(context, nullptr, 0));
        SSL_CTX_free(context);
        return {std::move(client), socket};
    }
    // A client SSL on fd, verifying the generated certificate for "localhost".
    std::unique_ptr<SSL, SslFree> Client(int fd) {
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(client_.get()));
        SSL_set_fd(ssl.get(), fd);
        SSL_set_tlsext_host_name(ssl.get(), "localhost");
        SSL_set1_host(ssl.get(), "localhost");
        return ssl;
    }
    static bool ReadExactly(SSL* ssl, char* data, size_t length) {
        while (length > 0) {
            size_t n = 0;
            if (SSL_read_ex(ssl, data, length, &n) != 1)
                return false;
            data += n;
            length -= n;
        }
        return true;
    }

    test::TempDir dir_;
    const std::string folder_ = dir_.Path();
    TlsServerContext server_;
    SslCtxPtr client_;
};

// Echoes what it receives with gathered sends of random pieces, over TLS.
class TlsEcho : public CSocket {
public:
    explicit TlsEcho(unsigned seed) : random_(seed) {}
    void Start() { ASSERT_EQ(Recv(buffer_, sizeof(buffer_), &TlsEcho::Received), 0); }
    void Received(IoPacket*, uint64_t bytes, bool failed) {
        if (failed || bytes == 0) {
            ended = failed ? 2 : 1;
            RequestDestroy();
            return;
        }
        IoBuffer pieces[12];
        int count = 0;
        size_t at = 0;
        while (at < bytes) {
            size_t piece = count == 11 ? bytes - at : std::min<size_t>(bytes - at, random_() % 3000 + 1);
            pieces[count++] = {piece, buffer_ + at};
            at += piece;
        }
        expected_ = bytes;
        if (SendBuffers(pieces, count, &TlsEcho::Sent) != 0)
            RequestDestroy();
    }
    void Sent(IoPacket*, uint64_t bytes, bool failed) {
        // The completion reports the plaintext sent, not the ciphertext.
        if (bytes != expected_)
            wrongCount.store(true);
        if (failed || Recv(buffer_, static_cast<uint32_t>(random_() % sizeof(buffer_) + 1), &TlsEcho::Received) != 0)
            RequestDestroy();
    }
    static inline std::atomic<int> ended{0};
    static inline std::atomic<bool> wrongCount{false};

private:
    std::minstd_rand random_;
    uint64_t expected_ = 0;
    char buffer_[20000];
};

TEST_F(TlsTest, EchoesThroughTheHandshakeAndRandomSplits) {
    TlsEcho::ended = 0;
    TlsEcho::wrongCount = false;
    auto [client, echo] = TlsPair<TlsEcho>(3);
    echo->Start();
    auto ssl = Client(client.Get());
    ASSERT_EQ(SSL_connect(ssl.get()), 1) << TlsErrorText();
    EXPECT_EQ(SSL_get_verify_result(ssl.get()), X509_V_OK);
    std::minstd_rand random(5);
    for (int round = 0; round < 200; ++round) {
        std::vector<char> data(random() % 40000 + 1);
        for (char& c : data)
            c = static_cast<char>(random());
        ASSERT_EQ(SSL_write(ssl.get(), data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
        std::vector<char> back(data.size());
        ASSERT_TRUE(ReadExactly(ssl.get(), back.data(), back.size())) << round;
        ASSERT_TRUE(back == data) << round;
    }
    EXPECT_FALSE(TlsEcho::wrongCount.load());
    SSL_shutdown(ssl.get());  // a close_notify: the echo sees the end of the stream
    EXPECT_TRUE(test::WaitFor([] { return TlsEcho::ended.load() != 0; }));
    EXPECT_EQ(TlsEcho::ended.load(), 1);
}

// Sends a head and the next of its files over TLS each time the client speaks.
class TlsFileSender : public CSocket {
public:
    void Start() { ASSERT_EQ(Recv(buffer_, sizeof(buffer_), &TlsFileSender::Received), 0); }
    void Received(IoPacket*, uint64_t bytes, bool failed) {
        if (failed || bytes == 0 || next_ == files.size()) {
            RequestDestroy();
            return;
        }
        if (SendFile(*files[next_++], head_, 4, &TlsFileSender::Sent) != 0)
            RequestDestroy();
    }
    void Sent(IoPacket*, uint64_t bytes, bool failed) {
        sentBytes = failed ? -1 : static_cast<int64_t>(bytes);
        if (failed || next_ == files.size() || Recv(buffer_, sizeof(buffer_), &TlsFileSender::Received) != 0)
            RequestDestroy();
    }
    std::vector<CDiskFile*> files;
    static inline std::atomic<int64_t> sentBytes{0};

private:
    const char head_[5] = "HEAD";
    char buffer_[64];
    size_t next_ = 0;
};

// Writes size random bytes (seeded) to path and opens it for reading into file.
std::vector<char> MakeFile(const std::string& path, size_t size, unsigned seed, CDiskFile* file) {
    std::vector<char> data(size);
    std::minstd_rand random(seed);
    for (char& c : data)
        c = static_cast<char>(random());
    CDiskFile out;
    EXPECT_EQ(out.Open(path.c_str(), CDiskFile::MODE_WRITE, CDiskFile::CREATE_ALWAYS, 0), 0);
    if (size > 0) {
        EXPECT_EQ(out.Write(data.data(), static_cast<uint32_t>(size)), size);
    }
    out.Close();
    EXPECT_EQ(file->Open(path.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ), 0);
    return data;
}

TEST_F(TlsTest, FileSendArrivesWholeWithItsHeadAndReportsThePlaintextLength) {
    // One connection, files in an order that makes the stream's file block grow and shrink:
    // smaller than a block, a block with its head exactly, several blocks and a part, empty.
    const size_t sizes[] = {100, TlsStream::kFileBlock - 4, 3 * TlsStream::kFileBlock + 12345, 0, 7};
    std::vector<std::vector<char>> contents;
    std::vector<std::unique_ptr<CDiskFile>> files;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        files.push_back(std::make_unique<CDiskFile>());
        contents.push_back(MakeFile(folder_ + "/file" + std::to_string(i), sizes[i], 9 + i, files.back().get()));
    }
    auto [client, sender] = TlsPair<TlsFileSender>();
    for (auto& file : files)
        sender->files.push_back(file.get());
    sender->Start();
    auto ssl = Client(client.Get());
    ASSERT_EQ(SSL_connect(ssl.get()), 1) << TlsErrorText();
    for (size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        TlsFileSender::sentBytes = 0;
        ASSERT_EQ(SSL_write(ssl.get(), "go", 2), 2);
        std::vector<char> back(4 + sizes[i]);
        ASSERT_TRUE(ReadExactly(ssl.get(), back.data(), back.size()));
        EXPECT_EQ(std::string(back.data(), 4), "HEAD");
        EXPECT_TRUE(std::equal(contents[i].begin(), contents[i].end(), back.begin() + 4));
        EXPECT_TRUE(test::WaitFor([] { return TlsFileSender::sentBytes.load() != 0; }));
        EXPECT_EQ(TlsFileSender::sentBytes.load(), static_cast<int64_t>(4 + sizes[i]));
    }
}

// A receive that records how it ended.
class TlsWaiter : public CSocket {
public:
    void Start() { ASSERT_EQ(Recv(buffer_, sizeof(buffer_), &TlsWaiter::Received), 0); }
    void Received(IoPacket*, uint64_t bytes, bool failed) {
        outcome = failed ? 2 : (bytes == 0 ? 1 : 3);
        RequestDestroy();
    }
    static inline std::atomic<int> outcome{0};

private:
    char buffer_[256];
};

TEST_F(TlsTest, BrokenHandshakesEndTheirConnectionWithATrace) {
    struct Case {
        const char* name;
        std::string bytes;  // what the client sends before it goes
        bool reset;         // an abortive close instead of a normal one
        int outcome;        // 1 end of stream, 2 failed
        const char* trace;  // in the trace, when tracing is on
    };
    const Case cases[] = {
        {"garbage record", std::string("\x16\x03\x01\x00\x05GET /", 10), false, 2, "TLS handshake failed"},
        {"plain HTTP after the first byte", std::string("\x16GET / HTTP/1.1\r\n\r\n"), false, 2,
         "TLS handshake failed"},
        {"half a record, then gone", std::string("\x16\x03\x01\x02\x00\x01", 6), false, 1, "during the handshake"},
        {"half a record, then reset", std::string("\x16\x03\x01\x02\x00\x01", 6), true, 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::CapturedOutput output(true);
        TlsWaiter::outcome = 0;
        auto [client, waiter] = TlsPair<TlsWaiter>();
        waiter->Start();
        ASSERT_TRUE(test::WriteAll(client.Get(), c.bytes.data(), c.bytes.size()));
        if (c.reset) {
            // Wait until the bytes are consumed, so that the reset is what the server sees next.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            linger off{1, 0};
            ::setsockopt(client.Get(), SOL_SOCKET, SO_LINGER, &off, sizeof(off));
        }
        client.Reset();
        EXPECT_TRUE(test::WaitFor([] { return TlsWaiter::outcome.load() != 0; }));
        EXPECT_EQ(TlsWaiter::outcome.load(), c.outcome);
        EXPECT_TRUE(test::WaitFor([&] { return liveObjects.load() == liveBefore_; }));
        const std::string trace = output.Take();
        if (c.trace) {
            EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
        }
    }
}

// Reads once, then waits for more without answering.
class TlsSilent : public CSocket {
public:
    void Start() { ASSERT_EQ(Recv(buffer_, sizeof(buffer_), &TlsSilent::Received), 0); }
    void Received(IoPacket*, uint64_t bytes, bool failed) {
        if (failed || bytes == 0 || Recv(buffer_, sizeof(buffer_), &TlsSilent::Received) != 0)
            RequestDestroy();
    }

private:
    char buffer_[256];
};

// A TLS 1.3 client on memory BIOs over a blocking descriptor: its Finished and its first
// request leave in one send, so the server's read that ends the handshake also yields
// plaintext (the case in which the session ticket waits for the answer).
class MemoryClient {
public:
    MemoryClient(SSL_CTX* context, int fd, SSL_SESSION* session = nullptr) : fd_(fd), ssl_(SSL_new(context)) {
        rbio_ = BIO_new(BIO_s_mem());
        wbio_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(rbio_, -1);
        SSL_set_bio(ssl_.get(), rbio_, wbio_);
        SSL_set_tlsext_host_name(ssl_.get(), "localhost");
        SSL_set1_host(ssl_.get(), "localhost");
        SSL_set_min_proto_version(ssl_.get(), TLS1_3_VERSION);
        if (session)
            SSL_set_session(ssl_.get(), session);
        SSL_set_connect_state(ssl_.get());
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    // The handshake, then request written behind the Finished: true when both left together.
    bool Connect(const std::string& request) {
        for (;;) {
            const int rc = SSL_connect(ssl_.get());
            if (rc == 1)
                break;
            if (SSL_get_error(ssl_.get(), rc) != SSL_ERROR_WANT_READ || !Send() || !Receive())
                return false;
        }
        return SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) ==
                   static_cast<int>(request.size()) &&
               Send();
    }
    // Reads plaintext until length bytes came (false when the peer stays silent or ends).
    bool Read(std::string* text, size_t length) {
        char buffer[4096];
        while (text->size() < length) {
            const int n = SSL_read(ssl_.get(), buffer, sizeof(buffer));
            if (n > 0) {
                text->append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ || !Receive())
                return false;
        }
        return true;
    }
    // Reads until the server's session ticket has been processed (false when none comes).
    bool AwaitTicket() {
        char buffer[256];
        for (;;) {
            const int n = SSL_read(ssl_.get(), buffer, sizeof(buffer));
            if (SSL_SESSION_is_resumable(SSL_get0_session(ssl_.get())))
                return true;
            if (n <= 0 && (SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ || !Receive()))
                return false;
        }
    }
    SSL* Get() { return ssl_.get(); }

private:
    bool Send() {
        char* data = nullptr;
        const long length = BIO_get_mem_data(wbio_, &data);
        const bool ok = length <= 0 || test::WriteAll(fd_, data, static_cast<size_t>(length));
        (void)BIO_reset(wbio_);
        return ok;
    }
    bool Receive() {
        char buffer[17 * 1024];
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        return n > 0 && BIO_write(rbio_, buffer, static_cast<int>(n)) == n;
    }

    int fd_;
    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* rbio_;
    BIO* wbio_;
};

TEST_F(TlsTest, SessionTicketLeavesWithTheAnswerOrWhenTheServerWaits) {
    TlsEcho::ended = 0;
    SSL_SESSION* session = nullptr;
    {
        // The ticket travels in front of the answer, and it resumes.
        auto [client, echo] = TlsPair<TlsEcho>(4);
        echo->Start();
        MemoryClient tls(client_.get(), client.Get());
        ASSERT_TRUE(tls.Connect("hello")) << TlsErrorText();
        std::string answer;
        ASSERT_TRUE(tls.Read(&answer, 5));
        EXPECT_EQ(answer, "hello");
        EXPECT_EQ(SSL_get_verify_result(tls.Get()), X509_V_OK);
        EXPECT_TRUE(SSL_SESSION_is_resumable(SSL_get0_session(tls.Get())));
        session = SSL_get1_session(tls.Get());
        SSL_shutdown(tls.Get());  // a connection freed without it spoils its session
    }
    ASSERT_NE(session, nullptr);
    {
        auto [client, echo] = TlsPair<TlsEcho>(5);
        echo->Start();
        MemoryClient tls(client_.get(), client.Get(), session);
        ASSERT_TRUE(tls.Connect("again")) << TlsErrorText();
        std::string answer;
        ASSERT_TRUE(tls.Read(&answer, 5));
        EXPECT_EQ(answer, "again");
        EXPECT_EQ(SSL_session_reused(tls.Get()), 1);
    }
    SSL_SESSION_free(session);
    {
        // A server that reads and waits for more still sends the ticket before it waits.
        auto [client, silent] = TlsPair<TlsSilent>();
        silent->Start();
        MemoryClient tls(client_.get(), client.Get());
        ASSERT_TRUE(tls.Connect("request")) << TlsErrorText();
        EXPECT_TRUE(tls.AwaitTicket());
    }
    EXPECT_TRUE(test::WaitFor([&] { return liveObjects.load() == liveBefore_; }));
}

TEST_F(TlsTest, GeneratedKeyIsPrivateAndTheFingerprintIsTheCertificatesSha256) {
    struct stat info {};
    ASSERT_EQ(::stat((folder_ + "/key.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string fingerprint = server_.Fingerprint();
    ASSERT_EQ(fingerprint.size(), 32u * 3 - 1);
    SSL_CTX* context = server_.Acquire();
    unsigned char digest[32];
    unsigned int length = 0;
    ASSERT_EQ(X509_digest(SSL_CTX_get0_certificate(context), EVP_sha256(), digest, &length), 1);
    SSL_CTX_free(context);
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%02X", digest[31]);
    EXPECT_EQ(fingerprint.substr(fingerprint.size() - 2), hex);
    std::snprintf(hex, sizeof(hex), "%02X", digest[0]);
    EXPECT_EQ(fingerprint.substr(0, 2), hex);
    // Unchanged files: no reload; a second load of the same files keeps the same fingerprint.
    std::string error;
    EXPECT_FALSE(server_.ReloadIfChanged(&error));
    EXPECT_TRUE(error.empty()) << error;
    TlsServerContext again;
    ASSERT_TRUE(again.Load("", "", folder_ + "/cert.pem", folder_ + "/key.pem", &error)) << error;
    EXPECT_EQ(again.Fingerprint(), fingerprint);
    // A certificate without its key is refused, and nothing is offered.
    TlsServerContext half;
    EXPECT_FALSE(half.Load(folder_ + "/cert.pem", "", "", "", &error));
    EXPECT_EQ(half.Acquire(), nullptr);
}

TEST(TlsRenewal, DueWhenLittleRemainsOrValidTooLong) {
    constexpr int64_t kDay = 86400;
    struct Case {
        int64_t lifetimeDays;
        int64_t remainingSeconds;
        bool due;
    };
    const Case cases[] = {
        {397, 396 * kDay, false},    // just made
        {397, 30 * kDay, false},     // the last day it is kept
        {397, 30 * kDay - 1, true},  // a second less
        {397, 0, true},              // expires now
        {397, -5 * kDay, true},      // expired
        {398, 300 * kDay, true},     // valid for longer than the rule
        {826, 800 * kDay, true},     // an older version's certificate
        {60, 45 * kDay, false},      // short-lived but with time left
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TlsServerContext::RenewalDue(c.lifetimeDays * kDay, c.remainingSeconds), c.due)
            << c.lifetimeDays << " " << c.remainingSeconds;
    }
}

TEST_F(TlsTest, GeneratedCertificateLastsAtMost397DaysAndIsRenewedWhenDue) {
    SSL_CTX* context = server_.Acquire();
    ASSERT_NE(context, nullptr);
    const X509* leaf = SSL_CTX_get0_certificate(context);
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(leaf), X509_get0_notAfter(leaf)), 1);
    SSL_CTX_free(context);
    EXPECT_EQ(int64_t{days} * 86400 + seconds, TlsServerContext::kGeneratedDays * 86400);
    const std::string fingerprint = server_.Fingerprint();
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::string error;
    // Today and a year on nothing is due; 370 days on fewer than 30 days remain.
    EXPECT_FALSE(server_.RenewIfDue(now, &error));
    EXPECT_FALSE(server_.RenewIfDue(now + int64_t{360} * 86400, &error));
    EXPECT_EQ(server_.Fingerprint(), fingerprint);
    ASSERT_TRUE(server_.RenewIfDue(now + int64_t{370} * 86400, &error)) << error;
    EXPECT_NE(server_.Fingerprint(), fingerprint);
    // The renewed files are what the next start loads: not due, so kept.
    TlsServerContext again;
    bool renewed = true;
    ASSERT_TRUE(again.Load("", "", folder_ + "/cert.pem", folder_ + "/key.pem", &error, &renewed)) << error;
    EXPECT_FALSE(renewed);
    EXPECT_EQ(again.Fingerprint(), server_.Fingerprint());
    // A configured certificate is never made again, however late it is.
    TlsServerContext configured;
    ASSERT_TRUE(configured.Load(folder_ + "/cert.pem", folder_ + "/key.pem", "", "", &error)) << error;
    EXPECT_FALSE(configured.RenewIfDue(now + int64_t{1000} * 86400, &error));
    EXPECT_EQ(configured.Fingerprint(), server_.Fingerprint());
}

sockaddr_in Ipv4(const char* text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text, &address.sin_addr), 1) << text;
    return address;
}

TEST(TlsNames, TheHostLocalhostLoopbackAndEachAddressOnce) {
    const struct {
        const char* host;
        std::vector<const char*> addresses;
        std::vector<std::string> names;
    } cases[] = {
        {"den", {}, {"DNS:den", "DNS:localhost", "IP:127.0.0.1"}},
        {"den",
         {"10.200.0.1", "192.168.1.20"},
         {"DNS:den", "DNS:localhost", "IP:127.0.0.1", "IP:10.200.0.1", "IP:192.168.1.20"}},
        // The host called localhost, an empty host name, an address listed twice: each name once.
        {"localhost", {"10.200.0.1", "10.200.0.1"}, {"DNS:localhost", "IP:127.0.0.1", "IP:10.200.0.1"}},
        {"", {}, {"DNS:localhost", "IP:127.0.0.1"}},
    };
    for (const auto& c : cases) {
        std::vector<sockaddr_in> addresses;
        for (const char* a : c.addresses)
            addresses.push_back(Ipv4(a));
        EXPECT_EQ(TlsServerContext::GeneratedNames(c.host, addresses), c.names) << c.host;
    }
}

// The generated certificate names this machine as it is; a name it lacks (an address added
// since) means it is not covered. Host names compare without regard to case.
TEST_F(TlsTest, TheGeneratedCertificateCoversTheMachineAndNoMore) {
    SSL_CTX* context = server_.Acquire();
    ASSERT_NE(context, nullptr);
    const X509* leaf = SSL_CTX_get0_certificate(context);
    const std::vector<std::string> machine = TlsServerContext::MachineNames();
    EXPECT_TRUE(TlsServerContext::Covers(leaf, machine));
    EXPECT_TRUE(TlsServerContext::Covers(leaf, {"DNS:LocalHost", "IP:127.0.0.1"}));
    std::vector<std::string> more = machine;
    more.push_back("IP:203.0.113.7");
    EXPECT_FALSE(TlsServerContext::Covers(leaf, more));
    EXPECT_FALSE(TlsServerContext::Covers(leaf, {"DNS:elsewhere.example"}));
    SSL_CTX_free(context);
}

}  // namespace
}  // namespace marlox

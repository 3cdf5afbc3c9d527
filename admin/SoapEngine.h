#pragma once

// The SOAP engine of the administration service: one gSOAP context with the service's modes,
// limits and namespace table, whose receive and send hooks read from a SoapSource and write to
// a SoapSink. Exchange runs one SOAP exchange over a whole HTTP request (request line, header
// and body) and calls the administration operation named by the body's first element.
//
// Ownership: the engine owns its gSOAP context and releases it in its destructor. The source,
// sink and AdminContext are borrowed for the duration of one Exchange.
// Threads: one Exchange at a time per engine (a connection serves one request at a time).

#include <cstddef>
#include <cstdint>
#include <string>

struct soap;

namespace marlox {

class AdminContext;

// Gives the engine the bytes of the request.
class SoapSource {
public:
    virtual ~SoapSource() = default;
    // Copies up to n bytes into buffer and returns how many; 0 is the end of the request.
    virtual std::size_t Read(char* buffer, std::size_t n) = 0;
};

// Takes the bytes of the response; the engine writes the whole HTTP response through it.
class SoapSink {
public:
    virtual ~SoapSink() = default;
    // False when the bytes could not be sent; the exchange then stops.
    virtual bool Send(const char* data, std::size_t n) = 0;
    // Called before the HTTP header of a response with the length of its body (the engine
    // stores every body whole before it sends it): a sink that gathers the response may make
    // room for it at once.
    virtual void Expect(std::size_t /*bodyBytes*/) {}
};

// A source over a block of bytes with an external read position: reads advance *position up
// to total. The SOAP bridge reads the connection's whole request (CHTTP::full_request) this way
// from position 0, as do the tests and the fuzz target.
class BlockSource final : public SoapSource {
public:
    BlockSource(const char* data, std::size_t total, std::size_t* position)
        : data_(data), total_(total), position_(position) {}
    std::size_t Read(char* buffer, std::size_t n) override;

private:
    const char* data_;
    std::size_t total_;
    std::size_t* position_;
};

class SoapEngine {
public:
    // Input limits. A request, header included, never exceeds the connection's 32000-byte body
    // block, which also bounds every string; the deepest element of a valid request sits at
    // depth 6 (Envelope, Body, operation, fileinfo, rights, item).
    static constexpr std::size_t kMaxRequestBytes = 32000;
    static constexpr unsigned kMaxNesting = 16;
    static constexpr long kMaxStringLength = 32000;
    static constexpr std::size_t kMaxOccurs = 64;

    // The stop code of an operation whose administrator check has already answered 401.
    static constexpr int kStop = 1000;

    // owner is what the context's user pointer designates besides the engine (the bridge).
    explicit SoapEngine(void* owner = nullptr);
    ~SoapEngine();
    SoapEngine(const SoapEngine&) = delete;
    SoapEngine& operator=(const SoapEngine&) = delete;

    // One exchange: parse the HTTP request and its envelope, dispatch, write the response or a
    // fault. Returns 0 when a result was sent; otherwise the library's error (a fault was sent
    // when it could be), or kStop when the operation's administrator check refused the call and
    // nothing was sent.
    int Exchange(SoapSource& source, SoapSink& sink, AdminContext& admin);

    // A header line ("Name: value", no line end) that every response of the next exchanges
    // carries besides the library's own; empty: none.
    void SetExtraHeader(std::string line) { extraHeader_ = std::move(line); }

    soap* context() { return soap_; }
    void* owner() const { return owner_; }

    // The engine running on a context, and its AdminContext during an exchange.
    static SoapEngine& Of(soap* context);
    AdminContext& admin() { return *admin_; }

private:
    static std::size_t ReceiveHook(soap* context, char* buffer, std::size_t n);
    static int SendHook(soap* context, const char* data, std::size_t n);
    // Refuses a Content-Length above kMaxRequestBytes before the library reads it: the library
    // allocates a block of the declared size for some bodies. Other lines go to its own parser.
    static int ParseHeaderHook(soap* context, const char* key, const char* value);
    // Tells the sink the length of the body, then lets the library write the header.
    static int ResponseHook(soap* context, int status, std::uint64_t count);

    soap* soap_;
    int (*libraryParseHeader_)(soap*, const char*, const char*) = nullptr;
    int (*libraryResponse_)(soap*, int, std::uint64_t) = nullptr;
    void* owner_;
    SoapSource* source_ = nullptr;
    SoapSink* sink_ = nullptr;
    AdminContext* admin_ = nullptr;
    std::string extraHeader_;
};

}  // namespace marlox

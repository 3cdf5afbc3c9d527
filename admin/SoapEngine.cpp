#include "admin/SoapEngine.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "admin/FolderAnswer.h"
#include "soapH.h"

// The namespace table of the service, in this order. The third column lists the other versions
// of the first four namespaces (SOAP 1.2 included) that the engine accepts on input.
SOAP_NMAC struct Namespace namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"ns", "/mxserver.wsdl", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

namespace marlox {

namespace {

// The library's dispatcher, except for GetFolder, whose answer has a serve function of its own.
int ServeRequest(soap* context) {
    (void)soap_peek_element(context);
    if (soap_match_tag(context, context->tag, "ns:GetFolder") == SOAP_OK)
        return ServeGetFolder(context);
    return soap_serve_request(context);
}

}  // namespace

std::size_t BlockSource::Read(char* buffer, std::size_t n) {
    const std::size_t left = total_ > *position_ ? total_ - *position_ : 0;
    const std::size_t count = std::min(n, left);
    if (count != 0) {
        std::memcpy(buffer, data_ + *position_, count);
        *position_ += count;
    }
    return count;
}

SoapEngine::SoapEngine(void* owner)
    // Strings stay UTF-8 both ways; keep-alive. Input is buffered: the library would store a whole
    // request in a block of the size its Content-Length claims. Every response is stored whole and
    // sent with its Content-Length: buffered output would serialise each response twice (once to
    // count it), which doubles the cost of a folder listing of thousands of entries.
    : soap_(soap_new2(SOAP_C_UTFSTRING | SOAP_IO_KEEPALIVE | SOAP_IO_BUFFER,
                      SOAP_C_UTFSTRING | SOAP_IO_KEEPALIVE | SOAP_IO_STORE)),
      owner_(owner) {
    if (soap_ == nullptr) {
        throw std::bad_alloc();
    }
    soap_set_namespaces(soap_, namespaces);
    soap_->user = this;
    soap_->frecv = &SoapEngine::ReceiveHook;
    soap_->fsend = &SoapEngine::SendHook;
    libraryParseHeader_ = soap_->fparsehdr;
    soap_->fparsehdr = &SoapEngine::ParseHeaderHook;
    libraryResponse_ = soap_->fresponse;
    soap_->fresponse = &SoapEngine::ResponseHook;
    // The library answers in its CGI mode ("Status:" header instead of a status line) when it
    // has neither a socket nor a listening socket and still reads file descriptor 0 and writes
    // file descriptor 1. The hooks never use these descriptors, so moving them off 0 and 1
    // makes every response begin with the HTTP status line.
    soap_->recvfd = -1;
    soap_->sendfd = -1;
    soap_->maxlevel = kMaxNesting;
    soap_->maxlength = kMaxStringLength;
    soap_->maxoccurs = kMaxOccurs;
    soap_->recv_maxlength = kMaxRequestBytes;
}

SoapEngine::~SoapEngine() {
    soap_destroy(soap_);
    soap_end(soap_);
    soap_free(soap_);
}

SoapEngine& SoapEngine::Of(soap* context) { return *static_cast<SoapEngine*>(context->user); }

std::size_t SoapEngine::ReceiveHook(soap* context, char* buffer, std::size_t n) {
    SoapEngine& engine = Of(context);
    return engine.source_ != nullptr ? engine.source_->Read(buffer, n) : 0;
}

int SoapEngine::SendHook(soap* context, const char* data, std::size_t n) {
    SoapEngine& engine = Of(context);
    if (engine.sink_ == nullptr || !engine.sink_->Send(data, n)) {
        return SOAP_EOF;
    }
    return SOAP_OK;
}

// The header declares the hook with the library's 64-bit length type spelt out.
static_assert(std::is_same_v<ULONG64, std::uint64_t>);

int SoapEngine::ResponseHook(soap* context, int status, std::uint64_t count) {
    SoapEngine& engine = Of(context);
    if (engine.sink_ != nullptr)
        engine.sink_->Expect(static_cast<std::size_t>(count));
    return engine.libraryResponse_(context, status, count);
}

int SoapEngine::ParseHeaderHook(soap* context, const char* key, const char* value) {
    // The connection has met the client's expectation already ("100 Continue" went out before
    // the body was read); the library would write one more into the answer it composes.
    if (soap_tag_cmp(key, "Expect") == 0)
        return SOAP_OK;
    // Matched as the library matches header names (its comparison lets "-" stand for any byte).
    if (soap_tag_cmp(key, "Content-Length") == 0) {
        // Digits only, at most as many as kMaxRequestBytes has, and no more than it.
        std::size_t length = 0;
        const char* digit = value;
        while (*digit == ' ' || *digit == '\t')
            ++digit;
        if (*digit == '\0')
            return 400;
        for (; *digit >= '0' && *digit <= '9'; ++digit) {
            length = length * 10 + static_cast<std::size_t>(*digit - '0');
            if (length > kMaxRequestBytes)
                return 413;
        }
        if (*digit != '\0' && *digit != ' ' && *digit != '\t')
            return 400;
    }
    return Of(context).libraryParseHeader_(context, key, value);
}

int SoapEngine::Exchange(SoapSource& source, SoapSink& sink, AdminContext& admin) {
    source_ = &source;
    sink_ = &sink;
    admin_ = &admin;

    // The library turns keep-alive off again for an HTTP/1.0 request or "Connection: close".
    soap_->keep_alive = 1;
    // The library sends it with the next response header and then forgets it.
    soap_->http_extra_header = extraHeader_.empty() ? nullptr : extraHeader_.c_str();
    int result;
    if (const int begin = soap_begin_serve(soap_); begin != SOAP_OK) {
        // The library has already answered with a fault when it could.
        result = begin;
    } else if (ServeRequest(soap_) != SOAP_OK && soap_->error != SOAP_OK) {
        result = soap_->error;
        if (result < SOAP_STOP) {
            soap_send_fault(soap_);
        }
    } else {
        result = soap_->error;
    }
    if (result == SOAP_OK && soap_->error != SOAP_OK) {
        result = soap_->error;
    }

    soap_destroy(soap_);
    soap_end(soap_);
    source_ = nullptr;
    sink_ = nullptr;
    admin_ = nullptr;
    return result;
}

}  // namespace marlox

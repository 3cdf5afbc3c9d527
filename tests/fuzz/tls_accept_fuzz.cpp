// libFuzzer target: what follows the first byte of a connection that opens a TLS handshake
// (0x16: the connection takes the TLS path instead of reading an HTTP request): the server's
// TLS context (its policy, its certificate, its ALPN choice) accepting a handshake of any bytes,
// given as receives would cut them, through memory BIOs as the engine's streams drive OpenSSL.
// Whatever the bytes, the handshake completes or fails; it never hangs or crashes, and the
// server's answer stays small.
//
// Input: one byte choosing the receives' size (1 to 256 bytes), then the client's bytes.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/CTls.h"

namespace {

// A failed check names its line before the fuzzer keeps the input.
void Check(bool condition, unsigned line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "check failed at line %u\n", line);
        std::abort();
    }
}

SSL_CTX* ServerContext() {
    static marlox::TlsServerContext* context = [] {
        auto* made = new marlox::TlsServerContext;
        const std::string folder = "/tmp/marlox-fuzz-tls-" + std::to_string(::getpid());
        Check(::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST);
        std::string error;
        Check(made->Load("", "", folder + "/cert.pem", folder + "/key.pem", &error));
        return made;
    }();
    return context->Acquire();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    SSL_CTX* context = ServerContext();
    Check(context != nullptr);
    SSL* ssl = SSL_new(context);
    SSL_CTX_free(context);
    Check(ssl != nullptr);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    const size_t piece = 1 + data[0];
    size_t answered = 0;
    for (size_t at = 1; at < size;) {
        const size_t n = std::min(piece, size - at);
        Check(BIO_write(in, data + at, static_cast<int>(n)) == static_cast<int>(n));
        at += n;
        char plain[512];
        const int read = SSL_read(ssl, plain, sizeof plain);
        const int error = SSL_get_error(ssl, read);
        char flight[4096];
        int taken;
        while ((taken = BIO_read(out, flight, sizeof flight)) > 0)
            answered += static_cast<size_t>(taken);
        if (read <= 0 && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            break;
    }
    // One server flight (certificate and all) per client flight, and a few alerts.
    Check(answered <= 64 * 1024);
    SSL_free(ssl);
    ERR_clear_error();
    return 0;
}

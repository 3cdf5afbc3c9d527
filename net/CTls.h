#pragma once
// TLS for the engine's sockets: the server context (policy, certificate) and the per-connection
// stream state that CSocket drives.
//
// Design. A TLS connection is a CSocket with a TlsStream. The stream owns one SSL object and
// its two memory BIOs (the SSL object owns the BIOs once they are set); OpenSSL never touches
// the descriptor. The socket's receive and send operations keep their meaning for their
// callers (plaintext in, plaintext out, one completion each), and map onto the engine this way:
// - Recv: SSL_read into the caller's buffer. Plaintext already decrypted completes at once
//   (queued, never inside the call). SSL_ERROR_WANT_READ starts one raw engine receive of
//   ciphertext into the stream's input block; its completion writes the bytes into the read
//   BIO and tries SSL_read again. The handshake needs no stage of its own: the first SSL_read
//   of a connection in accept state carries it out, so the connection's first request receive
//   drives it, and a stalled handshake is a receive that never completes (the connection's
//   idle timeout covers it like any other receive).
// - Send: SSL_write of the caller's buffers (copied into one record when they are small), the
//   ciphertext taken out of the write BIO into the packet's own block, then a raw engine send
//   of that block by the same packet; its completion reports the plaintext length.
// - File send: the file is read in blocks of kFileBlock bytes (pread; a smaller file and its
//   head need a block of their size only), each block encrypted and sent by the same packet
//   before the next is read; the caller sees one completion.
// - Whatever SSL_read produces for the peer (handshake flights, alerts) leaves in a send of its
//   own, allocated per flush, before the stream waits for the peer again. What a read that
//   also produced plaintext made (the session ticket after the handshake) waits in the write
//   BIO and leaves with the next send's ciphertext: a new connection's answer and its ticket
//   share one segment.
// Every SSL call and every start of a ciphertext send happens under the stream's lock, so the
// engine's write order is the order in which the records were made, and a receive completing
// on one worker never meets a send starting on another inside OpenSSL. Handlers never run
// inside the lock's scope of another stream operation: completions are always queued.

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/CNetwork.h"

namespace marlox {

struct SslCtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The per-connection TLS state of a CSocket (see above). Used only by CSocket.
struct TlsStream {
    static constexpr size_t kInputBlock = size_t{17} * 1024;  // one full record and its header
    static constexpr size_t kFileBlock = size_t{128} * 1024;  // plaintext read per file step
    static constexpr size_t kCoalesce = size_t{16} * 1024;    // small buffers go out as one record

    explicit TlsStream(SSL* ssl);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    std::mutex lock;
    SSL* ssl;                         // owns rbio and wbio
    BIO* rbio;                        // ciphertext from the peer
    BIO* wbio;                        // ciphertext for the peer
    IoPacket* pendingRead = nullptr;  // the caller's receive waiting for ciphertext
    IoPacket readPacket;              // the raw receive of ciphertext
    bool peerEnded = false;           // the raw receive saw the end of the stream
    std::unique_ptr<char[]> input{new char[kInputBlock]};
    std::unique_ptr<char[]> fileBlock;  // made by the first file send
    size_t fileBlockSize = 0;
    char coalesce[kCoalesce];
};

// The server side's TLS configuration: the policy (TLS 1.2 and 1.3, forward-secret AEAD suites,
// ALPN http/1.1, stateless session tickets), the certificate chain and key, and their SHA-256
// fingerprint. Thread-safe: connections take a reference to the current context while the
// timer thread may replace it.
class TlsServerContext {
public:
    TlsServerContext() = default;

    // The generated certificate's whole validity, the day it starts in the past included: the
    // longest that clients accept for a certificate is 398 days.
    static constexpr int64_t kGeneratedDays = 397;
    // The generated certificate is made again when fewer days than this remain.
    static constexpr int64_t kRenewalDays = 30;

    // Loads certificateFile (PEM chain, leaf first) and keyFile (PEM). When both names are
    // empty, uses defaultCertificate/defaultKey, creating a self-signed ECDSA P-256
    // certificate there first when either file is missing, and again when the one there is
    // due (RenewalDue; *renewed is then set). False (error in *error) when nothing could be
    // loaded; a context loaded before stays in use.
    bool Load(const std::string& certificateFile, const std::string& keyFile, const std::string& defaultCertificate,
              const std::string& defaultKey, std::string* error, bool* renewed = nullptr);
    // Makes the generated certificate again when the one in use is due at time now (seconds
    // since the epoch) and loads it; a configured certificate is never touched. True when a
    // new certificate is now in use.
    bool RenewIfDue(int64_t now, std::string* error);

    // True when a generated certificate valid for lifetime seconds in all, of which remaining
    // are left (negative: expired), must be made again: fewer than kRenewalDays remain, or it
    // is valid for longer than kGeneratedDays (made by an older version of the server). A
    // generated certificate is also made again when it does not cover the machine's names
    // (Covers of MachineNames): an address was added or the host was renamed.
    static bool RenewalDue(int64_t lifetime, int64_t remaining);
    // Loads the files again when their modification time or size changed since the last load.
    // True when a new certificate is now in use.
    bool ReloadIfChanged(std::string* error);

    // A new reference to the current context (the caller frees it), null when none.
    SSL_CTX* Acquire() const;
    // "AB:CD:..." of the current certificate's DER encoding; empty when none.
    std::string Fingerprint() const;

    // The policy applied to a fresh context; public for tests. Null on failure.
    static SslCtxPtr MakeContext();
    // Writes a new self-signed certificate and key (mode 0600) for the machine's names and
    // addresses (MachineNames). False on failure.
    static bool CreateSelfSigned(const std::string& certificateFile, const std::string& keyFile, std::string* error);

    // The subject alternative names a generated certificate carries, as the certificate
    // extension writes them: "DNS:" the host name, "DNS:localhost", "IP:127.0.0.1", then "IP:"
    // each address of addresses (the machine's local addresses), in that order, each once.
    static std::vector<std::string> GeneratedNames(std::string_view host, const std::vector<sockaddr_in>& addresses);
    // GeneratedNames of this machine as it is now (its host name and ReadAddressList).
    static std::vector<std::string> MachineNames();
    // True when the certificate's subject alternative names hold every one of names ("DNS:"
    // names compared without regard to case): a visitor at any of them meets no name mismatch.
    static bool Covers(const X509* certificate, const std::vector<std::string>& names);

private:
    struct Stamp {
        time_t mtime = 0;
        long mtimeNs = 0;
        int64_t size = -1;
        bool operator==(const Stamp&) const = default;
    };
    static Stamp StampOf(const std::string& file);
    bool LoadFiles(const std::string& certificateFile, const std::string& keyFile, std::string* error);

    mutable std::mutex lock_;
    SslCtxPtr context_;
    std::string fingerprint_;
    std::string certificateFile_;
    std::string keyFile_;
    Stamp certificateStamp_;
    Stamp keyStamp_;
    bool generated_ = false;  // the files in use are the generated certificate's
};

// The text of OpenSSL's error queue (emptied), for traces.
std::string TlsErrorText();

}  // namespace marlox

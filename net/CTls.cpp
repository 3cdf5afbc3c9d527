/*
 * Builds the server side of TLS on OpenSSL and keeps its certificate current. Load settles which
 * certificate and key files to use, making a self-signed pair when none are named, and LoadFiles
 * turns them into a fresh SSL_CTX that replaces the shared one under lock_. Later calls to
 * RenewIfDue and ReloadIfChanged go through LoadFiles again, so a failed attempt leaves the
 * previous context in service. Connections take a counted reference with Acquire and keep it
 * across a swap. TlsStream then runs one connection's handshake and records through memory buffers
 * instead of a socket.
 */
#include "net/CTls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/FileDescriptor.h"
#include "base/fs/OwnFiles.h"
#include "net/NetAddress.h"

namespace marlox {

namespace {

// TLS 1.2 suites: ephemeral ECDH and AEAD only. TLS 1.3 suites are all AEAD with ephemeral
// key exchange; OpenSSL's default list of them stays.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// ALPN wire form: a length byte, then the name. The 8 counts the characters of "http/1.1", and
// there is no terminating zero.
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr long kDaySeconds = 86400;

// The three deleters here let unique_ptr release OpenSSL objects on the early returns below.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Offers http/1.1 when the client lists it; a client that lists only other protocols goes on
// without ALPN (it then speaks HTTP/1.1 or gives up, as it would with any HTTP/1.1 server).
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
    unsigned char* selected = nullptr;
    // Without an overlap OpenSSL still points selected at a fallback protocol, so *out is set only
    // after a negotiated result.
    if (SSL_select_next_proto(&selected, outLength, kAlpnHttp11, sizeof(kAlpnHttp11), in, inLength) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// Callers may pass a null error when they do not want the text.
void SetError(std::string* error, const std::string& text) {
    if (error)
        *error = text;
}

// Writes text to path through a temporary file in the same folder, with mode, then renames it
// over path: a reader never sees half a key, and the key is never readable by others.
bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode) {
    // The sibling name keeps the rename within one file system. A leftover from an interrupted run
    // is removed first, because O_EXCL below refuses an existing file.
    std::string temporary = path + ".tmp";
    ::unlink(temporary.c_str());
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    const int fd = file.Get();
    if (fd < 0)
        return false;
    // A key or a certificate of the server: no share may serve it, also while it is written.
    fs::OwnFiles::AddOpen(temporary, fd);
    // write may take only part of the text, so the loop continues from done. An error or a zero
    // result leaves done short of the size, which makes ok false below.
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // The umask can narrow the mode given to open, so fchmod sets it exactly. fsync comes before
    // the rename so that a crash does not leave the final name on unwritten data.
    bool ok = done == text.size() && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    // The temporary name is dropped whether or not the rename worked. Registering the final path
    // needs the descriptor, so it happens before Close.
    fs::OwnFiles::Remove(temporary);
    if (ok)
        fs::OwnFiles::AddOpen(path, fd);
    // Close stands first in the condition so that it runs even when an earlier step failed.
    ok = file.Close() == 0 && ok;
    if (ok)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
    long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// The generated certificate's file read back; null when it cannot be read.
std::unique_ptr<X509, X509Free> ReadCertificate(const std::string& file) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(file.c_str(), "r"));
    if (!bio)
        return nullptr;
    return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Seconds from one certificate time to another; false when either cannot be read.
bool SecondsBetween(const ASN1_TIME* from, const ASN1_TIME* to, int64_t& seconds) {
    int days = 0;
    int rest = 0;
    // Both parts carry the same sign: 1 day and 3600 seconds give 90000, and a `to` that lies
    // before `from` gives a negative result.
    if (ASN1_TIME_diff(&days, &rest, from, to) != 1)
        return false;
    seconds = int64_t{days} * kDaySeconds + rest;
    return true;
}

// True when the certificate is due for renewal at now (seconds since the epoch).
bool CertificateDue(const X509* certificate, int64_t now) {
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> present(ASN1_TIME_set(nullptr, static_cast<time_t>(now)),
                                                                  &ASN1_TIME_free);
    int64_t lifetime = 0;
    int64_t remaining = 0;
    // A time that cannot be read is a certificate of another origin: it is left as it is.
    if (!present || !SecondsBetween(X509_get0_notBefore(certificate), X509_get0_notAfter(certificate), lifetime) ||
        !SecondsBetween(present.get(), X509_get0_notAfter(certificate), remaining))
        return false;
    return TlsServerContext::RenewalDue(lifetime, remaining);
}

// value uses the syntax of OpenSSL configuration files. The certificate is passed as both issuer
// and subject because it signs itself.
bool AddExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension)
        return false;
    // X509_add_ext stores a copy (-1 appends it), so the extension is freed here on success and on
    // failure.
    bool ok = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

}  // namespace

// Empties the calling thread's OpenSSL error queue, oldest entry first, joined by "; ". A second
// call straight afterwards returns an empty string, so the text has to be kept from the first.
std::string TlsErrorText() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof(line));
        if (!text.empty())
            text += "; ";
        text += line;
    }
    return text;
}

// Takes ownership of ssl_. Received bytes are to be put into rbio, and bytes to send are collected
// from wbio; the SSL object itself does no socket I/O.
TlsStream::TlsStream(SSL* ssl_) : ssl(ssl_), rbio(BIO_new(BIO_s_mem())), wbio(BIO_new(BIO_s_mem())) {
    // An empty read BIO answers "retry" rather than end of stream.
    BIO_set_mem_eof_return(rbio, -1);
    BIO_set_mem_eof_return(wbio, -1);
    SSL_set_bio(ssl, rbio, wbio);  // the SSL object owns both from here
    SSL_set_accept_state(ssl);
}

// SSL_free also releases both BIOs, so they must not be freed separately.
TlsStream::~TlsStream() { SSL_free(ssl); }

// Returns a context with the protocol settings but no certificate yet, or null on failure;
// LoadFiles adds the certificate and key.
SslCtxPtr TlsServerContext::MakeContext() {
    SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context)
        return nullptr;
    SSL_CTX* c = context.get();
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 || SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1)
        return nullptr;
    // With server preference on, the order of kTls12Ciphers decides among the suites that a TLS
    // 1.2 client also offers.
    SSL_CTX_set_options(
        c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_SINGLE_ECDH_USE);
    // Idle keep-alive connections give their record buffers back.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    // Resumption by stateless tickets only: no server-side cache that grows with clients.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    // Ties resumed sessions to this server's use of TLS. The subtraction drops the terminating
    // zero, leaving 12 bytes.
    static const unsigned char kSessionContext[] = "marlox-https";
    SSL_CTX_set_session_id_context(c, kSessionContext, sizeof(kSessionContext) - 1);
    // One ticket per full TLS 1.3 handshake instead of OpenSSL's default of two.
    SSL_CTX_set_num_tickets(c, 1);
    SSL_CTX_set_alpn_select_cb(c, &SelectAlpn, nullptr);
    return context;
}

// Makes a new key each time, not just a new certificate, so the fingerprint changes with every
// renewal. In the chain below ok short-circuits: after the first failure the remaining certificate
// steps are skipped and a single error is reported.
bool TlsServerContext::CreateSelfSigned(const std::string& certificateFile, const std::string& keyFile,
                                        std::string* error) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, X509Free> certificate(X509_new());
    if (!key || !certificate) {
        SetError(error, "cannot make a key: " + TlsErrorText());
        return false;
    }
    // One byte is held back so that a truncated host name still ends in zero. The fallback matches
    // what GeneratedNames uses for an empty host.
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0')
        std::strcpy(host, "localhost");
    // Renewed certificates can carry the same issuer name, so the serial has to tell them apart.
    // Clearing the top bit (0xF3 becomes 0x73) still leaves 127 random bits.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof(serial)) != 1) {
        SetError(error, "no random serial");
        return false;
    }
    serial[0] &= 0x7F;  // a positive number
    BIGNUM* serialNumber = BN_bin2bn(serial, sizeof(serial), nullptr);
    bool ok = serialNumber && BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(certificate.get())) != nullptr;
    BN_free(serialNumber);
    X509* x = certificate.get();
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    ok = ok && X509_set_version(x, 2) == 1;
    // A day back: a client whose clock is a little behind still accepts it.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -kDaySeconds) != nullptr;
    // Running from one day back to kGeneratedDays - 1 days ahead gives a span of kGeneratedDays
    // days, the figure RenewalDue compares the lifetime with.
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(x), (kGeneratedDays - 1) * kDaySeconds) != nullptr;
    // name belongs to the certificate: the entries added to it change the subject directly, and it
    // must not be freed here.
    X509_NAME* name = X509_get_subject_name(x);
    ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>("Marlox Server"), -1, -1, 0) == 1;
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host), -1,
                                          -1, 0) == 1;
    ok = ok && X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, key.get()) == 1;
    std::string names;
    for (const std::string& one : GeneratedNames(host, ReadAddressList()))
        names += (names.empty() ? "" : ",") + one;
    ok = ok && AddExtension(x, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExtension(x, NID_key_usage, "critical,digitalSignature");
    ok = ok && AddExtension(x, NID_ext_key_usage, "serverAuth");
    // "hash" is computed from the certificate's public key, so X509_set_pubkey has to come before
    // this.
    ok = ok && AddExtension(x, NID_subject_key_identifier, "hash");
    ok = ok && AddExtension(x, NID_subject_alt_name, names);
    // Signing comes last because the signature covers the fields and extensions set above.
    // X509_sign returns the signature's length, hence the test for a positive value.
    ok = ok && X509_sign(x, key.get(), EVP_sha256()) > 0;
    if (!ok) {
        SetError(error, "cannot make the certificate: " + TlsErrorText());
        return false;
    }
    // Both texts are completed in memory before a file is touched, so an encoding failure leaves
    // the existing pair alone. The key is written without a passphrase.
    std::unique_ptr<BIO, BioFree> keyText(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BioFree> certificateText(BIO_new(BIO_s_mem()));
    if (!keyText || !certificateText ||
        PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(certificateText.get(), x) != 1) {
        SetError(error, "cannot encode the certificate: " + TlsErrorText());
        return false;
    }
    // The key first: a certificate file never exists without its key.
    if (!WriteFileAtomically(keyFile, BioText(keyText.get()), 0600) ||
        !WriteFileAtomically(certificateFile, BioText(certificateText.get()), 0644)) {
        SetError(error, "cannot write " + certificateFile + " or " + keyFile + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

std::vector<std::string> TlsServerContext::GeneratedNames(std::string_view host,
                                                          const std::vector<sockaddr_in>& addresses) {
    std::vector<std::string> names;
    const auto add = [&names](std::string name) {
        for (const std::string& present : names) {
            if (present == name)
                return;
        }
        names.push_back(std::move(name));
    };
    add("DNS:" + std::string(host.empty() ? std::string_view("localhost") : host));
    add("DNS:localhost");
    add("IP:127.0.0.1");
    for (const sockaddr_in& address : addresses) {
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)))
            add(std::string("IP:") + text);
    }
    return names;
}

// Uses the same sources as CreateSelfSigned, so the result can be compared with a generated
// certificate. A failed host lookup becomes "localhost" in GeneratedNames.
std::vector<std::string> TlsServerContext::MachineNames() {
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0)
        host[0] = '\0';
    return GeneratedNames(host, ReadAddressList());
}

// True when each wanted name is in the certificate; extra names in it do no harm. A machine that
// gains an address is therefore no longer covered, while one that loses an address still is. An
// empty list is covered by any certificate.
bool TlsServerContext::Covers(const X509* certificate, const std::vector<std::string>& names) {
    std::vector<std::string> present;
    // This is a decoded copy that must be freed, or null when the extension is absent; then
    // present stays empty and no wanted name is found.
    auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (general) {
        for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
            const GENERAL_NAME* one = sk_GENERAL_NAME_value(general, i);
            if (one->type == GEN_DNS) {
                const ASN1_IA5STRING* dns = one->d.dNSName;
                // The stored length is used rather than a terminating zero, so a name with an
                // embedded zero is not cut to a shorter one that might match.
                std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                 static_cast<size_t>(ASN1_STRING_length(dns)));
                for (char& c : text)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                present.push_back("DNS:" + text);
            } else if (one->type == GEN_IPADD && ASN1_STRING_length(one->d.iPAddress) == 4) {
                // Four bytes mean IPv4. IPv6 entries have 16 and are passed over, as
                // GeneratedNames produces none.
                char text[INET_ADDRSTRLEN];
                if (::inet_ntop(AF_INET, ASN1_STRING_get0_data(one->d.iPAddress), text, sizeof(text)))
                    present.push_back(std::string("IP:") + text);
            }
        }
        GENERAL_NAMES_free(general);
    }
    for (std::string wanted : names) {
        if (wanted.rfind("DNS:", 0) == 0) {
            for (char& c : wanted)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Lowercasing also changed the prefix, so it is put back: "DNS:MyBox" becomes
            // "dns:mybox", then "DNS:mybox", the form used in present.
            wanted.replace(0, 4, "DNS:");
        }
        bool found = false;
        for (const std::string& have : present)
            found = found || have == wanted;
        if (!found)
            return false;
    }
    return true;
}

// Modification time to the nanosecond plus size. A missing file gives the default stamp, so a file
// that disappears or returns is seen as a change.
TlsServerContext::Stamp TlsServerContext::StampOf(const std::string& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return Stamp{};
    return Stamp{info.st_mtim.tv_sec, info.st_mtim.tv_nsec, static_cast<int64_t>(info.st_size)};
}

// Prepares the new context without holding lock_ and takes the lock only to publish it, so Acquire
// is not held up by file reads. The caller must not hold lock_.
bool TlsServerContext::LoadFiles(const std::string& certificateFile, const std::string& keyFile, std::string* error) {
    // The stamps are taken before reading: a file replaced while it is read is read again at
    // the next check.
    Stamp certificateStamp = StampOf(certificateFile);
    Stamp keyStamp = StampOf(keyFile);
    // The key (and its certificate) are the server's, wherever they lie: no share serves them.
    fs::OwnFiles::Add(certificateFile);
    fs::OwnFiles::Add(keyFile);
    SslCtxPtr context = MakeContext();
    if (!context) {
        SetError(error, "cannot make the TLS context: " + TlsErrorText());
        return false;
    }
    // The chain file holds the server's certificate first, then any intermediates. The last check
    // rejects a key that does not belong to that certificate.
    if (SSL_CTX_use_certificate_chain_file(context.get(), certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
        SetError(error, "cannot load " + certificateFile + " / " + keyFile + ": " + TlsErrorText());
        // context_ is left untouched, so a context loaded earlier stays in use. Stamps move on
        // only when the failing files are the current ones.
        std::lock_guard<std::mutex> guard(lock_);
        // A broken file is not retried until it changes again.
        if (certificateFile == certificateFile_ && keyFile == keyFile_) {
            certificateStamp_ = certificateStamp;
            keyStamp_ = keyStamp;
        }
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    X509* leaf = SSL_CTX_get0_certificate(context.get());
    if (!leaf || X509_digest(leaf, EVP_sha256(), digest, &digestLength) != 1) {
        SetError(error, "cannot hash the certificate");
        return false;
    }
    std::string fingerprint;
    static const char kHex[] = "0123456789ABCDEF";
    // Two hex digits per byte with colons between: bytes 0x3F and 0xA7 become "3F:A7". SHA-256's
    // 32 bytes give 95 characters.
    for (unsigned int i = 0; i < digestLength; ++i) {
        if (i)
            fingerprint += ':';
        fingerprint += kHex[digest[i] >> 4];
        fingerprint += kHex[digest[i] & 15];
    }
    // Context, fingerprint, names and stamps change under one lock, so a reader does not see a mix
    // of two certificates. Connections holding the old context keep it alive through their own
    // references.
    std::lock_guard<std::mutex> guard(lock_);
    context_ = std::move(context);
    fingerprint_ = std::move(fingerprint);
    certificateFile_ = certificateFile;
    keyFile_ = keyFile;
    certificateStamp_ = certificateStamp;
    keyStamp_ = keyStamp;
    return true;
}

// Both limits are strict: exactly kRenewalDays days left, or a lifetime of exactly kGeneratedDays
// days, is not yet due. The second test replaces certificates issued for a longer span.
bool TlsServerContext::RenewalDue(int64_t lifetime, int64_t remaining) {
    return remaining < kRenewalDays * kDaySeconds || lifetime > kGeneratedDays * kDaySeconds;
}

// Two empty names select the default pair, which is generated if needed; two given names are
// loaded as they are; one alone is an error.
bool TlsServerContext::Load(const std::string& certificateFile, const std::string& keyFile,
                            const std::string& defaultCertificate, const std::string& defaultKey, std::string* error,
                            bool* renewed) {
    if (renewed)
        *renewed = false;
    if (certificateFile.empty() && keyFile.empty()) {
        // One missing file is enough to remake both, since a new key needs a new certificate.
        const bool missing = ::access(defaultCertificate.c_str(), F_OK) != 0 || ::access(defaultKey.c_str(), F_OK) != 0;
        bool due = false;
        if (!missing) {
            // A file that cannot be read is not made again here: loading it reports why.
            const std::unique_ptr<X509, X509Free> present = ReadCertificate(defaultCertificate);
            due = present && (CertificateDue(present.get(), static_cast<int64_t>(std::time(nullptr))) ||
                              !Covers(present.get(), MachineNames()));
        }
        if ((missing || due) && !CreateSelfSigned(defaultCertificate, defaultKey, error))
            return false;
        // Tells a replaced certificate from a first one, which reports false. It is set before
        // loading, so it can be true even when Load then fails.
        if (renewed)
            *renewed = due;
        const bool loaded = LoadFiles(defaultCertificate, defaultKey, error);
        if (loaded) {
            std::lock_guard<std::mutex> guard(lock_);
            generated_ = true;
        }
        return loaded;
    }
    if (certificateFile.empty() || keyFile.empty()) {
        SetError(error, "the certificate and its key must both be named");
        return false;
    }
    const bool loaded = LoadFiles(certificateFile, keyFile, error);
    if (loaded) {
        // LoadFiles has released lock_ by now; the mutex is not recursive, so it could not be held
        // across that call. Clearing generated_ keeps RenewIfDue from overwriting files named by
        // the caller.
        std::lock_guard<std::mutex> guard(lock_);
        generated_ = false;
    }
    return loaded;
}

// False means either that nothing was due or that renewal failed; only a failure writes to error,
// so clear it beforehand to tell them apart.
bool TlsServerContext::RenewIfDue(int64_t now, std::string* error) {
    std::string certificateFile, keyFile;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!generated_ || !context_)
            return false;
        const X509* leaf = SSL_CTX_get0_certificate(context_.get());
        if (!leaf || (!CertificateDue(leaf, now) && Covers(leaf, MachineNames())))
            return false;
        // The names are copied so that the lock can be dropped before the slow key generation and
        // before LoadFiles takes it again.
        certificateFile = certificateFile_;
        keyFile = keyFile_;
    }
    return CreateSelfSigned(certificateFile, keyFile, error) && LoadFiles(certificateFile, keyFile, error);
}

// False covers both unchanged files and a failed load. If a new certificate arrives before its
// key, the mismatch fails once and the old context stays; when the key arrives its stamp differs,
// and the pair is loaded.
bool TlsServerContext::ReloadIfChanged(std::string* error) {
    std::string certificateFile, keyFile;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Names are stored by the first successful load, so before that there is nothing to watch.
        if (certificateFile_.empty())
            return false;
        if (StampOf(certificateFile_) == certificateStamp_ && StampOf(keyFile_) == keyStamp_)
            return false;
        certificateFile = certificateFile_;
        keyFile = keyFile_;
    }
    return LoadFiles(certificateFile, keyFile, error);
}

SSL_CTX* TlsServerContext::Acquire() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!context_)
        return nullptr;
    // The reference is added under the lock; otherwise a concurrent LoadFiles could free the
    // context before the caller holds it. The caller releases it with SSL_CTX_free.
    SSL_CTX_up_ref(context_.get());
    return context_.get();
}

// Returns a copy, empty until a certificate has been loaded.
std::string TlsServerContext::Fingerprint() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fingerprint_;
}

}  // namespace marlox

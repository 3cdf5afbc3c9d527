/*
 * Receives files in pieces that a client can resume after a cut, over two protocols: tus 1.0.0,
 * and a draft whose requests carry Upload-Complete. The Serve functions check the headers, put
 * their values into one CResumableUpload held by the connection, and call Start. From there
 * prepare runs on the blocking pool, prepared either answers or reads the body through body_data
 * and body_end, then finish runs on the pool and finished sends. The pool jobs send nothing: they
 * leave a status, text and header lines that send writes. A shared set of busy keys keeps two
 * requests from appending to one upload at once.
 */
#include "web/resumable/ResumableUpload.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "base/fs/FolderTrees.h"
#include "config/CLoadConfig.h"
#include "http/http_range.h"
#include "http/http_response.h"
#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "users/CUser.h"
#include "users/VfsCursor.h"
#include "users/policy/AccessPolicy.h"
#include "web/DravoHTTP.h"
#include "web/dav/DavRoutes.h"
#include "web/files/FileOperations.h"
#include "web/files/Upload.h"

namespace marlox {

namespace {

// Compared character for character with the request's Tus-Resumable, so a client naming another
// version gets 412.
constexpr std::string_view kTusVersion = "1.0.0";
constexpr std::string_view kTusExtensions =
    "creation,creation-with-upload,creation-defer-length,termination,expiration,checksum,concatenation";
constexpr std::string_view kTusChecksums = "sha1,sha256";
constexpr std::string_view kTusBodyType = "application/offset+octet-stream";
constexpr std::string_view kDraftInteropVersion = "10";
constexpr std::string_view kDraftBodyType = "application/partial-upload";
constexpr std::string_view kProblemTypes = "https://iana.org/assignments/http-problem-types#";

// Atomics, since requests read these while a configuration load may store new values. The values
// do not depend on one another, so relaxed loads are enough. A maximum of 0 means no limit.
std::atomic<int> g_maxMiB{0};
std::atomic<int> g_reserveMiB{kDefaultUploadReserveMiB};
std::atomic<int> g_idleSeconds{kDefaultUploadIdleSeconds};
std::atomic<int> g_partMiB{kDefaultUploadPartMiB};

// Uploads a request acts on now, by staging folder and id: one request per upload at a time.
std::mutex g_busyLock;
// Keys are "device:inode:id" of the staging folder, as acquire_busy builds them. g_busyLock must
// be held for each access.
std::set<std::string> g_busy;

std::string HttpDate(int64_t seconds) {
    char text[kHttpDateLength + 1];
    FormatHttpDate(seconds, text);
    text[kHttpDateLength] = 0;
    return std::string(text, kHttpDateLength);
}

// Names are compared in lower case, which ParseChecksum has produced. Null stands for an algorithm
// the server does not take, and TakeChecksum turns it into a 400. A new algorithm also needs its
// digest length there and its name in kTusChecksums.
const EVP_MD* DigestOf(std::string_view algorithm) {
    if (algorithm == "sha1")
        return EVP_sha1();
    if (algorithm == "sha256")
        return EVP_sha256();
    return nullptr;
}

int64_t Seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// The URL's path as the client wrote it (an absolute-form target loses its scheme and host).
std::string RawPath(std::string_view uri) {
    if (!uri.empty() && uri.front() != '/') {
        const size_t scheme = uri.find("://");
        const size_t slash = scheme == std::string_view::npos ? uri.find('/') : uri.find('/', scheme + 3);
        uri = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
    }
    return std::string(uri.substr(0, uri.find_first_of("?#")));
}

// The text is moved into the connection's textBody because the parameter ends with this call. With
// tus false the two tus headers are left out, which is what a client of the draft expects.
void SendPlain(DravoHTTP& connection, int code, std::string text, bool tus) {
    connection.textBody = std::move(text);
    if (tus) {
        connection.send_answer(code, ReasonPhrase(code), "text/plain; charset=utf-8", connection.textBody,
                               {{"Tus-Resumable", kTusVersion}, {"Tus-Version", kTusVersion}});
        return;
    }
    connection.send_answer(code, ReasonPhrase(code), "text/plain; charset=utf-8", connection.textBody);
}

// Walks the tree depth first and keeps the real folders with an absolute path. The set folds a
// folder mapped at several places into one entry, so ExpireUploads visits it once.
void CollectMappedFolders(const VfsNode& node, std::set<std::string>& out) {
    if (!node.realPath.empty() && node.realPath[0] == '/' && node.fileType == 1)
        out.insert(node.realPath);
    for (const auto& child : node.children)
        CollectMappedFolders(*child.second, out);
}

// Makes the upload object for the connection's request, as its handlerObject; null when the
// request was answered already.
CResumableUpload* MakeUpload(DravoHTTP& connection, ResumableKind kind) {
    // A refused origin has been answered by the check itself, so null here tells the caller to
    // return without sending anything.
    if (connection.foreign_origin_refused())
        return nullptr;
    std::shared_ptr<const VfsNode> root;
    if (connection.currentUser())
        root = connection.currentUser()->GetFileSystem();
    if (!root) {
        SendPlain(connection, 404, "There is no such folder.", true);
        return nullptr;
    }
    auto* upload = new CResumableUpload(connection, kind);
    // The connection owns the object from here on. Callers may therefore return early, as after a
    // failed TakeChecksum, without deleting it.
    connection.handlerObject.reset(upload);
    // The upload shares ownership of the tree and copies the name and path, so the pool job does
    // not depend on the user's current tree staying in place. folderUrl keeps the client's own
    // encoding, since it is sent back in Location.
    upload->root = std::move(root);
    upload->userName = std::string(connection.principal().name);
    upload->folderPath = connection.request.path;
    upload->folderUrl = RawPath(connection.request.uri);
    upload->locks = std::make_unique<WriteCheck>(connection);
    return upload;
}

// A missing header and an empty one both come back empty. Where the difference matters, as for
// Upload-Length, the code asks HasHeader or FindHeader.
std::string_view HeaderValue(const DravoHTTP& connection, std::string_view name) {
    const http_header_option* header = connection.request.FindHeader(name);
    return header == nullptr ? std::string_view() : header->value;
}

bool HasHeader(const DravoHTTP& connection, std::string_view name) {
    return connection.request.FindHeader(name) != nullptr;
}

// The checksum header of a request, checked; false when answered.
bool TakeChecksum(DravoHTTP& connection, CResumableUpload& upload) {
    const std::string_view checksum = HeaderValue(connection, "Upload-Checksum");
    // Without the header checksumAlgorithm stays empty, and prepared then computes no digest.
    if (checksum.empty())
        return true;
    if (!ParseChecksum(checksum, upload.checksumAlgorithm, upload.checksumDigest) ||
        DigestOf(upload.checksumAlgorithm) == nullptr) {
        SendPlain(connection, 400, "Upload-Checksum names sha1 or sha256 and a base64 digest.", true);
        return false;
    }
    // A SHA-1 digest has 20 bytes and a SHA-256 digest 32. DigestOf has let through only these two
    // names, so anything that is not sha1 is sha256 here.
    const size_t expected = upload.checksumAlgorithm == "sha1" ? 20 : 32;
    if (upload.checksumDigest.size() != expected) {
        SendPlain(connection, 400, "The Upload-Checksum digest has the wrong length.", true);
        return false;
    }
    return true;
}

// All header checks that need no disk are made here, before an upload object exists. The folder,
// rights, locks and free space are left to prepare, which may block.
void ServeTusCreation(DravoHTTP& connection) {
    if (HeaderValue(connection, "Tus-Resumable") != kTusVersion) {
        SendPlain(connection, 412, "This server speaks tus 1.0.0.", true);
        return;
    }
    const std::string_view concat = HeaderValue(connection, "Upload-Concat");
    // "final;" is followed by the parts' URLs, which is why parsing starts at character 6. A value
    // shorter than that just compares unequal.
    const bool final = concat.substr(0, 6) == "final;";
    const bool partial = concat == "partial";
    if (!concat.empty() && !final && !partial) {
        SendPlain(connection, 400, "Upload-Concat is \"partial\" or \"final;\" and the parts' URLs.", true);
        return;
    }
    std::vector<std::string> parts;
    if (final && !ParseConcatFinal(concat.substr(6), parts)) {
        SendPlain(connection, 400, "Upload-Concat final names the parts by their URLs.", true);
        return;
    }
    // -1 means the length is not known. When a client sends both Upload-Length and
    // Upload-Defer-Length: 1, the stated length counts and deferLength ends up false. A final
    // upload takes its length from its parts instead.
    int64_t length = -1;
    bool defer = false;
    if (!final) {
        const http_header_option* lengthHeader = connection.request.FindHeader("Upload-Length");
        defer = HeaderValue(connection, "Upload-Defer-Length") == "1";
        if (lengthHeader != nullptr) {
            length = ParseLength(lengthHeader->value);
            if (length < 0) {
                SendPlain(connection, 400, "Upload-Length is a decimal number of bytes.", true);
                return;
            }
        } else if (!defer) {
            SendPlain(connection, 400, "A new upload says its Upload-Length (or Upload-Defer-Length: 1).", true);
            return;
        }
    }
    const std::string_view metadata = HeaderValue(connection, "Upload-Metadata");
    std::string fileName;
    // A partial upload needs no file name, because it is never put in place by itself: it only
    // supplies bytes to a later final upload.
    if (!partial) {
        if (!MetadataValue(metadata, "filename", fileName) || fileName.empty()) {
            SendPlain(connection, 400, "Upload-Metadata gives the file's name (filename, base64).", true);
            return;
        }
        if (const char* problem = NameProblem(fileName)) {
            SendPlain(connection, 400, problem, true);
            return;
        }
    }
    const bool hasBody = connection.content_length() > 0 || connection.is_chunked_request();
    // A final upload is made from bytes already on the server, so a body with it is refused
    // whatever its type.
    if (hasBody && (final || HeaderValue(connection, "Content-Type") != kTusBodyType)) {
        SendPlain(connection, 415, "The bytes of an upload are sent as application/offset+octet-stream.", true);
        return;
    }
    CResumableUpload* upload = MakeUpload(connection, final ? RESUMABLE_CONCAT : RESUMABLE_CREATE);
    if (upload == nullptr)
        return;
    if (!TakeChecksum(connection, *upload))
        return;
    upload->fileName = std::move(fileName);
    upload->length = length;
    upload->deferLength = defer && length < 0;
    upload->partial = partial;
    upload->parts = std::move(parts);
    upload->metadata.assign(metadata);
    upload->withBody = hasBody;
    upload->offset = 0;
    upload->Start();
}

// The length of the request's body: 0 without one, -1 when chunked (known at its end).
int64_t BodyLength(const DravoHTTP& connection) {
    switch (connection.body_framing()) {
        case CHTTP::FRAMING_NONE:
            return 0;
        case CHTTP::FRAMING_LENGTH:
            return connection.content_length() < 0 ? 0 : connection.content_length();
        default:
            return -1;
    }
}

// Type and title go into the JSON text as they stand, so callers must pass words without quotes,
// backslashes or control characters.
void SendProblem(DravoHTTP& connection, int code, std::string_view type, std::string_view title) {
    connection.textBody = "{\"type\":\"" + std::string(kProblemTypes) + std::string(type) + "\",\"title\":\"" +
                          std::string(title) + "\"}";
    connection.send_answer(code, ReasonPhrase(code), "application/problem+json", connection.textBody,
                           {{"Upload-Complete", "?0"}});
}

void ServeDraftCreation(DravoHTTP& connection) {
    bool complete = false;
    if (!ParseBoolean(HeaderValue(connection, "Upload-Complete"), complete)) {
        SendPlain(connection, 400, "Upload-Complete is ?0 or ?1.", false);
        return;
    }
    std::string folder;
    std::string name;
    // In the draft the request's path is that of the file to be made, so it is split into the
    // folder and the new name. In tus the path is the folder, and the name comes from the
    // metadata.
    if (!SplitLastElement(connection.request.path, folder, name)) {
        SendPlain(connection, 400, "An upload is sent to the URL of the file it makes.", false);
        return;
    }
    if (const char* problem = NameProblem(name)) {
        SendPlain(connection, 400, problem, false);
        return;
    }
    int64_t length = -1;
    if (HasHeader(connection, "Upload-Length")) {
        length = ParseLength(HeaderValue(connection, "Upload-Length"));
        if (length < 0) {
            SendPlain(connection, 400, "Upload-Length is a number of bytes.", false);
            return;
        }
    }
    const int64_t body = BodyLength(connection);
    // A complete upload with a body of known length fixes the file's length. With a body of 500
    // bytes and no Upload-Length, length becomes 500; with Upload-Length 600 the two disagree and
    // the answer is 400. A chunked body gives -1 and is settled in finish_draft.
    if (complete && body >= 0) {
        if (length >= 0 && length != body) {
            SendProblem(connection, 400, "inconsistent-upload-length", "inconsistent length values for upload");
            return;
        }
        length = body;
    }
    // This also covers an unfinished upload: Upload-Length 600 with a body of 500 passes, since
    // 100 bytes may follow, but a body of 700 is refused.
    if (length >= 0 && body > length) {
        SendProblem(connection, 400, "inconsistent-upload-length", "inconsistent length values for upload");
        return;
    }
    const std::string raw = RawPath(connection.request.uri);
    CResumableUpload* upload = MakeUpload(connection, RESUMABLE_CREATE);
    if (upload == nullptr)
        return;
    upload->protocol = PROTOCOL_DRAFT;
    // MakeUpload has put the file's own path and URL here; both are replaced by the folder's. For
    // the URL "/a/b.txt" the last slash is at 2, so the first three characters, "/a/", are kept.
    upload->folderPath = folder;
    upload->folderUrl = raw.substr(0, raw.rfind('/') + 1);
    upload->fileName = std::move(name);
    upload->uploadComplete = complete;
    upload->length = length;
    upload->contentLength = body;
    // True even for an empty body, so that a draft creation takes the path through the 104 answer,
    // body_end and finish_draft, where an upload declared complete is put in place.
    upload->withBody = true;
    upload->offset = 0;
    upload->Start();
}

}  // namespace

// --- Settings -----------------------------------------------------------------------------

UploadLimits CurrentUploadLimits() {
    UploadLimits limits;
    // The value is widened to 64 bits before the shift: 4096 MiB is 4294967296 bytes, which a
    // 32-bit int cannot hold.
    limits.maxBytes = int64_t{g_maxMiB.load(std::memory_order_relaxed)} << 20;
    limits.reserveBytes = int64_t{g_reserveMiB.load(std::memory_order_relaxed)} << 20;
    limits.idleSeconds = g_idleSeconds.load(std::memory_order_relaxed);
    limits.partMiB = g_partMiB.load(std::memory_order_relaxed);
    return limits;
}

// One function serves both loading and saving. The locals start from the current settings, so a
// save writes those, and the atomics are stored only when the configuration is being read.
void ConfigureResumableUploads(CLoadConfig& config) {
    int maxMiB = g_maxMiB.load();
    int reserveMiB = g_reserveMiB.load();
    int idle = g_idleSeconds.load();
    int partMiB = g_partMiB.load();
    config.ExchangeInt("UploadMaxMiB", maxMiB, 0);
    config.ExchangeInt("UploadPartMiB", partMiB, kDefaultUploadPartMiB);
    config.ExchangeInt("UploadReserveMiB", reserveMiB, kDefaultUploadReserveMiB);
    config.ExchangeInt("UploadIdleSeconds", idle, kDefaultUploadIdleSeconds);
    if (!config.IsWriting()) {
        // Out-of-range settings are pulled to the nearest usable value: a negative maximum becomes
        // 0, meaning no limit, and the idle time and part size are at least 1.
        g_maxMiB.store(maxMiB < 0 ? 0 : maxMiB);
        g_reserveMiB.store(reserveMiB < 0 ? 0 : reserveMiB);
        g_idleSeconds.store(idle < 1 ? 1 : idle);
        g_partMiB.store(partMiB < 1 ? 1 : partMiB);
    }
}

// --- Grammars ------------------------------------------------------------------------------

bool DecodeBase64(std::string_view text, std::string& out) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    // Padding is dropped first, so text with and without "=" decodes alike. A remainder of one
    // character is then an error, because its 6 bits cannot make a byte.
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    if (text.size() % 4 == 1)
        return false;
    out.clear();
    uint32_t bits = 0;
    int count = 0;
    // Each character adds 6 bits, and a byte is taken as soon as 8 are waiting. For "TWE" the
    // values are 19, 22 and 4: after two, 12 bits hold 1238, and 1238 >> 4 gives 77, "M"; after
    // the third, the low 8 bits of 79236 >> 2 give 97, "a". Older bits fall off the top
    // harmlessly, as no more than 12 are pending. A bad character returns false with out partly
    // filled.
    for (const char c : text) {
        const int v = value(c);
        if (v < 0)
            return false;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return true;
}

std::string EncodeBase64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts through unsigned char matter: a byte of 0x80 or more could otherwise be
        // negative and spread its sign over the other two bytes.
        const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One or two bytes are left over. Two give three characters and one "=", so "Ma" becomes
    // "TWE="; one gives two characters and "==".
    if (i < bytes.size()) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool MetadataValue(std::string_view metadata, std::string_view key, std::string& value) {
    while (!metadata.empty()) {
        const size_t comma = metadata.find(',');
        std::string_view pair = metadata.substr(0, comma);
        metadata = comma == std::string_view::npos ? std::string_view() : metadata.substr(comma + 1);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        while (!pair.empty() && pair.back() == ' ')
            pair.remove_suffix(1);
        // An empty pair between commas makes the metadata malformed, unless the wanted key was
        // found before it. A comma at the very end is tolerated, as nothing is left to read after
        // it.
        if (pair.empty())
            return false;
        const size_t space = pair.find(' ');
        const std::string_view name = pair.substr(0, space);
        if (name != key)
            continue;
        // A key may stand without a value: it is then present with an empty value and the result
        // is true. ServeTusCreation tests for an empty filename itself for this reason.
        if (space == std::string_view::npos) {
            value.clear();
            return true;
        }
        // The first pair with the key decides. If its base64 is bad the result is false, and later
        // pairs are not tried.
        return DecodeBase64(pair.substr(space + 1), value);
    }
    return false;
}

bool ParseChecksum(std::string_view value, std::string& algorithm, std::string& digest) {
    const size_t space = value.find(' ');
    if (space == std::string_view::npos || space == 0)
        return false;
    // The name is lowered, so "SHA1 ..." and "sha1 ..." both select sha1. The digest is returned
    // as raw bytes, ready to be compared with the computed one in finish.
    algorithm.clear();
    for (const char c : value.substr(0, space))
        algorithm += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return DecodeBase64(value.substr(space + 1), digest) && !digest.empty();
}

bool ParseConcatFinal(std::string_view value, std::vector<std::string>& ids) {
    ids.clear();
    while (!value.empty()) {
        const size_t space = value.find(' ');
        const std::string_view url = value.substr(0, space);
        value = space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
        // Several blanks in a row give empty pieces, which are passed over.
        if (url.empty())
            continue;
        // Only the id parameter of each URL is used; its host and path are ignored. For
        // "/a/?action=resumable&id=X" the id is X. That the part belongs to this user and folder
        // is checked in prepare_concat from its record.
        const size_t query = url.find('?');
        if (query == std::string_view::npos)
            return false;
        std::string_view rest = url.substr(query + 1);
        std::string id;
        while (!rest.empty()) {
            const size_t amp = rest.find('&');
            const std::string_view parameter = rest.substr(0, amp);
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
            if (parameter.substr(0, 3) == "id=")
                id.assign(parameter.substr(3));
        }
        // One badly formed id fails the whole list, so that no part is silently left out of the
        // joined file.
        if (!fs::IsUploadId(id))
            return false;
        ids.push_back(std::move(id));
    }
    return !ids.empty();
}

bool ParseBoolean(std::string_view text, bool& value) {
    if (text != "?0" && text != "?1")
        return false;
    value = text == "?1";
    return true;
}

// At most 18 digits are taken, so the value stays below 10^18 and the multiplication cannot
// overflow 64 bits. Signs, blanks and an empty text give -1, the mark for no valid length.
int64_t ParseLength(std::string_view text) {
    if (text.empty() || text.size() > 18)
        return -1;
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// --- Routes --------------------------------------------------------------------------------

void ServePost(DravoHTTP& connection) {
    // The headers alone choose the protocol, and tus wins when both kinds are present. A POST with
    // neither is an ordinary upload.
    if (HasHeader(connection, "Tus-Resumable")) {
        ServeTusCreation(connection);
        return;
    }
    if (HasHeader(connection, "Upload-Complete")) {
        ServeDraftCreation(connection);
        return;
    }
    ServeUpload(connection);
}

void AddResumableOptions(CHTTP& connection) {
    const UploadLimits limits = CurrentUploadLimits();
    connection.add_header("Tus-Resumable", kTusVersion);
    connection.add_header("Tus-Version", kTusVersion);
    connection.add_header("Tus-Extension", kTusExtensions);
    // Without a maximum both the Tus-Max-Size header and the max-size part of Upload-Limit are
    // left out. With 1048576 bytes and 3600 seconds Upload-Limit reads "max-size=1048576,
    // max-age=3600".
    if (limits.maxBytes > 0)
        connection.add_header("Tus-Max-Size", std::to_string(limits.maxBytes));
    connection.add_header("Tus-Checksum-Algorithm", kTusChecksums);
    std::string limit = "max-age=" + std::to_string(limits.idleSeconds);
    if (limits.maxBytes > 0)
        limit = "max-size=" + std::to_string(limits.maxBytes) + ", " + limit;
    connection.add_header("Upload-Limit", limit);
}

void ServeResumable(DravoHTTP& connection) {
    const std::string_view method = connection.request.method;
    if (method == "OPTIONS") {
        ServeOptions(connection);
        return;
    }
    ResumableKind kind;
    if (method == "HEAD")
        kind = RESUMABLE_HEAD;
    else if (method == "PATCH")
        kind = RESUMABLE_PATCH;
    else if (method == "DELETE")
        kind = RESUMABLE_DELETE;
    else {
        connection.textBody = "An upload takes HEAD, PATCH and DELETE.";
        connection.send_answer(405, "Method Not Allowed", "text/plain; charset=utf-8", connection.textBody,
                               {{"Allow", "HEAD, PATCH, DELETE, OPTIONS"}, {"Tus-Resumable", kTusVersion}});
        return;
    }
    // A request without Tus-Resumable is treated as one of the draft from here on. This decides
    // the body type asked for, the headers of the answers and the branch taken in
    // prepare_existing.
    const bool tus = HasHeader(connection, "Tus-Resumable");
    if (tus && HeaderValue(connection, "Tus-Resumable") != kTusVersion) {
        SendPlain(connection, 412, "This server speaks tus 1.0.0.", true);
        return;
    }
    const auto idParameter = connection.request.parameters.find("id");
    const std::string id = idParameter == connection.request.parameters.end() ? std::string() : idParameter->second;
    // The id comes from the client and is handed to the staging folder later, so its form is
    // checked before anything is done with it.
    if (!fs::IsUploadId(id)) {
        SendPlain(connection, 404, "There is no such upload.", true);
        return;
    }
    // HEAD and DELETE leave these at -1 and false. A PATCH must give its offset, while its length
    // is optional and may supply one that was deferred.
    int64_t offset = -1;
    int64_t length = -1;
    bool complete = false;
    if (kind == RESUMABLE_PATCH) {
        if (HeaderValue(connection, "Content-Type") != (tus ? kTusBodyType : kDraftBodyType)) {
            SendPlain(connection, 415,
                      tus ? "The bytes of an upload are sent as application/offset+octet-stream."
                          : "The bytes of an upload are sent as application/partial-upload.",
                      tus);
            return;
        }
        offset = ParseLength(HeaderValue(connection, "Upload-Offset"));
        if (offset < 0) {
            SendPlain(connection, 400, "A PATCH says its Upload-Offset.", tus);
            return;
        }
        if (!tus && !ParseBoolean(HeaderValue(connection, "Upload-Complete"), complete)) {
            SendPlain(connection, 400, "A PATCH says Upload-Complete: ?0 or ?1.", false);
            return;
        }
        if (HasHeader(connection, "Upload-Length")) {
            length = ParseLength(HeaderValue(connection, "Upload-Length"));
            if (length < 0) {
                SendPlain(connection, 400, "Upload-Length is a decimal number of bytes.", true);
                return;
            }
        }
    }
    CResumableUpload* upload = MakeUpload(connection, kind);
    if (upload == nullptr)
        return;
    if (kind == RESUMABLE_PATCH && !TakeChecksum(connection, *upload))
        return;
    upload->id = id;
    upload->offset = offset;
    upload->length = length;
    upload->withBody = kind == RESUMABLE_PATCH;
    upload->protocol = tus ? PROTOCOL_TUS : PROTOCOL_DRAFT;
    upload->uploadComplete = complete;
    upload->contentLength = BodyLength(connection);
    upload->Start();
}

void ExpireUploads(const std::vector<std::shared_ptr<const VfsNode>>& trees, int64_t now, int64_t idleSeconds) {
    std::set<std::string> folders;
    for (const auto& tree : trees)
        CollectMappedFolders(*tree, folders);
    for (const std::string& folder : folders) {
        // A folder that cannot be opened, or where no staging folder opens, is passed over, so one
        // missing disk does not stop the clean-up of the others. The false asks for an existing
        // staging folder, as prepare does when it is not making an upload.
        fs::CBeneathFolder mapping;
        if (mapping.Open(folder) != 0)
            continue;
        fs::CUploadStaging staging;
        if (staging.Open(mapping, false) != 0)
            continue;
        const int removed = staging.Expire(now, idleSeconds);
        if (removed > 0)
            MX_TRACE("%d idle uploads removed from %s\n", removed, folder.c_str());
    }
}

// --- The upload ----------------------------------------------------------------------------

struct CResumableUpload::Digest {
    struct Free {
        void operator()(EVP_MD_CTX* digest) const { EVP_MD_CTX_free(digest); }
    };
    // The allocation can fail and leave a null context, which prepared tests before it uses the
    // digest.
    std::unique_ptr<EVP_MD_CTX, Free> context{EVP_MD_CTX_new()};
};

CResumableUpload::CResumableUpload(DravoHTTP& connection, ResumableKind operation)
    : kind(operation), connection_(connection) {}

// Covers a connection that ends in the middle of a body: without this the upload's key would stay
// in g_busy and later appends would get 409.
CResumableUpload::~CResumableUpload() { release_busy(); }

bool CResumableUpload::acquire_busy() {
    struct stat st;
    // Device and inode identify the staging folder itself, so two paths that lead to the same
    // folder share one key.
    if (::fstat(staging_.Descriptor(), &st) != 0)
        return false;
    busyKey_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + id;
    const std::lock_guard<std::mutex> lock(g_busyLock);
    if (!g_busy.insert(busyKey_).second) {
        // The entry belongs to another request. The key is cleared so that release_busy, which the
        // destructor also calls, does not erase it.
        busyKey_.clear();
        return false;
    }
    return true;
}

void CResumableUpload::release_busy() {
    // An empty key means nothing is held, so calling this twice is harmless. Several paths release
    // early and the destructor then calls it again.
    if (busyKey_.empty())
        return;
    const std::lock_guard<std::mutex> lock(g_busyLock);
    g_busy.erase(busyKey_);
    busyKey_.clear();
}

// Runs work on the blocking pool and then handler. On success the hold is handed over, and handler
// must adopt it as prepared and finished do. On false no handler will run, so the caller has to
// answer or clean up itself.
bool CResumableUpload::start_job(BlockingJob::Work work, void (CResumableUpload::*handler)(IoPacket*, uint64_t, bool)) {
    // The connection stays until the completion has answered on it.
    PendingOperation connectionHold = PendingOperation::Begin(connection_);
    if (!CBlockingPool::Call(*this, job_, work, this, IoHandlerOf(handler), this))
        return false;
    connectionHold.HandOver();
    return true;
}

void CResumableUpload::Start() {
    if (!start_job(&CResumableUpload::prepare_job, &CResumableUpload::prepared))
        SendPlain(connection_, 503, "The server is stopping.", protocol == PROTOCOL_TUS);
}

uint64_t CResumableUpload::prepare_job(BlockingJob& job) {
    static_cast<CResumableUpload*>(job.context)->prepare();
    return 0;
}

uint64_t CResumableUpload::finish_job(BlockingJob& job) {
    static_cast<CResumableUpload*>(job.context)->finish();
    return 0;
}

// Nothing is sent here, as this is called from pool jobs too. A later call replaces an earlier
// one, which is how prepared and finished put 503 over whatever a job had left.
void CResumableUpload::answer(int code, std::string text) {
    status_ = code;
    body_ = std::move(text);
    answered_ = true;
}

void CResumableUpload::add_line(std::string name, std::string value) {
    lines_.emplace_back(std::move(name), std::move(value));
}

// Upload-Expires is the last write plus the idle time, so each append moves it on. It is left out
// once the upload is complete, or when the time of the last write cannot be read.
void CResumableUpload::add_common_lines() {
    int64_t written = 0;
    if (staging_.IsOpen() && !record_.complete && staging_.LastWritten(id, written) == 0)
        add_line("Upload-Expires", HttpDate(written + CurrentUploadLimits().idleSeconds));
}

std::string CResumableUpload::limit_value() {
    const UploadLimits limits = CurrentUploadLimits();
    // The current time stands in for a new upload that has no last write to read. An upload
    // written 100 seconds ago with an idle time of 3600 gives max-age=3500; the value does not go
    // below 0.
    int64_t written = Seconds();
    if (staging_.IsOpen() && !id.empty())
        (void)staging_.LastWritten(id, written);
    const int64_t left = std::max<int64_t>(0, written + limits.idleSeconds - Seconds());
    std::string value = "max-age=" + std::to_string(left);
    if (limits.maxBytes > 0)
        value = "max-size=" + std::to_string(limits.maxBytes) + ", " + value;
    return value;
}

// members is appended inside the JSON object as it stands, so it must be empty or begin with a
// comma, as the two offsets in prepare_existing_draft do.
void CResumableUpload::problem(int code, std::string_view type, std::string_view title, std::string_view members) {
    answer(code, "{\"type\":\"" + std::string(kProblemTypes) + std::string(type) + "\",\"title\":\"" +
                     std::string(title) + "\"" + std::string(members) + "}");
    problem_ = true;
    add_line("Upload-Complete", "?0");
}

// Runs on a pool thread. Each refusal sets an answer and returns. Returning with no answer means
// that file_ is open and startOffset_ is set, and prepared goes on to read the body.
void CResumableUpload::prepare() {
    const Principal who = UserPrincipal(userName);
    VfsCursor folder;
    // The resolution works on a copy, because folderPath is needed unchanged later to build the
    // full path of the file.
    std::string resolved = folderPath;
    if (!folder.Resolve(resolved, *root) || folder.effective.fileType != 1 || folder.effective.realPath.empty() ||
        folder.effective.mappingPath.empty()) {
        answer(404, kind == RESUMABLE_CREATE || kind == RESUMABLE_CONCAT ? "There is no such folder."
                                                                         : "There is no such upload.");
        return;
    }
    const VfsEffective& effective = folder.effective;
    int error = 0;
    mapping_ = fs::OpenMappingFolder(effective.mappingPath, effective.followLinks, error);
    if (!mapping_) {
        answer(404, "There is no such folder.");
        return;
    }
    // "/A/sub" and "/A/sub/" name one folder (the resolution gives "sub/." for the second): the
    // record keeps it without a trailing "/" or ".".
    beneath_ = effective.beneath;
    auto trailing = [](const std::string& path) {
        return (!path.empty() && path.back() == '/') || path == "." ||
               (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0);
    };
    // "sub/." loses its dot, then its slash, and becomes "sub"; "." becomes empty, the mapping's
    // own folder. Records are matched by comparing this text, so without the trimming an upload
    // begun at "/A/sub/" would not be found from "/A/sub".
    while (trailing(beneath_))
        beneath_.pop_back();
    const bool creating = kind == RESUMABLE_CREATE || kind == RESUMABLE_CONCAT;
    if (creating) {
        const AccessDecision allowed = Decide(who, ACCESS_CREATE, effective);
        if (!allowed) {
            MX_TRACE("%s\n", RefusalText(who, allowed).c_str());
            answer(403, std::string("Not allowed: ") + allowed.reason + ".");
            return;
        }
        // A partial upload has no name, so the checks of the destination do not apply to it.
        if (!fileName.empty()) {
            if (folder.node != nullptr && folder.node->children.count(fileName) != 0) {
                answer(403, "This name is a shared item the administrator made: it cannot be replaced here.");
                return;
            }
            destination_ = fs::JoinRelative(beneath_, fileName);
            struct stat st;
            const bool exists = mapping_->Stat(destination_, st, false) == 0;
            // Asked now so that a client learns of a lock before it sends its bytes.
            // complete_upload asks again, since a lock may be taken in between.
            if (!locks_allow(exists))
                return;
            if (exists) {
                if (S_ISDIR(st.st_mode)) {
                    answer(409, "A folder has this name.");
                    return;
                }
                VfsCursor existing;
                std::string full = folderPath + (folderPath.back() == '/' ? "" : "/") + fileName;
                const bool found = existing.Resolve(full, *root, VfsCursor::OPEN_DECIDES);
                // The rights of the existing file decide whether it may be replaced. Only when its
                // path cannot be resolved do the folder's rights stand in.
                const AccessDecision replace =
                    found ? Decide(who, ACCESS_REPLACE, existing.effective) : Decide(who, ACCESS_REPLACE, effective);
                if (!replace) {
                    MX_TRACE("%s\n", RefusalText(who, replace).c_str());
                    answer(403, std::string("Not allowed: ") + replace.reason + ".");
                    return;
                }
            }
        }
        if ((error = staging_.Open(*mapping_, true)) != 0) {
            // A full disk and a used-up quota both give 507; other errors give 500. The same
            // choice is made wherever staging files are written.
            answer(error == ENOSPC || error == EDQUOT ? 507 : 500,
                   std::string("No upload can be kept in this folder: ") + std::strerror(error) + ".");
            return;
        }
        if (kind == RESUMABLE_CONCAT) {
            prepare_concat();
            return;
        }
        prepare_create();
        return;
    }
    if ((error = staging_.Open(*mapping_, false)) != 0) {
        answer(404, "There is no such upload.");
        return;
    }
    // Appending: to the folder's new file (append or replace, on the folder's rights).
    if (kind == RESUMABLE_PATCH && !Decide(who, ACCESS_APPEND, effective) && !Decide(who, ACCESS_REPLACE, effective)) {
        // Either right would have been enough. Both were refused, and the reason reported is the
        // one for appending.
        const AccessDecision refused = Decide(who, ACCESS_APPEND, effective);
        MX_TRACE("%s\n", RefusalText(who, refused).c_str());
        answer(403, std::string("Not allowed: ") + refused.reason + ".");
        return;
    }
    prepare_existing();
}

void CResumableUpload::prepare_create() {
    const UploadLimits limits = CurrentUploadLimits();
    if (length >= 0 && limits.maxBytes > 0 && length > limits.maxBytes) {
        if (protocol == PROTOCOL_DRAFT)
            add_line("Upload-Limit", limit_value());
        answer(413, "The upload is larger than this server takes (" + std::to_string(limits.maxBytes) + " bytes).");
        return;
    }
    uint64_t free = 0;
    // A length that is not known cannot be checked here. With 1000 MiB free and a reserve of 200,
    // an upload of 900 is refused, since 1100 is more than 1000. If the free space cannot be read,
    // the check is passed over.
    if (length >= 0 && staging_.FreeBytes(free) == 0 &&
        static_cast<uint64_t>(length) + static_cast<uint64_t>(limits.reserveBytes) > free) {
        answer(507, "The disk has no room for this upload.");
        return;
    }
    // Later requests are checked against this record: the owner and folder must match before an
    // upload can be asked about, continued, joined or removed.
    record_.owner = userName;
    record_.folder = beneath_;
    record_.name = fileName;
    record_.length = length;
    record_.created = Seconds();
    record_.partial = partial;
    record_.protocol = protocol == PROTOCOL_DRAFT ? "draft" : "tus";
    record_.metadata = metadata;
    FileDescriptor part;
    if (const int error = staging_.Create(record_, id, part); error != 0) {
        answer(error == ENOSPC || error == EDQUOT ? 507 : 500,
               std::string("The upload could not be made: ") + std::strerror(error) + ".");
        return;
    }
    // A creation without bytes is answered at once. With a length of 0 no PATCH would follow to
    // finish it, so the file is put in place here; if that fails, complete_upload has already set
    // the answer.
    if (!withBody) {
        add_line("Location", folderUrl + "?action=resumable&id=" + id);
        // An empty file is complete at once.
        if (length == 0 && !partial && !complete_upload())
            return;
        add_line("Upload-Offset", "0");
        add_common_lines();
        answer(201);
        return;
    }
    // The key is taken although the id is new, because a draft client learns the id from the 104
    // answer while this body is still arriving and could send another request for it.
    if (!acquire_busy() || file_.Adopt(std::move(part), CDiskFile::MODE_WRITE) != 0) {
        answer(500, "The upload could not be opened.");
        return;
    }
    startOffset_ = 0;
}

void CResumableUpload::prepare_concat() {
    const UploadLimits limits = CurrentUploadLimits();
    // The parts are all checked and added up before anything is written, so a bad part leaves no
    // half-joined upload behind.
    int64_t total = 0;
    for (const std::string& part : parts) {
        fs::UploadRecord record;
        int64_t size = 0;
        FileDescriptor fd;
        if (staging_.ReadRecord(part, record) != 0 || record.owner != userName || record.folder != beneath_) {
            answer(400, "A part of the final upload is not an upload of this folder.");
            return;
        }
        // A partial upload is complete when its size equals the length in its record. One whose
        // length is still deferred holds -1 there, which no size equals.
        if (!record.partial || staging_.OpenPart(part, fd, size) != 0 || size != record.length) {
            answer(400, "A part of the final upload is not a complete partial upload.");
            return;
        }
        total += size;
    }
    if (limits.maxBytes > 0 && total > limits.maxBytes) {
        answer(413, "The upload is larger than this server takes (" + std::to_string(limits.maxBytes) + " bytes).");
        return;
    }
    uint64_t free = 0;
    // Room is asked for the whole total, because the parts are still on the disk while they are
    // joined.
    if (staging_.FreeBytes(free) == 0 &&
        static_cast<uint64_t>(total) + static_cast<uint64_t>(limits.reserveBytes) > free) {
        answer(507, "The disk has no room for this upload.");
        return;
    }
    record_.owner = userName;
    record_.folder = beneath_;
    record_.name = fileName;
    record_.length = total;
    record_.created = Seconds();
    record_.protocol = "tus";
    record_.metadata = metadata;
    FileDescriptor out;
    int error = staging_.Create(record_, id, out);
    if (error == 0) {
        // The descriptor from Create is not needed: Concatenate works by id, so it is closed
        // first.
        out.Reset();
        error = staging_.Concatenate(id, parts);
    }
    if (error != 0) {
        (void)staging_.Remove(id);
        answer(error == ENOSPC || error == EDQUOT ? 507 : 500,
               std::string("The parts could not be joined: ") + std::strerror(error) + ".");
        return;
    }
    if (!complete_upload())
        return;
    // The parts are given up only once the joined file is in place; had that failed, they would
    // still be there. A part that cannot be removed does not spoil the answer, and ExpireUploads
    // can take it later.
    for (const std::string& part : parts)
        (void)staging_.Remove(part);
    add_line("Location", folderUrl + "?action=resumable&id=" + id);
    answer(201);
}

void CResumableUpload::prepare_existing() {
    // Another user's upload, and one asked for at another folder's URL, get the same answer as an
    // id that does not exist, so the answer does not reveal it.
    if (staging_.ReadRecord(id, record_) != 0 || record_.owner != userName || record_.folder != beneath_) {
        answer(404, "There is no such upload.");
        return;
    }
    destination_ = fs::JoinRelative(beneath_, record_.name);
    if (kind == RESUMABLE_DELETE) {
        // The key is needed here too, so that an upload is not removed while another request is
        // writing to it.
        if (!acquire_busy()) {
            answer(409, "The upload is being written by another request.");
            return;
        }
        const int error = staging_.Remove(id);
        release_busy();
        if (error != 0) {
            answer(500, std::string("The upload could not be removed: ") + std::strerror(error) + ".");
            return;
        }
        answer(204);
        return;
    }
    FileDescriptor part;
    int64_t size = 0;
    // The size of a completed upload is read from its record, as its bytes are no longer looked
    // for in staging.
    if (record_.complete) {
        size = record_.length;
    } else if (staging_.OpenPart(id, part, size) != 0) {
        answer(404, "There is no such upload.");
        return;
    }
    // The split comes after the handling of DELETE, which both protocols share. From here the
    // draft has its own headers and error bodies.
    if (protocol == PROTOCOL_DRAFT) {
        prepare_existing_draft(part, size);
        return;
    }
    add_line("Upload-Offset", std::to_string(size));
    if (kind == RESUMABLE_HEAD) {
        // The offset changes with each append, so a cached answer would send the client to the
        // wrong place.
        add_line("Cache-Control", "no-store");
        if (record_.length >= 0)
            add_line("Upload-Length", std::to_string(record_.length));
        else
            add_line("Upload-Defer-Length", "1");
        if (!record_.metadata.empty())
            add_line("Upload-Metadata", record_.metadata);
        if (record_.partial)
            add_line("Upload-Concat", "partial");
        add_common_lines();
        answer(200);
        return;
    }
    // PATCH.
    if (offset != size) {
        // A client whose last answer was lost may not know what arrived: if it says 300 while 500
        // bytes are held, appending would repeat 200 of them. The Upload-Offset line added above
        // tells it where to go on.
        answer(409, "The upload holds " + std::to_string(size) + " bytes: the next append starts there.");
        return;
    }
    if (record_.complete) {
        answer(409, "The upload is complete.");
        return;
    }
    // A PATCH may supply a deferred length, or repeat the known one, but cannot change it. The
    // length must also fit the maximum and cover the bytes already held.
    if (length >= 0) {
        if (record_.length >= 0 && record_.length != length) {
            answer(400, "The upload's length is " + std::to_string(record_.length) + " bytes.");
            return;
        }
        const UploadLimits limits = CurrentUploadLimits();
        if (limits.maxBytes > 0 && length > limits.maxBytes) {
            answer(413, "The upload is larger than this server takes (" + std::to_string(limits.maxBytes) + " bytes).");
            return;
        }
        if (length < size) {
            answer(400, "The upload holds more than that length.");
            return;
        }
        // Changed in memory only. finish writes it to the record after the bytes have arrived.
        record_.length = length;
    }
    lock_for_append(part, size);
}

void CResumableUpload::lock_for_append(FileDescriptor& part, int64_t size) {
    if (!acquire_busy()) {
        // The caller may have added header lines from its earlier look at the upload; they are
        // dropped so that the answer carries a single Upload-Offset.
        lines_.clear();
        add_line("Upload-Offset", std::to_string(size));
        if (protocol == PROTOCOL_DRAFT)
            add_line("Upload-Complete", "?0");
        answer(409, "The upload is being written by another request; it holds " + std::to_string(size) + " bytes.");
        return;
    }
    // The length may have changed between the size read above and the lock: read it again.
    int64_t now = 0;
    FileDescriptor locked;
    // Between the caller's size and the busy key another request may have appended and finished.
    // Writing at the old offset would then overwrite its bytes, so the size read under the key
    // must still equal the client's offset.
    if (staging_.OpenPart(id, locked, now) != 0 || now != offset) {
        lines_.clear();
        add_line("Upload-Offset", std::to_string(now));
        if (protocol == PROTOCOL_DRAFT)
            add_line("Upload-Complete", "?0");
        answer(409, "The upload holds " + std::to_string(now) + " bytes: the next append starts there.");
        return;
    }
    part.Reset();
    // The descriptor opened under the key is the one that is written to. Success sets no answer,
    // and that sends prepared on to the body.
    if (file_.Adopt(std::move(locked), CDiskFile::MODE_WRITE) != 0) {
        answer(500, "The upload could not be opened.");
        return;
    }
    lines_.clear();
    startOffset_ = size;
}

void CResumableUpload::prepare_existing_draft(FileDescriptor& part, int64_t size) {
    if (kind == RESUMABLE_HEAD) {
        add_line("Upload-Offset", std::to_string(size));
        add_line("Upload-Complete", record_.complete ? "?1" : "?0");
        if (record_.length >= 0)
            add_line("Upload-Length", std::to_string(record_.length));
        if (!record_.complete)
            add_line("Upload-Limit", limit_value());
        add_line("Cache-Control", "no-store");
        answer(204);
        return;
    }
    // PATCH.
    if (record_.complete) {
        problem(400, "completed-upload", "upload is already completed");
        return;
    }
    // The error repeats both offsets: a client that says 300 for an upload of 500 bytes gets
    // expected-offset 500 and provided-offset 300.
    if (offset != size) {
        add_line("Upload-Offset", std::to_string(size));
        problem(409, "mismatching-upload-offset", "offset from request does not match offset of resource",
                ",\"expected-offset\":" + std::to_string(size) + ",\"provided-offset\":" + std::to_string(offset));
        return;
    }
    // What the request says of the length: Upload-Length, and the end of the file when it completes
    // the upload with a body of known length. They agree with each other and with the record.
    int64_t declared = length;
    // With 600 bytes held and a last body of 400, the end is 1000. An Upload-Length of 1200 on the
    // same request contradicts that and gives 400.
    if (uploadComplete && contentLength >= 0) {
        if (declared >= 0 && declared != size + contentLength) {
            problem(400, "inconsistent-upload-length", "inconsistent length values for upload");
            return;
        }
        declared = size + contentLength;
    }
    if (declared >= 0) {
        // Three contradictions are refused: another length is already recorded, more is held than
        // declared, or the body would run past the end. With 600 held and 1000 declared, a body of
        // 500 would reach 1100.
        if ((record_.length >= 0 && record_.length != declared) || declared < size ||
            (contentLength >= 0 && size + contentLength > declared)) {
            problem(400, "inconsistent-upload-length", "inconsistent length values for upload");
            return;
        }
        const UploadLimits limits = CurrentUploadLimits();
        if (limits.maxBytes > 0 && declared > limits.maxBytes) {
            add_line("Upload-Limit", limit_value());
            answer(413, "The upload is larger than this server takes (" + std::to_string(limits.maxBytes) + " bytes).");
            return;
        }
        record_.length = declared;
        // Both copies are set, because finish_draft writes the record of an unfinished upload when
        // length is given and equals the recorded one.
        length = declared;
    }
    lock_for_append(part, size);
}

bool CResumableUpload::locks_allow(bool exists) {
    if (!locks)
        return true;
    // A creation has the name in fileName, while a later request knows it only from the record.
    const std::string name = fileName.empty() ? record_.name : fileName;
    const std::string path = folderPath + (folderPath.back() == '/' ? "" : "/") + name;
    VfsCursor folder;
    std::string resolved = folderPath;
    const std::string realPath = folder.Resolve(resolved, *root)
                                     ? NormalizeVfsPath(JoinRealPath(folder.effective.realPath, name))
                                     : std::string();
    // Overwriting an existing file changes that file, while making a new one changes the folder's
    // members, and the lock check is asked accordingly.
    verdict_ = locks->MayWrite(path, realPath, exists ? WRITE_CONTENT : WRITE_MEMBER);
    if (verdict_)
        return true;
    // The refusal also stays in verdict_, which send looks at first, so the client gets the lock
    // answer and not this plain status.
    answer(verdict_.status);
    return false;
}

// Gives the staged bytes their final name. On false the answer is already set, so callers just
// return. The existence of the name, its lock and the right to replace it are checked again, as an
// upload may last long after prepare looked.
bool CResumableUpload::complete_upload() {
    const Principal who = UserPrincipal(userName);
    // A name taken since the upload began is replaced only with the right to replace it.
    struct stat st;
    bool replace = false;
    const bool exists = mapping_->Stat(destination_, st, false) == 0;
    if (!locks_allow(exists))
        return false;
    if (exists) {
        VfsCursor existing;
        std::string full = folderPath + (folderPath.back() == '/' ? "" : "/") + record_.name;
        // Stricter than in prepare: a file whose path cannot be resolved is not replaced, and the
        // folder's rights do not stand in.
        if (!existing.Resolve(full, *root, VfsCursor::OPEN_DECIDES) ||
            !Decide(who, ACCESS_REPLACE, existing.effective)) {
            answer(403, "A file of this name was made meanwhile, and replacing it is not allowed (file_write).");
            return false;
        }
        replace = true;
    }
    replaced_ = replace;
    // replace carries what the look above found. EEXIST, the error for a name that is already
    // taken, and EISDIR, for a folder, become 409 since the client can settle them by choosing
    // another name.
    const int error = staging_.Complete(id, *mapping_, destination_, replace);
    if (error != 0) {
        answer(error == EEXIST   ? 409
               : error == EISDIR ? 409
                                 : 500,
               std::string("The file could not be put in place: ") + std::strerror(error) + ".");
        return false;
    }
    record_.complete = true;
    return true;
}

void CResumableUpload::prepared(IoPacket*, uint64_t, bool failed) {
    // Released when this returns, after the answer or the body's reading was started.
    const PendingOperation connectionHold = PendingOperation::Adopt(connection_);
    // The pool ended without doing the job, so whatever state there is gets replaced by a 503.
    if (failed) {
        release_busy();
        answer(503, "The server is stopping.");
    }
    // An answer that is already set means the body is not read. A request without a body must have
    // been answered by prepare, and 500 covers the case where it was not.
    if (answered_ || !withBody) {
        if (!answered_)
            answer(500);
        send();
        return;
    }
    if (protocol == PROTOCOL_DRAFT && kind == RESUMABLE_CREATE) {
        // The upload's address before its bytes: a client cut off from now on resumes.
        const std::string location = folderUrl + "?action=resumable&id=" + id;
        const std::string limit = limit_value();
        if (connection_.send_interim(104, "Upload Resumption Supported",
                                     {{"Location", location},
                                      {"Upload-Limit", limit},
                                      {"Upload-Draft-Interop-Version", kDraftInteropVersion}}) != 0) {
            release_busy();  // the connection ends
            return;
        }
    }
    // Writing starts at the first byte after those already held. The digest begins empty at the
    // same point, so a checksum covers this request's bytes and not the whole file.
    sink_ = std::make_unique<FileSink>(file_, static_cast<uint64_t>(startOffset_));
    if (!checksumAlgorithm.empty()) {
        digest_ = std::make_unique<Digest>();
        if (!digest_->context || EVP_DigestInit_ex(digest_->context.get(), DigestOf(checksumAlgorithm), nullptr) != 1) {
            release_busy();
            answer(500, "The checksum cannot be computed.");
            send();
            return;
        }
    }
    // The body may not run past the declared length.
    int64_t limit = INT64_MAX;
    // With 1000 bytes declared and 600 held, the body may bring 400. Without a declared length the
    // configured maximum takes its place, and without that there is no limit.
    const int64_t declared = record_.length >= 0 ? record_.length : length;
    if (declared >= 0)
        limit = declared - startOffset_;
    else if (CurrentUploadLimits().maxBytes > 0)
        limit = CurrentUploadLimits().maxBytes - startOffset_;
    connection_.read_body(*this, limit);
}

// Bytes go to the file first and into the digest after that. Returning false on a failed write
// stops the body, and bodyFailed_ makes body_end cut the part back to startOffset_.
bool CResumableUpload::body_data(std::string_view bytes) {
    if (!sink_->write(bytes)) {
        bodyFailed_ = true;
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD);
        return false;
    }
    if (digest_)
        EVP_DigestUpdate(digest_->context.get(), bytes.data(), bytes.size());
    return true;
}

void CResumableUpload::body_end(BodyOutcome outcome) {
    if (outcome != BODY_COMPLETE) {
        // What arrived stays: the client asks for the offset and sends the rest. Bytes that a
        // checksum was to vouch for cannot be vouched for any more.
        if (digest_ || bodyFailed_)
            (void)fs::CUploadStaging::Truncate(file_.Descriptor(), startOffset_);
        // The file is closed before the key is released, so the next request opens the upload only
        // when this one has done with it.
        file_.Close();
        release_busy();
        return;
    }
    // The busy key is kept while finish runs, since the part may still be cut back or renamed
    // there.
    if (!start_job(&CResumableUpload::finish_job, &CResumableUpload::finished)) {
        release_busy();
        SendPlain(connection_, 503, "The server is stopping.", protocol == PROTOCOL_TUS);
    }
}

void CResumableUpload::finish() {
    const int fd = file_.Descriptor();
    if (digest_) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(digest_->context.get(), digest, &size);
        if (std::string_view(reinterpret_cast<const char*>(digest), size) != checksumDigest) {
            (void)fs::CUploadStaging::Truncate(fd, startOffset_);
            (void)fs::CUploadStaging::Sync(fd);
            // The offset goes back to where this request began, so the client sends the same bytes
            // again from there.
            add_line("Upload-Offset", std::to_string(startOffset_));
            answer(460, "The bytes do not match their checksum: they were dropped.");
            return;
        }
    }
    // This is the size of the whole part, earlier appends included, which is why it can be
    // compared with the full length.
    const auto size = static_cast<int64_t>(file_.Size());
    // The bytes reach the disk before the file takes its name (the rename must never be durable
    // before them); an append that leaves the upload unfinished is not synced: what it wrote is
    // in the page cache, which a killed server leaves to the kernel, and the part's length says
    // what arrived. (A power cut may lose the last appends of an unfinished upload; the client
    // asks the offset and sends them again.)
    const bool completing = (protocol == PROTOCOL_DRAFT && uploadComplete) ||
                            (protocol == PROTOCOL_TUS && record_.length >= 0 && size == record_.length) ||
                            (protocol == PROTOCOL_TUS && length >= 0 && size == length);
    if (const int error = completing ? fs::CUploadStaging::Sync(fd) : 0; error != 0) {
        (void)fs::CUploadStaging::Truncate(fd, startOffset_);
        answer(error == ENOSPC || error == EDQUOT ? 507 : 500,
               std::string("The bytes could not be written: ") + std::strerror(error) + ".");
        return;
    }
    file_.Close();
    if (protocol == PROTOCOL_DRAFT) {
        finish_draft(size);
        return;
    }
    // The length is stored only after the bytes were accepted, so a PATCH dropped for a bad
    // checksum does not fix a deferred length.
    if (length >= 0 && record_.length == length && !record_.complete && kind == RESUMABLE_PATCH) {
        // A deferred length is known now.
        if (const int error = staging_.WriteRecord(id, record_); error != 0) {
            answer(500, std::string("The upload's record could not be written: ") + std::strerror(error) + ".");
            return;
        }
    }
    // A partial upload that has all its bytes stays in staging until a final upload names it.
    // Others are put in place now, and a failure there has already set the answer.
    if (record_.length >= 0 && size == record_.length && !record_.partial) {
        if (!complete_upload())
            return;
    }
    // A creation that brought its first bytes answers 201 with the new address; an append answers
    // 204. Both give the offset, so the client knows how much was stored.
    if (kind == RESUMABLE_CREATE) {
        add_line("Location", folderUrl + "?action=resumable&id=" + id);
        add_line("Upload-Offset", std::to_string(size));
        add_common_lines();
        answer(201);
        return;
    }
    add_line("Upload-Offset", std::to_string(size));
    add_common_lines();
    answer(204);
}

void CResumableUpload::finish_draft(int64_t size) {
    if (uploadComplete) {
        // The client says this was the last byte: the file is complete at this length.
        if (record_.length >= 0 && record_.length != size) {
            add_line("Upload-Offset", std::to_string(size));
            problem(400, "inconsistent-upload-length", "inconsistent length values for upload");
            return;
        }
        // The final length is recorded before the file is put in place. An upload whose length was
        // unknown until now thus has a true one in its record, and prepare_existing later gives
        // that as its offset.
        record_.length = size;
        if (const int error = staging_.WriteRecord(id, record_); error != 0) {
            answer(500, std::string("The upload's record could not be written: ") + std::strerror(error) + ".");
            return;
        }
        if (!complete_upload())
            return;
        // The answer of the file's own URL: made or replaced.
        add_line("Upload-Complete", "?1");
        // replaced_ was set by complete_upload: 204 when a file of this name was overwritten, 201
        // when it is new.
        answer(replaced_ ? 204 : 201);
        return;
    }
    // The upload goes on, so a length given with this request is stored for the requests that
    // follow to be checked against.
    if (length >= 0 && record_.length == length) {
        if (const int error = staging_.WriteRecord(id, record_); error != 0) {
            answer(500, std::string("The upload's record could not be written: ") + std::strerror(error) + ".");
            return;
        }
    }
    if (kind == RESUMABLE_CREATE) {
        add_line("Location", folderUrl + "?action=resumable&id=" + id);
        add_line("Upload-Complete", "?0");
        add_line("Upload-Offset", std::to_string(size));
        add_line("Upload-Limit", limit_value());
        answer(201);
        return;
    }
    add_line("Upload-Complete", "?0");
    add_line("Upload-Offset", std::to_string(size));
    answer(204);
}

void CResumableUpload::finished(IoPacket*, uint64_t, bool failed) {
    const PendingOperation connectionHold = PendingOperation::Adopt(connection_);
    // Released before the answer goes out: a client that sends its next piece as soon as it has
    // the answer would otherwise meet a 409.
    release_busy();
    if (failed)
        answer(503, "The server is stopping.");
    send();
}

void CResumableUpload::send() {
    // A lock refusal has its own answer, so the status, text and lines gathered so far are left
    // unused.
    if (!verdict_) {
        SendLockRefusal(connection_, verdict_);
        return;
    }
    if (status_ >= 400)
        MX_TRACE("%x %.*s %s: %d %s\n", connection_.TraceId(), static_cast<int>(connection_.request.method.size()),
                 connection_.request.method.data(), folderPath.c_str(), status_, body_.c_str());
    // Added here once for all tus answers, which is why the jobs do not add it themselves.
    if (protocol == PROTOCOL_TUS)
        add_line("Tus-Resumable", std::string(kTusVersion));
    std::vector<http_header_option> lines;
    lines.reserve(lines_.size());
    for (const auto& [name, value] : lines_)
        lines.push_back({name, value});
    // The body moves into the connection, as in SendPlain, and lines_ is left untouched until
    // send_answer has been called with the list built from it.
    connection_.textBody = std::move(body_);
    connection_.send_answer(status_, ReasonPhrase(status_),
                            problem_ ? "application/problem+json" : "text/plain; charset=utf-8", connection_.textBody,
                            lines.data(), lines.size());
}

}  // namespace marlox

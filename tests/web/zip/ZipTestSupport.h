#pragma once
// Helpers of the ZIP stream tests: a decoder of the chunked stream as a client reads it, a
// bitwise CRC-32 (independent of the table-driven one the writer uses), little-endian readers,
// leak counters for descriptors and mappings, and the external tools that verify archives.

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace marlox::test {

// CRC-32 of the ZIP format, one bit at a time.
inline uint32_t BitwiseCrc32(std::string_view data, uint32_t crc = 0) {
    crc = ~crc;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline uint32_t Le16(std::string_view s, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8;
}
inline uint32_t Le32(std::string_view s, size_t at) { return Le16(s, at) | Le16(s, at + 2) << 16; }
inline uint64_t Le64(std::string_view s, size_t at) {
    return static_cast<uint64_t>(Le32(s, at)) | static_cast<uint64_t>(Le32(s, at + 4)) << 32;
}

// Decodes a chunked body as it arrives: "size CR LF data" pieces separated by CR LF, ended by
// the zero-size chunk and an empty trailer. Data goes to the sink; the sizes are kept (up to
// kKeptSizes of them).
class ChunkDecoder {
public:
    static constexpr size_t kKeptSizes = 1 << 20;
    using Sink = std::function<void(const char*, size_t)>;

    explicit ChunkDecoder(Sink sink) : sink_(std::move(sink)) {}

    // False once the stream is malformed (the rest is ignored).
    bool Feed(const char* data, size_t length) {
        while (length > 0 && !bad_ && !ended_) {
            if (dataLeft_ > 0) {
                size_t n = length < dataLeft_ ? length : static_cast<size_t>(dataLeft_);
                sink_(data, n);
                data += n;
                length -= n;
                dataLeft_ -= n;
                if (dataLeft_ == 0)
                    needCrLf_ = true;
                continue;
            }
            line_.push_back(*data++);
            --length;
            if (line_.size() > 40) {
                bad_ = true;
                break;
            }
            if (line_.size() >= 2 && line_.compare(line_.size() - 2, 2, "\r\n") == 0)
                Line(line_.substr(0, line_.size() - 2));
        }
        return !bad_;
    }

    bool Ended() const { return ended_; }
    bool Bad() const { return bad_; }
    const std::vector<uint64_t>& Sizes() const { return sizes_; }
    uint64_t Chunks() const { return chunks_; }

private:
    void Line(const std::string& text) {
        line_.clear();
        if (afterLast_) {  // the empty trailer
            if (!text.empty())
                bad_ = true;
            ended_ = true;
            return;
        }
        if (needCrLf_) {  // the CR LF after a chunk's data
            needCrLf_ = false;
            if (!text.empty())
                bad_ = true;
            return;
        }
        if (text.empty() || text.size() > 16 || text.find_first_not_of("0123456789abcdef") != std::string::npos ||
            (text.size() > 1 && text[0] == '0')) {
            bad_ = true;
            return;
        }
        uint64_t size = std::stoull(text, nullptr, 16);
        if (size == 0) {
            afterLast_ = true;
            return;
        }
        ++chunks_;
        if (sizes_.size() < kKeptSizes)
            sizes_.push_back(size);
        dataLeft_ = size;
    }

    Sink sink_;
    std::string line_;
    uint64_t dataLeft_ = 0;
    bool needCrLf_ = false;
    bool afterLast_ = false;
    bool ended_ = false;
    bool bad_ = false;
    uint64_t chunks_ = 0;
    std::vector<uint64_t> sizes_;
};

// Reads fd until the end of the stream (or 60 s of silence), passing each piece to consume.
// Returns the bytes read.
inline uint64_t ReadToEnd(int fd, const std::function<void(const char*, size_t)>& consume) {
    std::vector<char> buffer(1 << 20);
    uint64_t total = 0;
    for (;;) {
        pollfd descriptor{fd, POLLIN, 0};
        if (::poll(&descriptor, 1, 60000) <= 0)
            return total;
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return total;
        consume(buffer.data(), static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
}

// Writes an archive to a file, leaving holes where whole aligned blocks are zero, so that
// archives of several GiB of sparse files take little disk space.
class SparseWriter {
public:
    explicit SparseWriter(const std::string& path) : out_(std::fopen(path.c_str(), "wb")) {}
    ~SparseWriter() { Close(); }
    void Write(const char* data, size_t length) {
        while (length > 0) {
            size_t inBlock = kBlock - static_cast<size_t>(position_ % kBlock);
            size_t n = length < inBlock ? length : inBlock;
            bool zero = n == kBlock && data[0] == 0 && std::memcmp(data, data + 1, n - 1) == 0;
            if (zero)
                std::fseek(out_, static_cast<long>(n), SEEK_CUR);
            else
                std::fwrite(data, 1, n, out_);
            position_ += n;
            data += n;
            length -= n;
        }
    }
    void Close() {
        if (out_ != nullptr) {
            std::fflush(out_);
            if (::ftruncate(::fileno(out_), static_cast<off_t>(position_)) != 0)
                position_ = 0;
            std::fclose(out_);
            out_ = nullptr;
        }
    }
    uint64_t Size() const { return position_; }

private:
    static constexpr size_t kBlock = 65536;
    FILE* out_;
    uint64_t position_ = 0;
};

// The process's mappings of files, and its descriptors of files, whose path contains text.
inline int CountMappingsOf(const std::string& text) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line))
        if (line.find(text) != std::string::npos)
            ++count;
    return count;
}
inline int CountDescriptorsOf(const std::string& text) {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            char target[4096];
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string_view(target, static_cast<size_t>(n)).find(text) != std::string_view::npos)
                ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// Runs a shell command; its exit status and its output (standard output and error).
struct CommandResult {
    int status = -1;
    std::string output;
};
inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Python's zipfile opens the archive, tests every CRC, and compares the names and bytes of its
// entries with the tree at root: every file and folder of the tree appears under its relative
// name (prefixed with prefix; a folder's followed by "/"), folders with sizes 0, files with their
// exact bytes. Prints "OK"
// and exits 0 on success.
inline CommandResult VerifyWithPython(const std::string& archive, const std::string& root, const std::string& prefix) {
    static const char* script = R"PY(
import os, sys, zipfile
archive, root, prefix = sys.argv[1], sys.argv[2], sys.argv[3]
with zipfile.ZipFile(archive) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("bad CRC: " + bad)
    infos = {i.filename: i for i in z.infolist()}
    if len(infos) != len(z.infolist()):
        sys.exit("duplicate names")
    expected = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        name = prefix if rel == "." else (prefix + "/" if prefix else "") + rel
        if name:
            expected[name + "/"] = None
        for f in files:
            expected[(name + "/" if name else "") + f] = os.path.join(folder, f)
    if set(expected) != set(infos):
        sys.exit("names differ: extra %r missing %r" % (sorted(set(infos) - set(expected))[:5], sorted(set(expected) - set(infos))[:5]))
    for name, path in expected.items():
        info = infos[name]
        if path is None:
            if not info.is_dir() or info.file_size != 0 or info.CRC != 0 or not (info.external_attr & 0x10):
                sys.exit("folder entry wrong: " + name)
        else:
            with open(path, "rb") as f:
                if z.read(info) != f.read():
                    sys.exit("bytes differ: " + name)
print("OK")
)PY";
    return RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(archive) + " " + ShellQuote(root) + " " +
                      ShellQuote(prefix));
}

}  // namespace marlox::test

#pragma once
// Helpers shared by the unit tests: a temporary folder (optionally made the current directory),
// a file dropped from the page cache, a capture of what the code under test writes to standard output or standard
// error, and a scope in which no descriptor can be opened. The engine tests add their fixture in
// tests/net/EngineFixture.h.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace marlox::test {

// A fresh folder under $TMPDIR or /tmp, removed with its content at the end of the scope. With
// enter = true it is also the current directory for that time.
class TempDir {
public:
    explicit TempDir(bool enter = false) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/marlox-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        if (enter) {
            previous_ = std::filesystem::current_path();
            std::filesystem::current_path(path_);
        }
    }
    ~TempDir() {
        std::error_code ignored;
        if (!previous_.empty())
            std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

    void Write(const std::string& name, const std::string& content) const {
        std::filesystem::create_directories(std::filesystem::path(File(name)).parent_path());
        std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(File(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
    std::filesystem::path previous_;
};

// While it lives, the process can open no further descriptor: the soft limit is lowered to the
// lowest free one, and put back at the end of the scope. Descriptors already open keep working.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest < 0 || ::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
            throw std::runtime_error("no descriptor limit to lower");
        ::close(lowest);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(lowest);
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
            throw std::runtime_error("setrlimit failed");
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

private:
    rlimit saved_{};
};

// Drops the pages of the file path from the page cache (written back first), so that its next
// read waits for the disk; false when the file system keeps them (tmpfs) or the file is empty.
inline bool DropFromPageCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool dropped = ::fstat(fd, &st) == 0 && st.st_size > 0 && ::fdatasync(fd) == 0 &&
                   ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    const auto length = static_cast<size_t>(st.st_size);
    void* view = dropped ? ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (view == MAP_FAILED)
        return false;
    std::vector<unsigned char> resident((length + 4095) / 4096);
    dropped = ::mincore(view, length, resident.data()) == 0;
    ::munmap(view, length);
    for (unsigned char page : resident)
        dropped = dropped && (page & 1) == 0;
    return dropped;
}

// Redirects file descriptor 1 or 2 into an anonymous memory file for the life of the object
// (or until Take). Reports are written with write(2); stdio output is flushed at both ends.
class CaptureStream {
public:
    explicit CaptureStream(int fd) : fd_(fd) {
        Flush();
        saved_ = ::dup(fd_);
        file_ = ::memfd_create(fd_ == STDERR_FILENO ? "marlox-stderr" : "marlox-stdout", MFD_CLOEXEC);
        if (saved_ < 0 || file_ < 0 || ::dup2(file_, fd_) < 0)
            throw std::runtime_error("cannot capture an output stream");
    }
    ~CaptureStream() {
        Restore();
        if (file_ >= 0)
            ::close(file_);
    }
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // Ends the capture and returns everything written during it (nothing on a second call).
    std::string Take() {
        Restore();
        std::string text;
        if (file_ >= 0) {
            char buffer[4096];
            ssize_t n;
            ::lseek(file_, 0, SEEK_SET);
            while ((n = ::read(file_, buffer, sizeof(buffer))) > 0)
                text.append(buffer, static_cast<size_t>(n));
            ::close(file_);
            file_ = -1;
        }
        return text;
    }

private:
    void Flush() const { std::fflush(fd_ == STDERR_FILENO ? stderr : stdout); }
    void Restore() {
        if (saved_ >= 0) {
            Flush();
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
        }
    }
    int fd_;
    int saved_ = -1;
    int file_ = -1;
};

class CaptureStdout : public CaptureStream {
public:
    CaptureStdout() : CaptureStream(STDOUT_FILENO) {}
};

class CaptureStderr : public CaptureStream {
public:
    CaptureStderr() : CaptureStream(STDERR_FILENO) {}
};

}  // namespace marlox::test

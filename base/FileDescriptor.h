#pragma once
// FileDescriptor: the one owner of a descriptor, which closes it in its destructor. Moving
// hands the descriptor on; Release gives it up to a caller that takes over (the engine's slot
// table, a connection). Nothing else in the tree calls close(2). Header-only and free of
// dependencies, so that every layer from the disk file up may use it.

#include <unistd.h>

namespace marlox {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { Reset(); }

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it; the object holds none afterwards.
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and takes fd.
    void Reset(int fd = -1) {
        (void)Close();
        fd_ = fd;
    }
    // Closes the descriptor held: 0, or -1 with errno when close(2) reported an error (the
    // descriptor is released either way). 0 when none is held.
    int Close() {
        int fd = Release();
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_ = -1;
};

}  // namespace marlox

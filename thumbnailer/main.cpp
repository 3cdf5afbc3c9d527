// marlox-thumbnailer: the helper that makes thumbnails for the server (media/ThumbnailService.h
// starts it). It is the only program of the project that links the image and video decoders:
// every file it reads is treated as hostile, so it runs confined (thumbnailer/Sandbox.h) and
// gets each file as an open descriptor over the socket the server gave it as descriptor 3.
//
// Usage: marlox-thumbnailer [--memory MiB] [--cpu seconds] [--test-requests]
// --test-requests obeys the test flags of a request (media/ThumbProtocol.h); the server passes
// it only when its own environment asks for it (MARLOX_THUMBNAILER_TEST).

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "base/FileDescriptor.h"
#include "media/ThumbProtocol.h"
#include "thumbnailer/Decoders.h"
#include "thumbnailer/Sandbox.h"

namespace {

using marlox::FileDescriptor;
using namespace marlox;

constexpr int kSocket = 3;
constexpr int kNiceness = 19;

// One request and the descriptor it carries; false when the server closed its end (or sent
// something that is not a request).
bool ReceiveRequest(ThumbRequest& request, FileDescriptor& file) {
    iovec part{&request, sizeof(request)};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t got;
    do {
        got = ::recvmsg(kSocket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
        return false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
            file.Reset(fd);
        }
    }
    return static_cast<size_t>(got) == sizeof(request) && request.magic == kThumbMagic &&
           (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
}

bool SendAll(const void* data, size_t length) {
    ssize_t sent;
    do {
        sent = ::send(kSocket, data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(length);
}

bool SendReply(const thumb::Picture& picture) {
    ThumbReply reply;
    reply.status = picture.status;
    reply.width = picture.width;
    reply.height = picture.height;
    reply.length = static_cast<uint32_t>(picture.bytes.size());
    if (!SendAll(&reply, sizeof(reply)))
        return false;
    for (size_t at = 0; at < picture.bytes.size(); at += kThumbChunk) {
        if (!SendAll(picture.bytes.data() + at, std::min<size_t>(kThumbChunk, picture.bytes.size() - at)))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    thumb::SandboxLimits limits;
    bool testRequests = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--memory" && i + 1 < argc)
            limits.addressSpace = std::strtoull(argv[++i], nullptr, 10) << 20;
        else if (argument == "--cpu" && i + 1 < argc)
            limits.jobCpuSeconds = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (argument == "--test-requests")
            testRequests = true;
        else {
            std::fprintf(stderr, "marlox-thumbnailer: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    // Thumbnails are background work: they use the processors the server's own threads
    // (downloads, pages) leave idle (SCHED_IDLE, and the lowest priority where that policy is
    // refused). First thing, so that every thread started later inherits it (a thread's policy
    // is its own).
    sched_param none{};
    if (::sched_setscheduler(0, SCHED_IDLE, &none) != 0)
        (void)::setpriority(PRIO_PROCESS, 0, kNiceness);
    struct stat st {};
    if (::fstat(kSocket, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "marlox-thumbnailer: started without its socket (descriptor 3)\n");
        return 2;
    }
    // One heap for every thread: the allocator's extra arenas read a file under /proc when
    // they shrink, which the sandbox would refuse.
    ::mallopt(M_ARENA_MAX, 1);
    // A time zone given as a rule: the C library never opens a zone file for it (libexif and
    // glib ask for local times while decoding).
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    if (!thumb::InitDecoders(argv[0])) {
        std::fprintf(stderr, "marlox-thumbnailer: libvips cannot start\n");
        return 1;
    }
    if (!thumb::EnterSandbox(limits))
        return 1;
    for (;;) {
        ThumbRequest request;
        FileDescriptor file;
        if (!ReceiveRequest(request, file))
            return 0;
        thumb::StartJobClock(limits);
        if (testRequests && (request.flags & THUMB_FLAG_TEST_OPEN) != 0) {
            // The filter ends the helper here.
            FileDescriptor opened(::open("/etc/hostname", O_RDONLY | O_CLOEXEC));
            std::fprintf(stderr, "marlox-thumbnailer: the test open was not refused\n");
        }
        if (testRequests && (request.flags & THUMB_FLAG_TEST_SPIN) != 0) {
            volatile uint64_t spin = 0;
            for (;;)
                spin = spin + 1;
        }
        thumb::Picture picture;
        if (!file.IsOpen() || request.box == 0 || request.box > kPreviewBox)
            picture.status = THUMB_UNDECODABLE;
        else if (request.source == THUMB_SOURCE_VIDEO)
            picture = thumb::MakeVideoPoster(file.Get(), request.box,
                                             static_cast<ThumbFormat>(request.format == THUMB_FORMAT_JPEG));
        else
            picture = thumb::MakeImageThumbnail(file.Get(), request.box,
                                                static_cast<ThumbFormat>(request.format == THUMB_FORMAT_JPEG));
        file.Reset();
        if (!SendReply(picture))
            return 0;
    }
}

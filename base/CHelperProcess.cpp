/*
 * Runs one child process at a time and exchanges whole messages with it over a socket pair. Start
 * creates the pair, spawns the child and keeps the parent's end; Send and Receive work on that end
 * until Kill or Reap drops it and collects the child. A positive pid_ means a child not yet waited
 * for, and without an open socket_ both transfer calls return EPIPE.
 */
#include "base/CHelperProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace marlox {

namespace {

// The child's end is moved above the standard descriptors first: spawning duplicates it onto
// 3, and a dup2 onto itself would leave its close-on-exec flag set.
constexpr int kChildSocket = 3;
constexpr int kFirstFree = 10;

}  // namespace

CHelperProcess::~CHelperProcess() { Kill(); }

int CHelperProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment) {
    // A child left from an earlier Start is killed and reaped first, since pid_ can track only
    // one.
    Kill();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return errno;
    FileDescriptor mine(pair[0]);
    FileDescriptor first(pair[1]);
    FileDescriptor theirs(::fcntl(first.Get(), F_DUPFD_CLOEXEC, kFirstFree));
    if (!theirs.IsOpen())
        return errno;
    first.Reset();

    posix_spawn_file_actions_t actions;
    if (int error = posix_spawn_file_actions_init(&actions); error != 0)
        return error;
    int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (error == 0)
        error = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (error == 0)
        error = posix_spawn_file_actions_adddup2(&actions, theirs.Get(), kChildSocket);
    // Must come after the dup2: the actions run in order, and closing from 4 upwards also closes
    // the dup2's source, which is 10 or higher.
    if (error == 0)
        error = posix_spawn_file_actions_addclosefrom_np(&actions, kChildSocket + 1);
    posix_spawnattr_t attributes;
    // Only an initialised attribute object may be destroyed, so the cleanup tests this flag. Once
    // a step fails, error stays set and the later steps are skipped.
    bool attributesMade = false;
    if (error == 0) {
        error = posix_spawnattr_init(&attributes);
        attributesMade = error == 0;
    }
    if (error == 0) {
        // The child starts with every signal at its default and none blocked, whatever the
        // server's threads block or ignore (SIGPIPE).
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    if (error == 0) {
        // arguments becomes argv unchanged, so its first element is the child's argv[0]; program
        // only names the file to execute, without a PATH search.
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        envp.reserve(environment.size() + 1);
        for (const std::string& variable : environment)
            envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        pid_t pid = -1;
        error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        if (error == 0) {
            pid_ = pid;
            waitStatus_ = 0;
            // The parent's copy of the child's end closes when Start returns, which lets Receive
            // see the end of the stream once the helper is gone. After a failed spawn, mine closes
            // too and pid_ stays -1.
            socket_ = std::move(mine);
        }
    }
    if (attributesMade)
        posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

int CHelperProcess::Send(const void* data, size_t length, int fd) {
    if (!socket_.IsOpen())
        return EPIPE;
    iovec part{const_cast<void*>(data), length};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: 20 against 24 bytes on
        // 64-bit Linux.
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    }
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE result instead of a SIGPIPE for the whole
        // process.
        const ssize_t sent = ::sendmsg(socket_.Get(), &message, MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<size_t>(sent) == length ? 0 : EMSGSIZE;
        if (errno != EINTR)
            return errno;
    }
}

int CHelperProcess::Receive(void* buffer, size_t capacity, size_t& received, int timeoutMs) {
    received = 0;
    if (!socket_.IsOpen())
        return EPIPE;
    pollfd waiting{socket_.Get(), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&waiting, 1, timeoutMs);
        // A hang-up also counts as ready; recvmsg then returns 0 bytes.
        if (ready > 0)
            break;
        if (ready == 0)
            return ETIMEDOUT;
        if (errno != EINTR)
            return errno;
    }
    iovec part{buffer, capacity};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    for (;;) {
        // A descriptor the helper would send back is refused: MSG_CMSG_CLOEXEC and no room.
        const ssize_t got = ::recvmsg(socket_.Get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (got >= 0) {
            received = static_cast<size_t>(got);
            // A 10-byte message read with capacity 4 gives received = 4 and EMSGSIZE; the other 6
            // bytes are lost.
            return (message.msg_flags & MSG_TRUNC) != 0 ? EMSGSIZE : 0;
        }
        if (errno != EINTR)
            return errno;
    }
}

void CHelperProcess::Kill() {
    socket_.Reset();
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    Reap();
}

int CHelperProcess::Reap() {
    // Closed before the wait, so a helper blocked reading its socket sees the end and can exit;
    // otherwise waitpid might never return.
    socket_.Reset();
    if (pid_ <= 0)
        return waitStatus_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waitStatus_ = status;
    // Forgetting the pid keeps a later Kill from signalling an unrelated process that reuses the
    // number; another Reap just returns the stored status.
    pid_ = -1;
    return status;
}

}  // namespace marlox

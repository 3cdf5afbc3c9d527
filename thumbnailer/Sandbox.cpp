#include "thumbnailer/Sandbox.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace marlox::thumb {

namespace {

// The CPU hard limit: a helper that has worked this long in all is replaced (the soft limit
// of each job is far below).
constexpr rlim_t kCpuHardSeconds = 3600;
// Descriptors: 0, 1, 2, the socket, the file of a job and the copy libvips makes of it.
constexpr rlim_t kMaxDescriptors = 16;

// A refused call: its number goes to the server's log, and the helper ends at once. The
// handler cannot be replaced afterwards (rt_sigaction is refused too).
void RefusedCall(int, siginfo_t* info, void*) {
    char text[80];
    const int length = std::snprintf(text, sizeof(text), "marlox-thumbnailer: system call %d refused\n",
                                     info != nullptr ? info->si_syscall : -1);
    if (length > 0)
        (void)!::write(2, text, static_cast<size_t>(length));
    ::syscall(SYS_exit_group, kRefusedExitCode);
}

bool SetLimit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit limit{soft, hard};
    if (::setrlimit(resource, &limit) == 0)
        return true;
    std::fprintf(stderr, "marlox-thumbnailer: setrlimit %d: %s\n", resource, std::strerror(errno));
    return false;
}

// The calls the filter lets through, each with the reason. Those named were seen in the
// decoding of every format served (strace of the helper on the test files), plus a few that
// rarer paths of the same code take (marked so).
constexpr int kAllowed[] = {
    // The job: read the file (libvips and FFmpeg read and seek; a header is read at an offset),
    // receive the request with its descriptor, send the answer (send), close the file; libvips
    // works on a duplicate of the descriptor it is given (dup). write: reports on standard error.
    SCMP_SYS(read),
    SCMP_SYS(pread64),
    SCMP_SYS(lseek),
    SCMP_SYS(recvmsg),
    SCMP_SYS(sendto),
    SCMP_SYS(write),
    SCMP_SYS(close),
    SCMP_SYS(dup),
    // Memory: the allocator (brk, mmap, munmap, madvise; mremap for a large block that grows,
    // a rarer path), thread stacks and their guard pages (mprotect).
    SCMP_SYS(brk),
    SCMP_SYS(mmap),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(madvise),
    SCMP_SYS(mprotect),
    // Threads (libvips' pool, libheif's decoder): waiting and waking (futex), a new thread's
    // set-up and end (set_robust_list, rseq, exit), the signal mask around its creation; the
    // process's end. Rarer paths of glib's pool: yielding and sleeping.
    SCMP_SYS(futex),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(sched_yield),
    SCMP_SYS(nanosleep),
    SCMP_SYS(clock_nanosleep),
    // Time outside the vDSO, random bytes for glib's hash seeds (rarer paths).
    SCMP_SYS(clock_gettime),
    SCMP_SYS(getrandom),
    // The per-job CPU limit (StartJobClock reads the time used, then sets the soft limit).
    SCMP_SYS(getrusage),
    // The machine's memory (libtiff sizes its buffers by it).
    SCMP_SYS(sysinfo),
};

}  // namespace

bool EnterSandbox(const SandboxLimits& limits) {
    if (!SetLimit(RLIMIT_AS, limits.addressSpace, limits.addressSpace) || !SetLimit(RLIMIT_CORE, 0, 0) ||
        !SetLimit(RLIMIT_NOFILE, kMaxDescriptors, kMaxDescriptors) ||
        !SetLimit(RLIMIT_CPU, kCpuHardSeconds, kCpuHardSeconds))
        return false;
    // The helper cannot gain privileges (set-user-id programs) nor be traced by its peers.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        std::fprintf(stderr, "marlox-thumbnailer: prctl: %s\n", std::strerror(errno));
        return false;
    }
    struct sigaction refused {};
    refused.sa_sigaction = &RefusedCall;
    refused.sa_flags = SA_SIGINFO;
    if (::sigaction(SIGSYS, &refused, nullptr) != 0)
        return false;
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_TRAP);
    if (filter == nullptr)
        return false;
    // Every thread of the process gets the filter, not only this one: libvips started its
    // worker threads during InitDecoders, before it.
    int error = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
    for (const int call : kAllowed) {
        if (error == 0)
            error = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
    }
    // Memory the allocator and thread stacks (with their guard pages) need, readable and
    // writable, never executable: no code is loaded or made after the filter.
    for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
        if (error == 0)
            error = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    }
    // newfstatat only on a descriptor (glibc's fstat), never on a path.
    if (error == 0)
        error = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                                 SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    // poppler looks for its data folders at every document: an openat of a folder fails with
    // ENOENT without being carried out (so nothing is opened either); any other open ends the
    // helper, as every call the filter does not name.
    if (error == 0)
        error = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOENT), SCMP_SYS(openat), 1,
                                 SCMP_A2(SCMP_CMP_MASKED_EQ, O_DIRECTORY, O_DIRECTORY));
    // Threads only: clone with CLONE_THREAD (a new process is refused). clone3 passes its flags
    // in memory the filter cannot read: it answers ENOSYS, and glibc falls back to clone.
    if (error == 0)
        error = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                                 SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    if (error == 0)
        error = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    // The CPU limit of the process itself (glibc's setrlimit is prlimit64 with pid 0).
    if (error == 0)
        error = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, SCMP_A0(SCMP_CMP_EQ, 0),
                                 SCMP_A1(SCMP_CMP_EQ, RLIMIT_CPU));
    // Thread names (glib names its pool threads).
    if (error == 0)
        error = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME));
    if (error == 0)
        error = seccomp_load(filter);
    seccomp_release(filter);
    if (error != 0) {
        std::fprintf(stderr, "marlox-thumbnailer: seccomp: %s\n", std::strerror(-error));
        return false;
    }
    return true;
}

void StartJobClock(const SandboxLimits& limits) {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return;
    const rlim_t used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1);
    rlim_t soft = used + limits.jobCpuSeconds;
    if (soft > kCpuHardSeconds)
        soft = kCpuHardSeconds;
    const rlimit limit{soft, kCpuHardSeconds};
    (void)::setrlimit(RLIMIT_CPU, &limit);
}

}  // namespace marlox::thumb

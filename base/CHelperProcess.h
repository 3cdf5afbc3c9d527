#pragma once
// CHelperProcess: a helper program started by the server and spoken to over a socketpair. The
// helper gets its end of the pair as descriptor 3 and nothing else but /dev/null for 0, 1 (2,
// standard error, is shared, so that its reports reach the server's log). Messages are
// datagrams of a SOCK_SEQPACKET pair: one send is one receive, and a message can carry one open
// descriptor (SCM_RIGHTS), so the helper reads a file it could never open by its name.
//
// Ownership and threads: the object owns its end of the pair and the child; the destructor
// kills the child (SIGKILL) if it still runs and reaps it. One thread at a time uses an object
// (the helper pool gives each helper its own thread). Every call returns 0 or an errno value.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/FileDescriptor.h"

namespace marlox {

class CHelperProcess {
public:
    CHelperProcess() = default;
    ~CHelperProcess();
    CHelperProcess(const CHelperProcess&) = delete;
    CHelperProcess& operator=(const CHelperProcess&) = delete;

    // Starts program with arguments (argv[0] is program) and no environment but environment.
    int Start(const std::string& program, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment = {});
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // Sends one message of length bytes, with the descriptor fd attached when fd >= 0.
    int Send(const void* data, size_t length, int fd = -1);
    // Receives one message into buffer (at most capacity bytes; a longer one is cut and gives
    // EMSGSIZE), waiting at most timeoutMs. received is its length; 0 with a 0 length means
    // the helper closed its end (it ended). ETIMEDOUT when nothing came in time.
    int Receive(void* buffer, size_t capacity, size_t& received, int timeoutMs);
    // SIGKILL, then the wait; the signal or exit status as waitpid gave it in status.
    void Kill();
    // Waits for the child's end (after it closed its end): its wait status.
    int Reap();
    // The last wait status (valid once the child was reaped).
    int WaitStatus() const { return waitStatus_; }

private:
    FileDescriptor socket_;
    pid_t pid_ = -1;
    int waitStatus_ = 0;
};

}  // namespace marlox

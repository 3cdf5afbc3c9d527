#pragma once
// The confinement of marlox-thumbnailer, entered once its libraries are loaded and before it
// reads its first request: resource limits (address space, no file written, few descriptors,
// no core file, CPU time) and a seccomp filter that lets through only the system calls that
// decoding a file already open and answering over the socket need. Anything else (opening a
// file, a socket, exec, fork, ptrace...) ends the process with kRefusedExitCode after one line on
// standard error naming the call; the server sees a helper that died and replaces it. Sandbox.cpp lists each call
// allowed and why.

#include <cstdint>

namespace marlox::thumb {

constexpr int kRefusedExitCode = 159;

struct SandboxLimits {
    uint64_t addressSpace = 1ull << 30;  // bytes of virtual memory
    uint32_t jobCpuSeconds = 20;         // CPU time one job may use
};

// Sets the limits and loads the filter; false (with a report on standard error) when the
// kernel refuses either: the helper then must not serve.
bool EnterSandbox(const SandboxLimits& limits);
// Before each job: the CPU time the process has used plus limits.jobCpuSeconds becomes its
// soft CPU limit (SIGXCPU ends it past that).
void StartJobClock(const SandboxLimits& limits);

}  // namespace marlox::thumb

// CHelperProcess with small helpers written in Python: a datagram and a descriptor go over the
// socketpair, the helper's end is descriptor 3, a silent helper times out, a helper's end and
// its kill are seen in its wait status.
#include "base/CHelperProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace marlox {
namespace {

// Answers each datagram with its text, the first 16 bytes read from the descriptor it carries
// (if any, then closed), and how many descriptors the helper holds besides 0, 1, 2 and 3.
constexpr const char* kEcho = R"(
import os, socket, array
s = socket.socket(fileno=3)
while True:
    data, fds, flags, addr = socket.recv_fds(s, 1024, 4)
    if not data:
        break
    content = os.read(fds[0], 16) if fds else b""
    for fd in fds:
        os.close(fd)
    extra = [n for n in os.listdir("/proc/self/fd") if int(n) > 3]
    s.send(data + b"|" + content + b"|" + str(len(extra) - 1).encode())
)";

std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

TEST(CHelperProcess, ExchangesDatagramsAndPassesADescriptor) {
    CHelperProcess helper;
    ASSERT_EQ(helper.Start(Python(), {"python3", "-c", kEcho}), 0);
    ASSERT_TRUE(helper.Running());
    char path[] = "/tmp/marlox-helper-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "file content", 12), 12);
    ::lseek(file, 0, SEEK_SET);
    ::unlink(path);
    ASSERT_EQ(helper.Send("first", 5, file), 0);
    ::close(file);
    char buffer[256];
    size_t received = 0;
    ASSERT_EQ(helper.Receive(buffer, sizeof(buffer), received, 10000), 0);
    // The helper inherited nothing but its socket (the listing's own descriptor is the one
    // extra it sees).
    EXPECT_EQ(std::string(buffer, received), "first|file content|0");
    ASSERT_EQ(helper.Send("second", 6), 0);
    ASSERT_EQ(helper.Receive(buffer, sizeof(buffer), received, 10000), 0);
    EXPECT_EQ(std::string(buffer, received), "second||0");
    // A message longer than the buffer is cut and says so.
    ASSERT_EQ(helper.Send("a longer message", 16), 0);
    EXPECT_EQ(helper.Receive(buffer, 4, received, 10000), EMSGSIZE);
}

TEST(CHelperProcess, SilenceTimesOutAndTheEndIsAnEmptyRead) {
    CHelperProcess helper;
    ASSERT_EQ(helper.Start(Python(), {"python3", "-c", "import sys, time; time.sleep(0.5); sys.exit(3)"}), 0);
    char buffer[16];
    size_t received = 99;
    EXPECT_EQ(helper.Receive(buffer, sizeof(buffer), received, 50), ETIMEDOUT);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(helper.Receive(buffer, sizeof(buffer), received, 10000), 0);
    EXPECT_EQ(received, 0u);
    helper.Kill();  // it ended already: its own status is kept
    EXPECT_FALSE(helper.Running());
    ASSERT_TRUE(WIFEXITED(helper.WaitStatus()));
    EXPECT_EQ(WEXITSTATUS(helper.WaitStatus()), 3);
    EXPECT_EQ(helper.Send("x", 1), EPIPE);
}

TEST(CHelperProcess, KillEndsARunningHelperAndAMissingProgramFails) {
    CHelperProcess helper;
    ASSERT_EQ(helper.Start("/bin/sleep", {"sleep", "30"}), 0);
    helper.Kill();
    ASSERT_TRUE(WIFSIGNALED(helper.WaitStatus()));
    EXPECT_EQ(WTERMSIG(helper.WaitStatus()), SIGKILL);
    CHelperProcess missing;
    EXPECT_NE(missing.Start("/nonexistent/helper", {"helper"}), 0);
    EXPECT_FALSE(missing.Running());
}

}  // namespace
}  // namespace marlox

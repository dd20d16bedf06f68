// The simulator's program: its signals reach the runner through the wake pipe.
#include "pty_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using sim::test::Bytes;
using sim::test::Clock;
constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t LF = 0x0A;

// Runs the simulator as a child process and opens the terminal whose path the child prints as its
// first line of output. TearDown() kills and reaps a child that is still running.
class SimProgram : public ::testing::Test {
protected:
  void start(std::vector<std::string> args) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The program path goes in before the pointers are collected, since an insert moves the
    // strings that argv points into.
    args.insert(args.begin(), SSI_SIM_PATH);
    std::vector<char *> argv;
    for (std::string &a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, SSI_SIM_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's copy of the write end is closed by now, so a child that ends without printing a
    // line gives end of file instead of a read that blocks for good.
    std::string device;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
      device += c;
    }
    ::close(out[0]);
    port_ = ::open(device.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(port_, 0) << device;
    termios tio{};
    ASSERT_EQ(tcgetattr(port_, &tio), 0);
    cfmakeraw(&tio);
    ASSERT_EQ(tcsetattr(port_, TCSANOW, &tio), 0);
  }

  void TearDown() override {
    if (port_ >= 0) {
      ::close(port_);
    }
    // kill() with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  Bytes exchange(const Bytes &request, std::size_t expect, int waitMs = 2000) {
    return sim::test::exchange(port_, request, expect, waitMs);
  }

  // Exit status once the program ended by itself within two seconds, -1 otherwise.
  int exitStatus() {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (Clock::now() < deadline) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // The child is reaped and its number may be given to another process, so TearDown() must
        // not use it.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      pollfd pfd{port_, 0, 0}; // wait on the port's hang-up rather than on a timer
      ::poll(&pfd, 1, 10);
    }
    return -1;
  }

  pid_t pid_ = -1;
  int port_ = -1;
};

TEST_F(SimProgram, Usr1SwapsTheEncoderAndUsr2PullsTheCable) {
  start({"--swap-types", "singleturn"});
  // SIGUSR1 ends a process that has not handled it, so an answer first shows that the program is
  // up and serving.
  EXPECT_EQ(exchange({'g', 5, CR, LF}, 6), (Bytes{'G', 5, 2, 0, CR, LF}));
  ASSERT_EQ(::kill(pid_, SIGUSR1), 0);
  const Bytes singleturn = {'G', 5, 1, 0, CR, LF};
  EXPECT_EQ(sim::test::askUntil(port_, {'g', 5, CR, LF}, singleturn), singleturn);

  ASSERT_EQ(::kill(pid_, SIGUSR2), 0);
  // 0 needs a normal exit: a program killed by the signal would give -1.
  EXPECT_EQ(exitStatus(), 0);
  pollfd pfd{port_, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
  EXPECT_TRUE(pfd.revents & (POLLHUP | POLLERR)) << pfd.revents;
}

} // namespace

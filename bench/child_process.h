// A child process that leaves nothing in the event loop. QProcess watches each child it starts
// through a descriptor in the loop (its pidfd), and the window measured in the bench's own loop
// would then check the simulator's and perf's at every one of its wake-ups, which the window alone
// does not pay. This one is reaped with waitpid when asked.
#pragma once

#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char **environ; // NOLINT(readability-redundant-declaration): posix_spawnp wants it

namespace ssi::bench {

class ChildProcess {
public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess() {
    closeOutput();
    if (running()) {
      ::kill(pid_, SIGKILL);
      waitForExit(1000);
    }
  }

  // Starts program (looked up in PATH) with its standard error shared with this process and its
  // standard output either shared too or, with captureOutput, readable through firstLine().
  bool start(const QString &program, const QStringList &args, bool captureOutput) {
    std::vector<std::string> words{program.toStdString()};
    for (const QString &a : args) {
      words.push_back(a.toStdString());
    }
    std::vector<char *> argv;
    for (std::string &w : words) {
      argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (captureOutput) {
      if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
      }
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (captureOutput) {
      ::close(pipeFds[1]);
      output_ = pipeFds[0];
    }
    if (rc != 0) {
      pid_ = -1;
      closeOutput();
      return false;
    }
    return true;
  }

  // The first line the child prints (without its newline), then its output is closed: empty if
  // none comes within timeoutMs.
  QString firstLine(int timeoutMs) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (output_ >= 0 && std::chrono::steady_clock::now() < end) {
      pollfd p{output_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      char c = 0;
      if (::poll(&p, 1, static_cast<int>(left.count()) + 1) != 1 || ::read(output_, &c, 1) != 1) {
        break;
      }
      if (c == '\n') {
        closeOutput();
        return QString::fromStdString(line);
      }
      line.push_back(c);
    }
    closeOutput();
    return {};
  }

  [[nodiscard]] bool running() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
    }
    return pid_ > 0;
  }
  void signal(int sig) const {
    if (pid_ > 0) {
      ::kill(pid_, sig);
    }
  }
  // True once the child has ended, within timeoutMs.
  bool waitForExit(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (running()) {
      if (std::chrono::steady_clock::now() >= end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

private:
  void closeOutput() {
    if (output_ >= 0) {
      ::close(output_);
      output_ = -1;
    }
  }

  pid_t pid_ = -1;
  int output_ = -1;
};

} // namespace ssi::bench

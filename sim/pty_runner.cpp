#include "pty_runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace sim {
namespace {

constexpr std::uint8_t kWakeStop = 's';
constexpr std::uint8_t kWakePull = 'p';

std::string errnoText(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

bool setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

PtyRunner::PtyRunner(RunnerOptions options, std::ostream &log)
    : options_(std::move(options)), log_(log), model_(options_.encoder) {
  if (options_.verbose) {
    model_.setTrace([this](std::string_view what, const std::uint8_t *data, std::size_t size) {
      logBytes(what, data, size);
    });
  }
}

PtyRunner::~PtyRunner() {
  close();
  for (int fd : {wakeRead_, wakeWrite_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

bool PtyRunner::open(std::string &error) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = errnoText("pipe");
    return false;
  }
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];

  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) {
    error = errnoText("posix_openpt");
    return false;
  }
  char name[PATH_MAX];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    error = errnoText("pseudo-terminal set-up");
    close();
    return false;
  }
  slavePath_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    error = errnoText(name);
    close();
    return false;
  }
  termios tio{};
  if (tcgetattr(slave_, &tio) != 0) {
    error = errnoText("tcgetattr");
    close();
    return false;
  }
  cfmakeraw(&tio); // no echo, no line editing, no CR LF translation: bytes pass as they are
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  if (tcsetattr(slave_, TCSANOW, &tio) != 0 || !setNonBlocking(master_)) {
    error = errnoText("raw mode");
    close();
    return false;
  }
  if (!options_.linkPath.empty()) {
    struct stat st {};
    if (lstat(options_.linkPath.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        error = options_.linkPath + ": exists and is not a symlink";
        close();
        return false;
      }
      ::unlink(options_.linkPath.c_str()); // a link left behind by an earlier run
    }
    if (symlink(slavePath_.c_str(), options_.linkPath.c_str()) != 0) {
      error = errnoText(options_.linkPath.c_str());
      close();
      return false;
    }
    linkMade_ = true;
  }
  startNs_ = steadyNs();
  return true;
}

void PtyRunner::close() {
  if (linkMade_) {
    // Remove the link only while it still names our device.
    char target[PATH_MAX];
    const ssize_t n = readlink(options_.linkPath.c_str(), target, sizeof target - 1);
    if (n >= 0 && slavePath_ == std::string(target, static_cast<std::size_t>(n))) {
      ::unlink(options_.linkPath.c_str());
    }
    linkMade_ = false;
  }
  for (int *fd : {&master_, &slave_}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

void PtyRunner::requestStop() {
  if (wakeWrite_ >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &kWakeStop, 1);
  }
}

void PtyRunner::requestPull() {
  if (wakeWrite_ >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &kWakePull, 1);
  }
}

std::int64_t PtyRunner::elapsedUs() const { return (steadyNs() - startNs_) / 1000; }

PtyRunner::Stop PtyRunner::run() {
  if (master_ < 0) {
    return Stop::Failed;
  }
  std::vector<std::uint8_t> out;
  for (;;) {
    const std::int64_t nowUs = elapsedUs();
    if (options_.exitAfterMs >= 0 && nowUs >= options_.exitAfterMs * 1000) {
      close();
      return Stop::Pulled;
    }
    out.clear();
    model_.poll(nowUs / 1000, out);
    queueOut(out, nowUs);
    if (!flushDue(nowUs)) {
      close();
      return Stop::Failed;
    }

    pollfd fds[2] = {{master_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    const bool blocked = !tx_.empty() && tx_.front().atUs <= nowUs;
    if (blocked) {
      fds[0].events |= POLLOUT; // the slave's queue was full: wait for room
    }
    const std::int64_t wakeUs = nextWakeUs(!blocked);
    timespec timeout{};
    const timespec *timeoutPtr = nullptr;
    if (wakeUs >= 0) {
      const std::int64_t waitUs = std::max<std::int64_t>(wakeUs - nowUs, 0);
      timeout.tv_sec = static_cast<time_t>(waitUs / 1000000);
      timeout.tv_nsec = static_cast<long>(waitUs % 1000000) * 1000;
      timeoutPtr = &timeout;
    }
    if (ppoll(fds, 2, timeoutPtr, nullptr) < 0) {
      if (errno == EINTR) {
        continue;
      }
      log_ << errnoText("ppoll") << std::endl;
      close();
      return Stop::Failed;
    }
    if (fds[1].revents & POLLIN) {
      std::uint8_t wake = 0;
      bool pull = false;
      bool stop = false;
      while (::read(wakeRead_, &wake, 1) == 1) {
        pull = pull || wake == kWakePull;
        stop = stop || wake == kWakeStop;
      }
      if (pull || stop) {
        close();
        return pull ? Stop::Pulled : Stop::Requested;
      }
    }
    if ((fds[0].revents & POLLOUT) && !flushDue(elapsedUs())) {
      close();
      return Stop::Failed;
    }
    if ((fds[0].revents & POLLIN) && !readMaster(elapsedUs())) {
      close();
      return Stop::Failed;
    }
  }
}

bool PtyRunner::readMaster(std::int64_t nowUs) {
  std::uint8_t buf[256];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      return true;
    }
    log_ << errnoText("read") << std::endl;
    return false;
  }
  std::vector<std::uint8_t> out;
  model_.receive(buf, static_cast<std::size_t>(n), nowUs / 1000, out);
  queueOut(out, nowUs);
  return flushDue(nowUs);
}

void PtyRunner::queueOut(const std::vector<std::uint8_t> &out, std::int64_t nowUs) {
  if (!out.empty()) {
    const std::int64_t byteUs = options_.wireTiming ? 10'000'000 / txBps_ : 0;
    txFreeUs_ = std::max(txFreeUs_, nowUs);
    for (std::uint8_t b : out) {
      txFreeUs_ += byteUs;
      tx_.push_back({b, txFreeUs_}); // a byte is received once its stop bit is through
    }
  }
  // The acknowledgement of a speed change is queued at the old speed; what follows it uses the
  // new one.
  if (const auto bps = model_.takeSpeedChange()) {
    txBps_ = *bps;
    if (options_.verbose) {
      log_ << "link now at " << *bps << " bit/s" << std::endl;
    }
  }
}

bool PtyRunner::flushDue(std::int64_t nowUs) {
  std::uint8_t buf[512];
  while (!tx_.empty() && tx_.front().atUs <= nowUs) {
    std::size_t n = 0;
    for (auto it = tx_.begin(); it != tx_.end() && it->atUs <= nowUs && n < sizeof buf; ++it) {
      buf[n++] = it->byte;
    }
    const ssize_t written = ::write(master_, buf, n);
    if (written < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        return true; // nobody reads the slave: try again when there is room
      }
      log_ << errnoText("write") << std::endl;
      return false;
    }
    tx_.erase(tx_.begin(), tx_.begin() + written);
  }
  return true;
}

std::int64_t PtyRunner::nextWakeUs(bool withTx) const {
  std::int64_t wake = -1;
  auto earliest = [&wake](std::int64_t t) {
    if (t >= 0 && (wake < 0 || t < wake)) {
      wake = t;
    }
  };
  if (withTx && !tx_.empty()) {
    earliest(tx_.front().atUs);
  }
  const std::int64_t dueMs = model_.nextDueMs();
  if (dueMs >= 0) {
    earliest(dueMs * 1000);
  }
  if (options_.exitAfterMs >= 0) {
    earliest(options_.exitAfterMs * 1000);
  }
  return wake;
}

void PtyRunner::logBytes(std::string_view what, const std::uint8_t *data, std::size_t size) {
  char line[16 + 3 * 64];
  int at =
      std::snprintf(line, sizeof line, "%8lld %-7.*s", static_cast<long long>(elapsedUs() / 1000),
                    static_cast<int>(what.size()), what.data());
  for (std::size_t i = 0; i < size && at + 4 < static_cast<int>(sizeof line); ++i) {
    at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), " %02x", data[i]);
  }
  log_ << line << std::endl;
}

} // namespace sim

/*
 * Serves the simulated encoder on a pseudo-terminal, carrying bytes between the master end and the
 * simulated link. A single loop does the work: each pass samples the slave's speed, brings the
 * link up to now, writes the bytes that are due and sleeps until a descriptor is ready or the
 * link's next event. Signal handlers only put a letter into a pipe, and control lines run inside
 * the loop, so neither touches the link while it is in use. open() must succeed before run(), and
 * the loop closes the terminal before it returns.
 */
#include "pty_runner.h"

#include "line_speed.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iomanip>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <variant>
#include <vector>

namespace sim {
namespace {

constexpr std::uint8_t kWakeStop = 's';
constexpr std::uint8_t kWakePull = 'p';
constexpr std::uint8_t kWakeSwap = 'w';

std::string errnoText(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

bool setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Monotonic, so setting the wall clock moves no due time.
std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

// link_ is built from options_, not from the moved-from parameter, so options_ must be declared
// before it. The hooks below capture this, so the runner must stay at one address.
PtyRunner::PtyRunner(RunnerOptions options, std::ostream &log)
    : options_(std::move(options)), log_(log),
      link_(options_.encoder, options_.wireTiming, options_.swap) {
  if (options_.wireTiming) {
    // A byte is due when the line has carried it, not up to the kernel's default 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }
  if (options_.verbose) {
    link_.setTrace([this](std::string_view what, const std::uint8_t *data, std::size_t size) {
      logBytes(what, data, size);
    });
  }
  // Swaps are worth a line always: they are what a production run waits for.
  link_.setEvents([this](LinkEnd::Event kind, const std::string &text) {
    if (kind == LinkEnd::Event::Swap || options_.verbose) {
      logLine(text);
    }
  });
}

// The wake pipe is closed here and not in close(), so a signal that lands after the loop has
// closed the terminal still writes to a valid descriptor.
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
  // Non-blocking at both ends: a handler never hangs on a full pipe, and the draining loop in
  // run() ends when the pipe is empty.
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
  // Kept open for the whole run. On Linux reading the master fails with EIO once no slave
  // descriptor is left, which would end run() whenever the program closed its port.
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
  // The rate the link starts at. A program that never sets a speed is then heard, where a
  // differing rate would garble both directions.
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  if (tcsetattr(slave_, TCSANOW, &tio) != 0 || !setNonBlocking(master_)) {
    error = errnoText("raw mode");
    close();
    return false;
  }
  if (!options_.linkPath.empty()) {
    struct stat st {};
    // lstat looks at the link itself, so one whose target is gone is still found and replaced.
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
  if (!options_.controlPath.empty() && !control_.open(options_.controlPath, error)) {
    close();
    return false;
  }
  startNs_ = steadyNs();
  return true;
}

// May be called again, as the destructor does after run(): the cleared flag and the -1 descriptors
// make the link and terminal steps do nothing the second time.
void PtyRunner::close() {
  control_.close();
  if (linkMade_) {
    // Remove the link only while it still names our device.
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length. If
    // another run has since pointed the link elsewhere, the comparison fails and the link stays.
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

// Called from signal handlers, so it does nothing beyond write(). A byte sent before run() starts
// waits in the pipe for the first poll.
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

void PtyRunner::requestSwap() {
  if (wakeWrite_ >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &kWakeSwap, 1);
  }
}

std::int64_t PtyRunner::elapsedNs() const { return steadyNs() - startNs_; }

PtyRunner::Stop PtyRunner::run() {
  if (master_ < 0) {
    return Stop::Failed;
  }
  const std::int64_t exitAtNs =
      options_.exitAfterMs >= 0 ? options_.exitAfterMs * 1'000'000 : std::int64_t{-1};
  for (;;) {
    const std::int64_t nowNs = elapsedNs();
    if (exitAtNs >= 0 && nowNs >= exitAtNs) {
      close();
      return Stop::Pulled;
    }
    // Must come before the flush: dueBytes() garbles bytes according to the peer rate known at
    // that moment.
    samplePeerSpeed();
    link_.advance(nowNs);
    if (!flushDue(nowNs)) {
      close();
      return Stop::Failed;
    }

    // The order matters below: 0 is the master, 1 the wake pipe, and control descriptors start at
    // 2.
    std::vector<pollfd> fds = {{master_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    control_.addPollFds(fds);
    std::uint8_t probe = 0;
    // flushDue() has just written all it could for this same nowNs, so a byte still due means the
    // write was refused.
    const bool blocked = link_.dueBytes(nowNs, &probe, 1) > 0;
    if (blocked) {
      fds[0].events |= POLLOUT; // the slave's queue was full: wait for room
    }
    // While blocked, the waiting bytes' due time is already past; counting it would make the
    // timeout zero and spin the loop.
    std::int64_t wakeNs = link_.nextWakeNs(!blocked);
    if (exitAtNs >= 0 && (wakeNs < 0 || exitAtNs < wakeNs)) {
      wakeNs = exitAtNs;
    }
    timespec timeout{};
    const timespec *timeoutPtr = nullptr;
    if (wakeNs >= 0) {
      // An event already past gives zero, not a negative wait. 2,500,000,000 ns becomes 2 s and
      // 500,000,000 ns. With no event at all the pointer stays null and ppoll waits without limit.
      const std::int64_t waitNs = std::max<std::int64_t>(wakeNs - nowNs, 0);
      timeout.tv_sec = static_cast<time_t>(waitNs / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(waitNs % 1'000'000'000);
      timeoutPtr = &timeout;
    }
    if (ppoll(fds.data(), fds.size(), timeoutPtr, nullptr) < 0) {
      if (errno == EINTR) {
        continue;
      }
      log_ << errnoText("ppoll") << std::endl;
      close();
      return Stop::Failed;
    }
    samplePeerSpeed(); // the program may have set its port while we waited
    if (fds[1].revents & POLLIN) {
      std::uint8_t wake = 0;
      bool pull = false;
      bool stop = false;
      bool swap = false;
      // Letters are gathered before acting: several swaps merge into one, pull wins over stop, and
      // either one cancels a swap.
      while (::read(wakeRead_, &wake, 1) == 1) {
        pull = pull || wake == kWakePull;
        stop = stop || wake == kWakeStop;
        swap = swap || wake == kWakeSwap;
      }
      if (pull || stop) {
        close();
        return pull ? Stop::Pulled : Stop::Requested;
      }
      if (swap) {
        link_.swapNow(elapsedNs());
      }
    }
    control_.service(fds.data() + 2, fds.size() - 2,
                     [this](std::string_view line) { return handleControl(line); });
    // Checked only after service() has returned, because close() also closes control_, which must
    // not happen inside its own callback.
    if (controlStop_) {
      close();
      return *controlStop_;
    }
    if ((fds[0].revents & POLLOUT) && !flushDue(elapsedNs())) {
      close();
      return Stop::Failed;
    }
    if ((fds[0].revents & POLLIN) && !readMaster(elapsedNs())) {
      close();
      return Stop::Failed;
    }
  }
}

std::string PtyRunner::handleControl(std::string_view line) {
  if (controlStop_) {
    return "error: the simulator is stopping";
  }
  const auto parsed = parseControlLine(line);
  if (const auto *error = std::get_if<std::string>(&parsed)) {
    return *error;
  }
  const ControlCommand &c = std::get<ControlCommand>(parsed);
  if (options_.verbose) {
    logLine("control: " + std::string(line));
  }
  const std::int64_t nowNs = elapsedNs();
  using Kind = ControlCommand::Kind;
  switch (c.kind) {
  case Kind::Rpm:
    link_.setRpm(c.value, nowNs);
    return "ok";
  case Kind::Position:
    // A refusal has two causes, told apart by whether an encoder is plugged in. With a full scale
    // of 16777216 the highest count accepted is 16777215.
    if (link_.setPosition(c.position, nowNs)) {
      return "ok";
    }
    return link_.encoder() ? "error: position must be below the full scale " +
                                 std::to_string(link_.encoder()->config().fullScale)
                           : std::string("error: no encoder is plugged in");
  case Kind::Swap:
    if (!link_.encoder()) {
      return "error: no encoder is plugged in (a swap is under way)";
    }
    link_.swapNow(nowNs, c.type);
    return "ok";
  case Kind::Drop:
    link_.setDropShare(c.value);
    return "ok";
  case Kind::Pull:
    controlStop_ = Stop::Pulled;
    return "ok";
  case Kind::Stop:
    controlStop_ = Stop::Requested;
    return "ok";
  case Kind::Status: {
    // Catches up first, so a swap that fell due since the last pass shows in the reply.
    link_.advance(nowNs);
    EncoderModel *e = link_.encoder();
    if (!e) {
      return "ok encoder none";
    }
    // The encoder's clock starts when it is attached: attached at 5 s and asked at 7.5 s, it is
    // queried for 2500 ms.
    return "ok encoder " + std::to_string(link_.encoderNumber()) + " " +
           deviceTypeName(e->config().deviceType) +
           (e->config().programmed ? " programmed " : " unprogrammed ") +
           std::to_string(link_.bps()) + " bit/s position " +
           std::to_string(e->positionAt((nowNs - link_.attachedNs()) / 1'000'000));
  }
  case Kind::Help:
    return "ok commands: rpm N, position N, swap [TYPE], drop R, pull, status, stop, help";
  }
  return "error: unknown command";
}

// With anySpeed the link's peer rate keeps its initial 0, which matches every rate.
void PtyRunner::samplePeerSpeed() {
  if (!options_.anySpeed) {
    link_.setPeerBps(terminalBps(master_));
  }
}

bool PtyRunner::readMaster(std::int64_t nowNs) {
  std::uint8_t buf[256];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      return true;
    }
    log_ << errnoText("read") << std::endl;
    return false;
  }
  link_.fromProgram(buf, static_cast<std::size_t>(n), nowNs);
  // Without wire timing an answer can be due at once, so it goes out here and not a pass later.
  return flushDue(nowNs);
}

bool PtyRunner::flushDue(std::int64_t nowNs) {
  std::uint8_t buf[512];
  for (;;) {
    const std::size_t n = link_.dueBytes(nowNs, buf, sizeof buf);
    if (n == 0) {
      return true;
    }
    const ssize_t written = ::write(master_, buf, n);
    if (written < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        return true; // nobody reads the slave: try again when there is room
      }
      log_ << errnoText("write") << std::endl;
      return false;
    }
    // Only what the terminal took is removed: if it takes 200 of 512 bytes, the next round starts
    // at the 201st.
    link_.consume(static_cast<std::size_t>(written));
  }
}

void PtyRunner::logBytes(std::string_view what, const std::uint8_t *data, std::size_t size) {
  char line[16 + 3 * 64];
  int at = std::snprintf(line, sizeof line, "%8lld %-7.*s",
                         static_cast<long long>(elapsedNs() / 1'000'000),
                         static_cast<int>(what.size()), what.data());
  // The prefix normally fills 16 characters and each byte adds three, so the line holds 63 bytes
  // and longer runs are cut.
  for (std::size_t i = 0; i < size && at + 4 < static_cast<int>(sizeof line); ++i) {
    at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), " %02x", data[i]);
  }
  log_ << line << std::endl;
}

void PtyRunner::logLine(const std::string &text) {
  log_ << std::setw(8) << elapsedNs() / 1'000'000 << ' ' << text << std::endl;
}

} // namespace sim

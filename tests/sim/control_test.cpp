// The control socket: its commands as parsed, and the runner steered through it.
#include "sim/control.h"
#include "sim/pty_runner.h"

#include "protocol/builders.h"
#include "pty_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace sim;
using sim::test::Bytes;

namespace {

TEST(ControlLine, ParsesEachCommandAndItsValue) {
  using Kind = ControlCommand::Kind;
  struct Case {
    const char *line;
    double value;
    // Empty when swap names no type, which is different from any type number: "swap" gives no
    // value, "swap singleturn" gives 1.
    std::optional<std::int32_t> type;
    std::uint32_t position;
    Kind kind;
  };
  const Case cases[] = {
      {"rpm 12.5", 12.5, {}, 0, Kind::Rpm},
      {"  rpm\t-3  ", -3, {}, 0, Kind::Rpm},
      {"position 4095", 0, {}, 4095, Kind::Position},
      {"swap", 0, {}, 0, Kind::Swap},
      {"swap singleturn", 0, 1, 0, Kind::Swap},
      {"drop 0.25", 0.25, {}, 0, Kind::Drop},
      {"pull", 0, {}, 0, Kind::Pull},
      {"stop", 0, {}, 0, Kind::Stop},
      {"status", 0, {}, 0, Kind::Status},
      {"help", 0, {}, 0, Kind::Help},
  };
  for (const Case &c : cases) {
    const auto parsed = parseControlLine(c.line);
    // Stops the test here, since std::get on the wrong alternative throws. The message reads the
    // error string only when the assertion fails, which is when the variant holds it.
    ASSERT_TRUE(std::holds_alternative<ControlCommand>(parsed))
        << c.line << ": " << std::get<std::string>(parsed);
    const auto &cmd = std::get<ControlCommand>(parsed);
    EXPECT_EQ(cmd.kind, c.kind) << c.line;
    // Comparing doubles exactly is fine for these rows: 12.5, -3 and 0.25 have exact binary forms.
    EXPECT_EQ(cmd.value, c.value) << c.line;
    EXPECT_EQ(cmd.position, c.position) << c.line;
    EXPECT_EQ(cmd.type, c.type) << c.line;
  }
}

// Covers blank lines, missing, surplus and malformed values, numbers out of range, a command in
// the wrong case and a stray control byte. The range rows include 99999999999, which does not fit
// the 32-bit position.
TEST(ControlLine, RefusesWhatIsNotACommand) {
  for (const char *line : {"", "   ", "spin 5", "rpm", "rpm fast", "rpm 5 6", "rpm inf", "rpm 1e7",
                           "position -1", "position 1.5", "position 99999999999", "swap rotary",
                           "drop 1.5", "drop -0.1", "pull now", "RPM 5", "rpm 5\x01"}) {
    const auto parsed = parseControlLine(line);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << '"' << line << '"';
    // rfind from position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(std::get<std::string>(parsed).rfind("error: ", 0), 0u) << line;
  }
}

// A runner with a control socket, the program's end of its pty, and a control client.
class ControlTest : public ::testing::Test {
protected:
  // mkdtemp fills in the X characters of dir_ itself, which gives each test a directory and a
  // socket path of its own.
  void SetUp() override {
    ASSERT_NE(mkdtemp(dir_), nullptr);
    path_ = std::string(dir_) + "/control";
  }

  void start(RunnerOptions o = {}) {
    o.controlPath = path_;
    runner_ = std::make_unique<PtyRunner>(std::move(o), log_);
    std::string error;
    ASSERT_TRUE(runner_->open(error)) << error;
    // open has to succeed first: it makes the slave and the control socket that the lines below
    // connect to. stop_ is written on this thread, so a test may read it only after joining.
    thread_ = std::thread([this] { stop_ = runner_->run(); });
    port_ = ::open(runner_->slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(port_, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(port_, &tio), 0);
    // Raw mode switches off echo, line buffering and the translation of CR and LF. Otherwise the
    // terminal layer would alter the binary frames, which end in 0D 0A.
    cfmakeraw(&tio);
    ASSERT_EQ(tcsetattr(port_, TCSANOW, &tio), 0);
    client_ = connectTo(path_);
    ASSERT_GE(client_, 0);
  }

  static int connectTo(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy adds no terminator. The zeroed address and the one byte held back keep the path
    // terminated.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Sends the text and reads answers until as many lines came as it had newlines.
  std::string send(const std::string &text) {
    EXPECT_EQ(::write(client_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    std::string answer;
    while (static_cast<std::size_t>(std::count(answer.begin(), answer.end(), '\n')) < lines) {
      // Asking for one byte returns as soon as a chunk of up to 64 bytes is in, so the loop can
      // count newlines again. If 2 s pass without data, send returns what it has and the caller's
      // comparison fails.
      const Bytes more = sim::test::readFor(client_, 1, 2000);
      if (more.empty()) {
        break;
      }
      answer.append(more.begin(), more.end());
    }
    return answer;
  }

  Bytes ask(const Bytes &request, std::size_t expect, int waitMs = 2000) {
    return sim::test::exchange(port_, request, expect, waitMs);
  }

  void TearDown() override {
    for (int fd : {client_, port_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    // A test that has already joined the thread, as the pull test does, skips this. Otherwise the
    // thread must end before the runner is destroyed, because run still uses it.
    if (thread_.joinable()) {
      runner_->requestStop();
      thread_.join();
    }
    runner_.reset();
    ::unlink(path_.c_str());
    ::rmdir(dir_);
  }

  char dir_[32] = "/tmp/ssi-sim-control-XXXXXX";
  std::string path_;
  std::ostringstream log_;
  std::unique_ptr<PtyRunner> runner_;
  std::thread thread_;
  // Starts as Failed, so a test that expects Pulled can pass only if run returned it.
  PtyRunner::Stop stop_ = PtyRunner::Stop::Failed;
  int port_ = -1;
  int client_ = -1;
};

Bytes positionAnswer(std::uint32_t position) {
  const ssi::Frame f = ssi::buildGetLongResp(ssi::ParamPosition, position, 0);
  return {f.begin(), f.end()};
}

TEST_F(ControlTest, TurnsTheShaftSwapsAndDropsAnswersOnCommand) {
  start();
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(send("status\n"), "ok encoder 1 multiturn24 programmed 9600 bit/s position 0\n");
  EXPECT_EQ(send("position 1234\n"), "ok\n");
  // Asks over the pty for what was set over the socket, so both must reach the same encoder. The
  // exact match needs the shaft to stand still in between.
  EXPECT_EQ(ask({'g', 9, 0x0D, 0x0A}, positionAnswer(1234).size()), positionAnswer(1234));
  // The bound is exclusive: for multiturn24 the highest position is 16777215.
  EXPECT_EQ(send("position 16777216\n"), "error: position must be below the full scale 16777216\n");

  // Two commands in one write, answered in order; the fresh encoder is of the type asked for.
  EXPECT_EQ(send("swap singleturn\nstatus\n"),
            "ok\nok encoder 2 singleturn unprogrammed 9600 bit/s position 0\n");
  EXPECT_EQ(ask({'g', 5, 0x0D, 0x0A}, 6), (Bytes{'G', 5, 1, 0, 0x0D, 0x0A}));

  EXPECT_EQ(send("drop 1\n"), "ok\n");
  // Silence always costs the whole wait, hence 200 ms instead of the default 2 s.
  EXPECT_TRUE(ask({'g', 5, 0x0D, 0x0A}, 6, 200).empty());
  EXPECT_EQ(send("drop 0\n"), "ok\n");
  EXPECT_EQ(ask({'g', 5, 0x0D, 0x0A}, 6), (Bytes{'G', 5, 1, 0, 0x0D, 0x0A}));
}

TEST_F(ControlTest, ABadOrOverlongLineIsAnsweredAndTheRestServed) {
  start();
  EXPECT_EQ(send("spin 5\r\n").rfind("error: unknown command 'spin'", 0), 0u);
  // The two newlines call for two answers. The overlong line gives one error however many reads it
  // takes, and its remainder up to the newline is thrown away, so "rpm 60" is parsed as a line of
  // its own.
  const std::string answer = send(std::string(100'000, 'x') + "\n" + "rpm 60\n");
  EXPECT_EQ(answer, "error: line too long\nok\n");
  // A second client is served beside the first; one that leaves does no harm.
  const int other = connectTo(path_);
  ASSERT_GE(other, 0);
  ::close(other);
  EXPECT_EQ(send("help\n").rfind("ok commands: rpm N", 0), 0u);
  EXPECT_EQ(ask({'g', 5, 0x0D, 0x0A}, 6), (Bytes{'G', 5, 2, 0, 0x0D, 0x0A}));
}

TEST_F(ControlTest, PullAnswersThenClosesThePtyAndRemovesTheSocket) {
  start();
  EXPECT_EQ(send("pull\n"), "ok\n");
  // Nothing calls requestStop here: the pull alone must make run return, or this join hangs.
  thread_.join();
  EXPECT_EQ(stop_, PtyRunner::Stop::Pulled);
  pollfd pfd{port_, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
  // The runner object still exists at this point, so the hang-up and the missing socket are the
  // work of run and not of the destructor.
  EXPECT_TRUE(pfd.revents & (POLLHUP | POLLERR)) << pfd.revents;
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(ControlTest, AStaleSocketIsReplacedALiveOneOrAFileIsNot) {
  // Left behind by a run that ended: a socket nobody listens on.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // bind creates the socket file and closing the descriptor does not remove it, which leaves a
  // path that refuses connections.
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
  ::close(stale);
  start();
  EXPECT_EQ(send("status\n").rfind("ok encoder 1", 0), 0u);

  RunnerOptions o;
  o.controlPath = path_;
  PtyRunner second(o, log_);
  std::string error;
  // The first runner still listens on the path, so the second must fail to open rather than take
  // the socket over.
  EXPECT_FALSE(second.open(error));
  EXPECT_NE(error.find("another program listens on it"), std::string::npos) << error;

  const std::string file = std::string(dir_) + "/file";
  std::ofstream(file) << "x";
  o.controlPath = file;
  PtyRunner third(o, log_);
  EXPECT_FALSE(third.open(error));
  EXPECT_NE(error.find("exists and is not a socket"), std::string::npos) << error;
  ::unlink(file.c_str());
}

} // namespace

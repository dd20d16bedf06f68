/*
 * Drives a PtyRunner from the program's side of its pseudo-terminal, then checks the parser that
 * fills its options. The fixture opens the runner, lets run serve on a second thread and talks to
 * it through the slave in raw mode, so each exchange passes through the real terminal layer. The
 * thread sets the stop reason when run returns, which makes it readable only after a join. Speed
 * tests change the slave's terminal settings, which the runner takes as the rate of its peer. The
 * parser tests need neither thread nor terminal.
 */
#include "sim/cli.h"
#include "sim/pty_runner.h"

#include "pty_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace sim;
using sim::test::Bytes;
using sim::test::Clock;

namespace {

constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t LF = 0x0A;

// The runner on a thread of its own, and a program's end of the link opened on its slave.
class PtyRunnerTest : public ::testing::Test {
protected:
  void start(RunnerOptions options) {
    runner_ = std::make_unique<PtyRunner>(std::move(options), log_);
    std::string error;
    // open comes before the thread starts, because openPort needs the slave path it creates.
    ASSERT_TRUE(runner_->open(error)) << error;
    thread_ = std::thread([this] { stop_ = runner_->run(); });
    openPort();
  }

  // Kept apart from start so that a test can close the port and open it again while the runner
  // goes on. O_NOCTTY keeps the pty from becoming the test's controlling terminal, and raw mode
  // lets CR and LF through unchanged.
  void openPort() {
    port_ = ::open(runner_->slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(port_, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(port_, &tio), 0);
    cfmakeraw(&tio);
    ASSERT_EQ(tcsetattr(port_, TCSANOW, &tio), 0);
  }

  // Reads the settings first and changes only the speeds, so raw mode stays. A pty passes bytes on
  // at any setting; the speed matters only because the runner compares it with the encoder's.
  void setPortSpeed(speed_t speed) {
    termios tio{};
    ASSERT_EQ(tcgetattr(port_, &tio), 0);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    ASSERT_EQ(tcsetattr(port_, TCSANOW, &tio), 0);
  }

  void closePort() {
    if (port_ >= 0) {
      ::close(port_);
      // Marks the port as closed, so TearDown does not close the same descriptor again.
      port_ = -1;
    }
  }

  void TearDown() override {
    closePort();
    // A thread that is still joinable when destroyed ends the whole process, so it is joined here
    // unless the test has done so.
    if (thread_.joinable()) {
      runner_->requestStop();
      thread_.join();
    }
  }

  Bytes exchange(const Bytes &request, std::size_t expect, int waitMs = 2000) {
    return sim::test::exchange(port_, request, expect, waitMs);
  }

  Bytes readFor(std::size_t expect, int waitMs) {
    return sim::test::readFor(port_, expect, waitMs);
  }

  // Declared before runner_ and so destroyed after it, since the runner writes to it.
  std::ostringstream log_;
  std::unique_ptr<PtyRunner> runner_;
  std::thread thread_;
  PtyRunner::Stop stop_ = PtyRunner::Stop::Failed;
  int port_ = -1;
};

RunnerOptions unprogrammedMultiturn() {
  RunnerOptions o;
  o.encoder = defaultConfig(2, false);
  // Long enough for the 100 ms of silence that the alignment test checks, short enough not to slow
  // it down.
  o.encoder.alignMs = 200;
  return o;
}

TEST_F(PtyRunnerTest, AnswersGetSetRefusalAndAlignment) {
  start(unprogrammedMultiturn());
  EXPECT_EQ(exchange({'g', 5, CR, LF}, 6), (Bytes{'G', 5, 2, 0, CR, LF}));
  EXPECT_EQ(exchange({'s', 2, 0x00, 0x10, CR, LF}, 5), (Bytes{'S', 2, 0, CR, LF}));
  // The byte before CR LF is the status: 0 for the value accepted above, 5 for this refused one.
  EXPECT_EQ(exchange({'s', 2, 0x00, 0x03, CR, LF}, 5), (Bytes{'S', 2, 5, CR, LF}));
  // The alignment answer comes only after its time.
  EXPECT_TRUE(exchange({'a', CR, LF}, 4, 100).empty());
  // Reads without sending again, so these bytes can only answer the request above.
  EXPECT_EQ(readFor(4, 2000), (Bytes{'A', 0, CR, LF}));
}

TEST_F(PtyRunnerTest, KeepsServingAfterTheProgramClosesThePort) {
  start(unprogrammedMultiturn());
  EXPECT_EQ(exchange({'g', 6, CR, LF}, 6), (Bytes{'G', 6, 0, 0, CR, LF}));
  // With no slave open the runner's end of the pty reports a hang-up. The runner must outlast that
  // and serve the next program on the same path.
  closePort();
  openPort();
  EXPECT_EQ(exchange({'g', 6, CR, LF}, 6), (Bytes{'G', 6, 0, 0, CR, LF}));
}

TEST_F(PtyRunnerTest, AfterASpeedChangeBytesLeaveAtTheNewRate) {
  start(unprogrammedMultiturn());
  // The acknowledgement still leaves at the old rate, so the port changes its speed only after
  // reading it.
  EXPECT_EQ(exchange({'s', 4, 4, CR, LF}, 5), (Bytes{'S', 4, 0, CR, LF})); // 1200 bit/s
  setPortSpeed(B1200);
  const auto sent = Clock::now();
  EXPECT_EQ(exchange({'g', 3, CR, LF}, 9).size(), 9u);
  // Nine bytes of ten bits at 1200 bit/s cannot be through in less than 75 ms.
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(70));
}

// Letters, CR and LF lie below 0x80, while bytes garbled by a wrong rate arrive with the high bit
// set. Empty input gives false, so silence and garbage both count as no answer.
bool anyFrameByte(const Bytes &bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; });
}

TEST_F(PtyRunnerTest, APortAtAnotherSpeedThanTheEncoderGetsNoAnswer) {
  start(unprogrammedMultiturn());
  const Bytes type = {'G', 5, 2, 0, CR, LF};
  setPortSpeed(B19200);
  EXPECT_FALSE(anyFrameByte(exchange({'g', 5, CR, LF}, 6, 300)));
  setPortSpeed(B9600);
  EXPECT_EQ(exchange({'g', 5, CR, LF}, 6), type);

  // A speed change that the program does not follow leaves it talking to nobody.
  EXPECT_EQ(exchange({'s', 4, 11, CR, LF}, 5), (Bytes{'S', 4, 0, CR, LF})); // 115200 bit/s
  // The port is still at 9600 while the encoder has moved to 115200.
  EXPECT_FALSE(anyFrameByte(exchange({'g', 5, CR, LF}, 6, 300)));
  setPortSpeed(B115200);
  EXPECT_EQ(exchange({'g', 5, CR, LF}, 6), type);
}

TEST_F(PtyRunnerTest, WithAnySpeedEveryPortSpeedIsAnswered) {
  RunnerOptions o = unprogrammedMultiturn();
  o.anySpeed = true;
  start(o);
  // The encoder starts at 9600, so without anySpeed this request would go unanswered.
  setPortSpeed(B57600);
  EXPECT_EQ(exchange({'g', 5, CR, LF}, 6), (Bytes{'G', 5, 2, 0, CR, LF}));
}

TEST_F(PtyRunnerTest, SwapPlugsInAFreshEncoderOnTheSamePort) {
  RunnerOptions o = unprogrammedMultiturn();
  // The first encoder is programmed and the swapped one is not, as swap.programmed stays false.
  // The flag read before and after thus shows that a fresh encoder answers.
  o.encoder.programmed = true;
  o.swap.types = {1};
  start(o);
  EXPECT_EQ(exchange({'g', 6, CR, LF}, 6), (Bytes{'G', 6, 1, 0, CR, LF}));
  // Only asks for the swap, which the runner's thread carries out later. That is why the next
  // request is repeated until the new type answers.
  runner_->requestSwap();
  // The port stays open throughout.
  const Bytes singleturn = {'G', 5, 1, 0, CR, LF};
  EXPECT_EQ(sim::test::askUntil(port_, {'g', 5, CR, LF}, singleturn), singleturn);
  EXPECT_EQ(exchange({'g', 6, CR, LF}, 6), (Bytes{'G', 6, 0, 0, CR, LF}));
  EXPECT_NE(log_.str().find("encoder 2 attached: singleturn, unprogrammed"), std::string::npos)
      << log_.str();
}

TEST_F(PtyRunnerTest, PullClosesThePtyAndRemovesTheLink) {
  // An array and not a literal, because mkdtemp writes the final name into it.
  char dir[] = "/tmp/ssi-sim-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/encoder";
  RunnerOptions o = unprogrammedMultiturn();
  o.linkPath = link;
  o.verbose = true;
  start(o);
  char target[256] = {};
  // readlink adds no terminator, so the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(runner_->slavePath(), target);
  EXPECT_EQ(exchange({'g', 5, CR, LF}, 6).size(), 6u);

  runner_->requestPull();
  // After the join the stop reason is set and nothing writes to the log any more, so both can be
  // read.
  thread_.join();
  EXPECT_EQ(stop_, PtyRunner::Stop::Pulled);
  pollfd pfd{port_, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
  // poll reports these two even though only POLLIN was asked for.
  EXPECT_TRUE(pfd.revents & (POLLHUP | POLLERR)) << pfd.revents;
  EXPECT_NE(access(link.c_str(), F_OK), 0);
  ::rmdir(dir);
  // The verbose log shows the frames in hex.
  EXPECT_NE(log_.str().find("in      67 05 0d 0a"), std::string::npos) << log_.str();
  // The request is 'g' 5 CR LF. The answer is 'G' 5, type 2, status 0, CR LF.
  EXPECT_NE(log_.str().find("out     47 05 02 00 0d 0a"), std::string::npos) << log_.str();
}

TEST(CommandLine, ReadsEveryOption) {
  const CommandLine cl = parseCommandLine({"--type",
                                           "multiturn26",
                                           "--unprogrammed",
                                           "--rpm",
                                           "-12.5",
                                           "--position",
                                           "77",
                                           "--align-ms",
                                           "500",
                                           "--link",
                                           "/tmp/x",
                                           "--no-wire-timing",
                                           "--exit-after-ms",
                                           "9000",
                                           "-v",
                                           "--fault-id",
                                           "3",
                                           "--fault-status",
                                           "2",
                                           "--junk-rate",
                                           "0.25",
                                           "--drop-share",
                                           "0.5",
                                           "--latency-ms",
                                           "40",
                                           "--seed",
                                           "99",
                                           "--silent",
                                           "--fault-no-store",
                                           "--swap-every-ms",
                                           "4000",
                                           "--swap-gap-ms",
                                           "250",
                                           "--swap-types",
                                           "singleturn,multiturn26,singleturn",
                                           "--swap-programmed"});
  ASSERT_EQ(cl.action, CommandLine::Action::Run) << cl.error;
  const RunnerOptions &o = cl.options;
  EXPECT_EQ(o.encoder.deviceType, 3);
  EXPECT_EQ(o.encoder.turns, 16384);
  // 4096 steps per turn times 16384 turns.
  EXPECT_EQ(o.encoder.fullScale, 67108864u);
  EXPECT_FALSE(o.encoder.programmed);
  EXPECT_EQ(o.encoder.rpm, -12.5);
  EXPECT_EQ(o.encoder.position, 77u);
  EXPECT_EQ(o.encoder.alignMs, 500);
  EXPECT_EQ(o.linkPath, "/tmp/x");
  EXPECT_FALSE(o.wireTiming);
  EXPECT_EQ(o.exitAfterMs, 9000);
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(o.encoder.faultId, 3);
  EXPECT_EQ(o.encoder.faultStatus, 2);
  EXPECT_EQ(o.encoder.junkRate, 0.25);
  EXPECT_EQ(o.encoder.dropShare, 0.5);
  EXPECT_EQ(o.encoder.latencyMs, 40);
  EXPECT_EQ(o.encoder.seed, 99u);
  EXPECT_TRUE(o.encoder.silent);
  EXPECT_TRUE(o.encoder.noStore);
  EXPECT_EQ(o.swap.everyMs, 4000);
  EXPECT_EQ(o.swap.gapMs, 250);
  // The list keeps its order and its duplicates, so singleturn may come up twice in one round.
  EXPECT_EQ(o.swap.types, (std::vector<std::int32_t>{1, 3, 1}));
  EXPECT_TRUE(o.swap.programmed);

  const CommandLine plain = parseCommandLine({});
  ASSERT_EQ(plain.action, CommandLine::Action::Run);
  EXPECT_EQ(plain.options.encoder.deviceType, 2);
  EXPECT_TRUE(plain.options.encoder.programmed);
  EXPECT_TRUE(plain.options.wireTiming);
  // -1 stands for no fault, as 0 would be a valid byte.
  EXPECT_EQ(plain.options.encoder.faultId, -1);
  EXPECT_FALSE(plain.options.encoder.noStore);
  EXPECT_EQ(plain.options.swap.everyMs, -1);
  EXPECT_EQ(plain.options.swap.gapMs, 0);
  EXPECT_TRUE(plain.options.swap.types.empty());
  EXPECT_FALSE(plain.options.swap.programmed);
  EXPECT_EQ(parseCommandLine({"--type", "singleturn"}).options.encoder.fullScale, 4096u);
  EXPECT_EQ(parseCommandLine({"--help"}).action, CommandLine::Action::Help);
  // Version wins although another option comes before it.
  EXPECT_EQ(parseCommandLine({"--rpm", "5", "--version"}).action, CommandLine::Action::Version);
}

TEST(CommandLine, TakesTheLineSpeedAndControlOptions) {
  const CommandLine cl = parseCommandLine({"--any-speed", "--control", "/tmp/sim.sock"});
  ASSERT_EQ(cl.action, CommandLine::Action::Run) << cl.error;
  EXPECT_TRUE(cl.options.anySpeed);
  EXPECT_EQ(cl.options.controlPath, "/tmp/sim.sock");
  const CommandLine plain = parseCommandLine({});
  EXPECT_FALSE(plain.options.anySpeed);
  EXPECT_TRUE(plain.options.controlPath.empty());
  // A missing value and an empty one are both errors, since an empty path is how the options say
  // that there is no control socket.
  EXPECT_EQ(parseCommandLine({"--control"}).action, CommandLine::Action::Error);
  EXPECT_EQ(parseCommandLine({"--control", ""}).action, CommandLine::Action::Error);
}

TEST(CommandLine, RefusesBadOptions) {
  // Among the rows, --fault-id and --fault-status are each refused without the other, a status of
  // 0 is refused, and so is an id of 256, which does not fit a byte. In --swap-types an empty
  // entry is an error wherever it stands, even after a trailing comma.
  const std::vector<std::vector<std::string>> cases = {
      {"--type", "multiturn"},
      {"--type"},
      {"--rpm", "fast"},
      {"--rpm", "12x"},
      {"--position", "16777216"}, // not below the full scale of the default type
      {"--position", "-1"},
      {"--align-ms", "-5"},
      {"--fault-id", "3"},
      {"--fault-status", "5"},
      {"--fault-id", "3", "--fault-status", "0"},
      {"--fault-id", "256", "--fault-status", "5"},
      {"--junk-rate", "1.5"},
      {"--drop-share", "-0.1"},
      {"--latency-ms", "x"},
      {"--seed", ""},
      {"--link", ""},
      {"--swap-every-ms", "0"},
      {"--swap-every-ms", "1000000000001"},
      {"--swap-gap-ms", "-1"},
      {"--swap-types", ""},
      {"--swap-types", "singleturn,"},
      {"--swap-types", "singleturn,,multiturn24"},
      {"--swap-types", "multiturn"},
      {"--frobnicate"},
      {"extra"},
  };
  for (const auto &args : cases) {
    const CommandLine cl = parseCommandLine(args);
    EXPECT_EQ(cl.action, CommandLine::Action::Error) << args[0];
    // An error must also come with a text.
    EXPECT_FALSE(cl.error.empty()) << args[0];
  }
}

} // namespace

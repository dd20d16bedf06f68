// The real Qt serial backend talking to ssi-encoder-sim on a pseudo-terminal.
#include "platform/qt_serial_port.h"
#include "protocol/builders.h"
#include "protocol/receiver.h"
#include "support/sim_process.h"

#include <QTest>

#include <gtest/gtest.h>

#include <vector>

using namespace ssi;
using namespace ssi::test;
using Bytes = std::vector<std::uint8_t>;

namespace {

class SimLink : public ::testing::Test {
protected:
  void start(const QStringList &options) {
    sim = std::make_unique<SimProcess>(options);
    ASSERT_TRUE(sim->started());
    port.setPortName(sim->device());
    // Set before open(), so that no byte arrives without a handler.
    port.onRxChar = [this] {
      std::uint8_t byte = 0;
      // One call may bring several bytes or only part of a frame: the loop drains the port, and
      // buf and count carry an unfinished frame over to the next call.
      while (port.read(&byte, 1) == 1) {
        if (feedByte(buf, count, byte).result == RxResult::Frame) {
          // The first two bytes set the length to copy, 5 for the answer S 1 0 CR LF.
          frames.emplace_back(buf.begin(), buf.begin() + minFrameLength(buf[0], buf[1]));
        }
      }
    };
    port.open();
  }

  // Sends a request and waits for its answer (I/O, not a program timer).
  Bytes ask(const Frame &request, int timeoutMs = 2000) {
    // Drops earlier frames, so that front() is one taken in after this request.
    frames.clear();
    port.write(request.data(), static_cast<std::int32_t>(request.size));
    // No answer in time gives empty Bytes, which equals none of the expected frames.
    if (!QTest::qWaitFor([this] { return !frames.empty(); }, timeoutMs)) {
      return {};
    }
    return frames.front();
  }

  // Declared before port and so destroyed after it: the simulator outlives the port's use of its
  // device.
  std::unique_ptr<SimProcess> sim;
  QtSerialPort port;
  RxBufferType buf{};
  std::int32_t count = 0;
  std::vector<Bytes> frames;
};

TEST_F(SimLink, GetSetRefusalAndAlignment) {
  start({"--type", "multiturn26", "--unprogrammed", "--align-ms", "300"});
  EXPECT_EQ(ask(buildGetParameter(ParamDeviceType)), (Bytes{'G', 5, 3, 0, 0x0D, 0x0A}));
  EXPECT_EQ(ask(buildSetByte(ParamOutputMode, 2)), (Bytes{'S', 1, 0, 0x0D, 0x0A}));
  EXPECT_EQ(ask(buildGetParameter(ParamOutputMode)), (Bytes{'G', 1, 2, 0, 0x0D, 0x0A}));
  // 32768 is twice the 16384 turns this type starts with; the answer carries 5 where an accepted
  // set has 0.
  EXPECT_EQ(ask(buildSetParameter(ParamNumOfTurns, 32768)), (Bytes{'S', 2, 5, 0x0D, 0x0A}));
  EXPECT_EQ(ask(buildAlign()), (Bytes{'A', 0, 0x0D, 0x0A}));
}

TEST_F(SimLink, ProgrammedEncoderRefusesAlignmentAtOnce) {
  start({"--type", "multiturn24"});
  EXPECT_EQ(ask(buildAlign()), (Bytes{'A', 3, 0x0D, 0x0A}));
}

} // namespace

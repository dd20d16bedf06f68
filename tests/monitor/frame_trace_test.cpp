// The window's -v: each frame on standard error in the --log format, and every call passed on.
#include "monitor/frame_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ssi {
namespace {

class Recording final : public LinkObserver {
public:
  void linkOpened() override { calls += "opened "; }
  void frameSent(const std::uint8_t *, std::size_t length, bool cyclic) override {
    calls += "sent" + std::to_string(length) + (cyclic ? "c " : " ");
  }
  void frameReceived(const std::uint8_t *, std::size_t length, bool cyclic) override {
    calls += "received" + std::to_string(length) + (cyclic ? "c " : " ");
  }
  void bytesDropped(DropReason, const std::uint8_t *, std::size_t length) override {
    calls += "dropped" + std::to_string(length) + " ";
  }
  std::string calls;
};

std::string traced(int verbosity, LinkObserver *next) {
  char *buffer = nullptr;
  std::size_t size = 0;
  std::FILE *out = ::open_memstream(&buffer, &size);
  {
    FrameTrace trace(out, verbosity);
    qint64 ms = 0;
    trace.setClock([&ms] { return ms; });
    trace.setNext(next);
    const std::uint8_t get[] = {'g', 5, '\r', '\n'};
    const std::uint8_t answer[] = {'G', 5, 2, 0, '\r', '\n'};
    const std::uint8_t junk[] = {0x55, 0xAA};
    trace.linkOpened();
    trace.frameSent(get, sizeof get, false);
    ms = 12;
    trace.bytesDropped(DropReason::Junk, junk, sizeof junk);
    trace.frameReceived(answer, sizeof answer, true);
  }
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

TEST(FrameTrace, EachFrameALineAsTheLogWritesItAndTheDroppedBytesWithMoreDetail) {
  Recording next;
  EXPECT_EQ(traced(1, &next), "     0 -> 67 05 0D 0A  get device type\n"
                              "    12 <- 47 05 02 00 0D 0A  device type = 2 (Multiturn SSI 24-bit)\n");
  EXPECT_EQ(next.calls, "opened sent4 dropped2 received6c ");
  EXPECT_EQ(traced(2, nullptr), "     0 -> 67 05 0D 0A  get device type\n"
                                "    12 <- 55 AA  junk dropped\n"
                                "    12 <- 47 05 02 00 0D 0A  device type = 2 (Multiturn SSI 24-bit)\n");
}

} // namespace
} // namespace ssi

// A long received byte stream as the programmer meets it: every kind of frame, values that hold
// CR LF inside, and junk runs (some ending in CR LF, some too long for a frame) between frames.
#pragma once

#include "protocol/builders.h"
#include "protocol/receiver.h"

#include <cstdint>
#include <random>
#include <vector>

namespace ssi::bench {

inline std::vector<std::uint8_t> mixedStream(std::size_t size, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  auto pick = [&rng](std::uint32_t n) { return static_cast<std::int32_t>(rng() % n); };
  static constexpr std::int32_t kGetIds[] = {1, 2, 3, 4, 5, 6, 9};
  static constexpr std::int32_t kSetIds[] = {1, 2, 3, 4, 5, 9};

  std::vector<std::uint8_t> out;
  out.reserve(size + 64);
  auto append = [&out](const Frame &f) { out.insert(out.end(), f.begin(), f.end()); };
  while (out.size() < size) {
    const auto value = static_cast<std::int32_t>(rng());
    const auto status = static_cast<std::uint8_t>(pick(8) == 0 ? 1 + pick(12) : 0);
    switch (pick(16)) {
    case 0:
    case 1:
    case 2:
    case 3: // the cyclic readout's answer dominates a real stream
      append(buildGetLongResp(ParamPosition, static_cast<std::uint32_t>(value)));
      break;
    case 4:
      append(buildGetByteResp(pick(2) == 0 ? ParamDeviceType : ParamProgrammed, value & 3, status));
      break;
    case 5:
      append(buildGetWordResp(pick(2) == 0 ? ParamNumOfTurns : Param4, value, status));
      break;
    case 6:
      append(buildGetLongResp(ParamFullScale, static_cast<std::uint32_t>(value), status));
      break;
    case 7:
      append(buildGetByteResp(ParamOutputMode, 1 + (value & 1), status));
      break;
    case 8:
      append(buildSetParameterResp(kSetIds[pick(6)], status));
      break;
    case 9:
      append(buildAlignResp(status));
      break;
    case 10:
      append(buildGetParameter(kGetIds[pick(7)]));
      break;
    case 11:
      append(pick(2) == 0 ? buildSetParameter(ParamNumOfTurns, value)
                          : buildSetByte(pick(2) == 0 ? ParamOutputMode : ParamBaudRate, value));
      break;
    case 12:
      append(buildSetFullScale(value));
      break;
    case 13:
      append(buildAlign());
      break;
    case 14: // a value whose bytes hold CR LF
      append(buildGetLongResp(ParamPosition, 0x0D0A0D0Au));
      break;
    default: { // junk: short runs, some closed by CR LF, now and then longer than a frame
      const std::int32_t n = pick(10) == 0 ? 45 : 1 + pick(6);
      for (std::int32_t i = 0; i < n; ++i) {
        out.push_back(static_cast<std::uint8_t>(rng()));
      }
      if (pick(2) == 0) {
        out.push_back(CR);
        out.push_back(LF);
      }
      break;
    }
    }
  }
  out.resize(size);
  return out;
}

// Counts what the receiver hands on, so that nothing of its work can be optimised away.
class CountingHandler final : public FrameHandler {
public:
  std::uint64_t frames = 0;
  std::uint64_t sum = 0;

private:
  void take(const std::uint8_t *frame) {
    ++frames;
    sum += frame[1];
  }
  void onGetAttr(const std::uint8_t *frame) override { take(frame); }
  void onGetAttrResp(const std::uint8_t *frame) override { take(frame); }
  void onSetAttr(const std::uint8_t *frame) override { take(frame); }
  void onSetAttrResp(const std::uint8_t *frame) override { take(frame); }
  void onAlign(const std::uint8_t *frame) override { take(frame); }
  void onAlignResp(const std::uint8_t *frame) override { take(frame); }
};

// The program's receive loop without the port: feed every byte, dispatch every frame.
inline void receiveAll(const std::uint8_t *data, std::size_t n, RxBufferType &buf,
                       std::int32_t &count, FrameHandler &handler) {
  for (std::size_t i = 0; i < n; ++i) {
    if (feedByte(buf, count, data[i]).result == RxResult::Frame) {
      dispatchFrame(buf.data(), handler);
    }
  }
}

} // namespace ssi::bench

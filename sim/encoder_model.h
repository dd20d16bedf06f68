// A simulated encoder: answers the programmer's frames as a device of one of the three types
// would. Pure C++ on a caller-driven clock, so tests can use it as the far end of a fake port and
// the pseudo-terminal runner can serve it to a real program.
#pragma once

#include "protocol/frame.h"
#include "protocol/receiver.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

namespace sim {

struct EncoderConfig {
  std::int32_t deviceType = 2; // 1 singleturn, 2 multiturn 24-bit, 3 multiturn 26-bit
  std::int32_t outputCode = 1; // 1 Gray, 2 binary
  std::int32_t turns = 4096;
  std::uint32_t fullScale = 16777216;
  bool programmed = true;
  std::int32_t param4 = 4096;
  // Position at the anchor time: 0 ms at start; the model moves the anchor when the counting
  // changes (alignment, a new full scale or number of turns, setRpm).
  std::uint32_t position = 0;
  double rpm = 0;              // shaft speed, turns per minute, 0 = still, negative = backwards
  std::int64_t alignMs = 3000; // duration of an alignment
  // Faults.
  bool silent = false;          // never answer, act on nothing
  std::int32_t faultId = -1;    // answer get and set requests for this identifier ...
  std::uint8_t faultStatus = 0; // ... with this status (non-zero), storing nothing
  bool noStore = false;         // acknowledge accepted sets of code, turns and full scale, and
                                // keep answering the old values
  double junkRate = 0;          // probability per answer of a junk run before it
  double dropShare = 0;         // share of answers lost on the wire
  std::int64_t latencyMs = 0;   // reply latency
  std::uint32_t seed = 1;       // random faults are reproducible
};

// The names the command line uses for the device types: "singleturn", "multiturn24",
// "multiturn26"; nullopt or "unknown" for anything else.
[[nodiscard]] std::optional<std::int32_t> deviceTypeFromName(std::string_view name);
[[nodiscard]] const char *deviceTypeName(std::int32_t deviceType);

// A typical configuration of each device type, unprogrammed or programmed.
[[nodiscard]] EncoderConfig defaultConfig(std::int32_t deviceType, bool programmed = true);

class EncoderModel : private ssi::FrameHandler {
public:
  // What the trace hook reports: "in" a frame taken, "out" an answer sent, "junk" junk bytes sent,
  // "lost" an answer dropped by the drop fault, "dropped" bytes the receiver threw away.
  using TraceFn =
      std::function<void(std::string_view what, const std::uint8_t *data, std::size_t size)>;

  explicit EncoderModel(EncoderConfig cfg = {});

  // Bytes from the programmer arriving at nowMs; answers that are due at once are appended to out.
  void receive(const std::uint8_t *data, std::size_t n, std::int64_t nowMs,
               std::vector<std::uint8_t> &out);
  // Answers that have become due by nowMs (finished alignment, latency) are appended to out.
  void poll(std::int64_t nowMs, std::vector<std::uint8_t> &out);
  // Next time poll() has something to do, -1 if nothing.
  [[nodiscard]] std::int64_t nextDueMs() const;

  // Bit rate the encoder's side of the link runs at; 9600 at start.
  [[nodiscard]] std::int32_t lineBps() const { return lineBps_; }
  // A speed change acknowledged: the ack was already put in `out` at the old speed, and the
  // runner switches after writing it. Returns the new bit rate once, then nullopt.
  std::optional<std::int32_t> takeSpeedChange();

  // Faults and rpm may be changed at any time; for the rpm prefer setRpm, which keeps the position.
  EncoderConfig &config() { return cfg_; }
  [[nodiscard]] const EncoderConfig &config() const { return cfg_; }
  void setRpm(double rpm, std::int64_t nowMs);
  // The shaft turned by hand to this count; false (nothing changes) unless below the full scale.
  bool setPosition(std::uint32_t position, std::int64_t nowMs);

  [[nodiscard]] std::uint32_t positionAt(std::int64_t nowMs) const;
  [[nodiscard]] bool aligning() const { return aligning_; }
  // A finished alignment makes an unprogrammed multiturn encoder ready to be programmed.
  [[nodiscard]] bool aligned() const { return aligned_; }

  void setTrace(TraceFn trace) { trace_ = std::move(trace); }

  // Shaft speed while the user turns the shaft during an alignment, on top of rpm.
  static constexpr double kAlignRpm = 60;

private:
  struct Pending {
    std::int64_t dueMs = 0;
    ssi::Frame frame;
    std::vector<std::uint8_t> junk;
    bool lost = false;
    std::optional<std::int32_t> switchToBps;
  };

  void onGetAttr(const std::uint8_t *frame) override;
  void onGetAttrResp(const std::uint8_t *frame) override;
  void onSetAttr(const std::uint8_t *frame) override;
  void onSetAttrResp(const std::uint8_t *frame) override;
  void onAlign(const std::uint8_t *frame) override;
  void onAlignResp(const std::uint8_t *frame) override;

  [[nodiscard]] std::uint8_t setOutputCode(const std::uint8_t *frame);
  [[nodiscard]] std::uint8_t setTurns(const std::uint8_t *frame);
  [[nodiscard]] std::uint8_t setFullScale(const std::uint8_t *frame);

  void answer(const ssi::Frame &frame, std::int64_t dueMs,
              std::optional<std::int32_t> switchToBps = std::nullopt);
  void finishAlignment(std::int64_t nowMs);
  void reanchor(std::int64_t nowMs);
  [[nodiscard]] bool multiturn() const;
  [[nodiscard]] double chance();
  void trace(std::string_view what, const std::uint8_t *data, std::size_t size) const;

  EncoderConfig cfg_;
  ssi::RxBufferType rx_{};
  std::int32_t rxCount_ = 0;
  std::int64_t nowMs_ = 0; // time of the frame being handled
  std::int64_t anchorMs_ = 0;
  bool aligning_ = false;
  bool aligned_ = false;
  std::int64_t alignEndMs_ = 0;
  std::int32_t lineBps_ = 9600;
  std::optional<std::int32_t> speedChange_;
  std::deque<Pending> pending_; // by due time, ties in order of the requests
  // Under the no-store fault: what the encoder acknowledged, which later sets are checked
  // against, while gets answer what it holds.
  struct Acknowledged {
    std::int32_t outputCode;
    std::int32_t turns;
    std::uint32_t fullScale;
  };
  std::optional<Acknowledged> acknowledged_;
  std::mt19937 rng_;
  TraceFn trace_;
};

} // namespace sim

// The encoder's end of the cable: the wire's timing in both directions and which encoder is
// plugged in. Pure C++ on a caller-driven clock (nanoseconds), so tests step it by hand and the
// pseudo-terminal runner drives it from the steady clock.
#pragma once

#include "encoder_model.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct SwapOptions {
  std::int64_t everyMs = -1;       // take the encoder away after it was attached this long
  std::int64_t gapMs = 0;          // silence between taking one away and attaching the next
  std::vector<std::int32_t> types; // device types of the fresh encoders in turn; empty: the first's
  bool programmed = false;         // fresh encoders come programmed
};

class LinkEnd {
public:
  enum class Event : std::uint8_t { Swap, Speed };
  using EventFn = std::function<void(Event kind, const std::string &text)>;

  LinkEnd(EncoderConfig first, bool wireTiming, SwapOptions swap = {});

  // Installed on every encoder attached from now on, and on the one attached now.
  void setTrace(EncoderModel::TraceFn trace);
  void setEvents(EventFn events) { events_ = std::move(events); }

  // Bytes the program wrote at nowNs. With wire timing they reach the encoder one by one, each
  // once its ten bits are through, so nothing is answered before the request has arrived.
  void fromProgram(const std::uint8_t *data, std::size_t n, std::int64_t nowNs);
  // Brings the link up to nowNs: delivers arrived bytes, collects answers that became due, takes
  // the encoder away and attaches the next one when the swap timer says so.
  void advance(std::int64_t nowNs);

  // Answer bytes that are through the wire by nowNs, oldest first, at most max of them; they stay
  // queued until consume() says how many the program's end took.
  [[nodiscard]] std::size_t dueBytes(std::int64_t nowNs, std::uint8_t *buf, std::size_t max) const;
  void consume(std::size_t n);
  // Next time advance() or dueBytes() has something new; -1 if nothing. Without withTx, bytes
  // waiting for the program's end to make room do not count.
  [[nodiscard]] std::int64_t nextWakeNs(bool withTx = true) const;

  // Unplugs the encoder now and plugs in a fresh one after the gap, of the given device type or
  // the next in turn; nothing while a swap is already under way.
  void swapNow(std::int64_t nowNs, std::optional<std::int32_t> type = std::nullopt);

  // The bit rate the program's end of the cable is set to; 0 for any (it is not known). While the
  // two ends run at different rates, as between two UARTs: the encoder throws away what the
  // program sends, and the program reads its answers as garbage.
  void setPeerBps(std::int32_t bps) { peerBps_ = bps; }

  // The shaft and the faults, changed at run time: on the encoder plugged in and on the fresh
  // ones (the same shaft, the same batch). The position is the one plugged in's only: false when
  // none is plugged in or the count is not below its full scale.
  void setRpm(double rpm, std::int64_t nowNs);
  bool setPosition(std::uint32_t position, std::int64_t nowNs);
  void setDropShare(double share);

  // The encoder plugged in, nullptr during a swap's gap.
  [[nodiscard]] EncoderModel *encoder() { return encoder_ ? &*encoder_ : nullptr; }
  // 1 for the first encoder, counting every fresh one.
  [[nodiscard]] int encoderNumber() const { return number_; }
  [[nodiscard]] std::int32_t bps() const { return bps_; }
  // When the encoder plugged in was attached: its own clock counts from there.
  [[nodiscard]] std::int64_t attachedNs() const { return attachedNs_; }

private:
  struct Timed {
    std::uint8_t byte;
    std::int64_t atNs; // when its stop bit is through
    std::int32_t bps;  // the rate it was sent at
  };

  [[nodiscard]] std::int64_t byteNs() const;
  [[nodiscard]] std::int64_t encoderMs(std::int64_t ns) const;
  void runEncoder(std::int64_t untilNs);
  void queueOut(const std::vector<std::uint8_t> &out, std::int64_t nowNs);
  void takeAway(std::int64_t nowNs);
  void attachNext(std::int64_t nowNs);
  [[nodiscard]] bool heardAs(std::int32_t sentBps) const;
  void emit(Event kind, const std::string &text) const;

  EncoderConfig first_;
  bool wireTiming_;
  SwapOptions swap_;
  EncoderModel::TraceFn trace_;
  EventFn events_;

  std::optional<EncoderModel> encoder_;
  int number_ = 1;
  std::int64_t attachedNs_ = 0;
  std::int64_t takeAwayNs_ = -1; // swap timer of the encoder plugged in
  std::int64_t attachNs_ = -1;   // end of the gap while none is plugged in
  std::int32_t bps_ = 9600;
  std::int32_t peerBps_ = 0;
  std::optional<std::int32_t> nextType_; // of the fresh encoder after a swap asked for one
  std::deque<Timed> rx_;                 // on its way to the encoder
  std::deque<Timed> tx_;                 // on its way to the program
  std::int64_t rxFreeNs_ = 0;
  std::int64_t txFreeNs_ = 0;
  std::vector<std::uint8_t> out_;
};

} // namespace sim

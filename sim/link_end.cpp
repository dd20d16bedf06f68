#include "link_end.h"

#include <algorithm>

namespace sim {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int32_t kStartBps = 9600; // every encoder starts talking at this rate

// A byte sampled at the wrong rate: its bits smeared over the wrong bit times. The top bit is
// always set, so the result is never a command letter, CR or LF and never closes a frame.
std::uint8_t garbled(std::uint8_t byte) { return static_cast<std::uint8_t>(0x80U | (byte >> 1U)); }

} // namespace

LinkEnd::LinkEnd(EncoderConfig first, bool wireTiming, SwapOptions swap)
    : first_(first), wireTiming_(wireTiming), swap_(std::move(swap)) {
  encoder_.emplace(first_);
  // The first encoder counts as attached at time 0, so its timer is simply the interval. Zero or a
  // negative interval leaves the timer off.
  if (swap_.everyMs > 0) {
    takeAwayNs_ = swap_.everyMs * kNsPerMs;
  }
}

void LinkEnd::setTrace(EncoderModel::TraceFn trace) {
  trace_ = std::move(trace);
  if (encoder_) {
    encoder_->setTrace(trace_);
  }
}

// At 9600 bit/s a byte takes 10,000,000,000 / 9600 = 1,041,666 ns, rounded down. Without wire
// timing it takes no time, so bytes arrive the moment they are written.
std::int64_t LinkEnd::byteNs() const {
  // Ten bits a byte: start, eight data bits, stop.
  return wireTiming_ ? 10'000'000'000 / bps_ : 0;
}

std::int64_t LinkEnd::encoderMs(std::int64_t ns) const { return (ns - attachedNs_) / kNsPerMs; }

void LinkEnd::fromProgram(const std::uint8_t *data, std::size_t n, std::int64_t nowNs) {
  advance(nowNs);
  if (!encoder_) {
    if (trace_) {
      trace_("unheard", data, n); // nobody is plugged in to hear them
    }
    return;
  }
  if (!heardAs(bps_)) {
    // Sent at another rate than the encoder listens at: its UART flags framing errors and the
    // encoder throws the bytes away.
    if (trace_) {
      trace_("garbled", data, n);
    }
    return;
  }
  const std::int64_t step = byteNs();
  rxFreeNs_ = std::max(rxFreeNs_, nowNs);
  for (std::size_t i = 0; i < n; ++i) {
    rxFreeNs_ += step;
    rx_.push_back({data[i], rxFreeNs_, bps_});
  }
  advance(nowNs);
}

// Plays overdue swaps in order, each at its own time rather than at nowNs. With everyMs 1000 and
// gapMs 200, a single call at 2500 ms removes at 1000, attaches at 1200, removes at 2200 and
// attaches at 2400.
void LinkEnd::advance(std::int64_t nowNs) {
  for (;;) {
    if (encoder_ && takeAwayNs_ >= 0 && takeAwayNs_ <= nowNs) {
      const std::int64_t at = takeAwayNs_;
      runEncoder(at);
      takeAway(at);
    } else if (!encoder_ && attachNs_ >= 0 && attachNs_ <= nowNs) {
      attachNext(attachNs_);
    } else {
      break;
    }
  }
  if (encoder_) {
    runEncoder(nowNs);
  }
}

// Needs an encoder plugged in. Arrived bytes are delivered at their own times before poll() moves
// the model on to untilNs.
void LinkEnd::runEncoder(std::int64_t untilNs) {
  std::uint8_t chunk[64];
  while (!rx_.empty() && rx_.front().atNs <= untilNs) {
    // Bytes that arrive together (all of them without wire timing) go in one call.
    const std::int64_t at = rx_.front().atNs;
    std::size_t n = 0;
    // More than 64 bytes with the same arrival time are split over several calls with that same
    // time.
    while (n < sizeof chunk && !rx_.empty() && rx_.front().atNs == at) {
      chunk[n++] = rx_.front().byte;
      rx_.pop_front();
    }
    out_.clear();
    encoder_->receive(chunk, n, encoderMs(at), out_);
    queueOut(out_, at);
  }
  out_.clear();
  encoder_->poll(encoderMs(untilNs), out_);
  queueOut(out_, untilNs);
}

void LinkEnd::queueOut(const std::vector<std::uint8_t> &out, std::int64_t nowNs) {
  if (!out.empty()) {
    const std::int64_t step = byteNs();
    txFreeNs_ = std::max(txFreeNs_, nowNs);
    for (std::uint8_t b : out) {
      txFreeNs_ += step;
      tx_.push_back({b, txFreeNs_, bps_});
    }
  }
  // The acknowledgement of a speed change went out at the old rate; what follows uses the new one.
  if (const auto bps = encoder_->takeSpeedChange()) {
    bps_ = *bps;
    emit(Event::Speed, "link now at " + std::to_string(*bps) + " bit/s");
  }
}

void LinkEnd::takeAway(std::int64_t nowNs) {
  emit(Event::Swap, "encoder " + std::to_string(number_) + " taken away");
  encoder_.reset();
  takeAwayNs_ = -1;
  // Half-sent requests die with the encoder, and so do the rest of its answers.
  rx_.clear();
  // Arrival times in tx_ never decrease, so trimming from the back is enough. Bytes already
  // through the wire stay for the program to read.
  while (!tx_.empty() && tx_.back().atNs > nowNs) {
    tx_.pop_back();
  }
  rxFreeNs_ = nowNs;
  txFreeNs_ = std::max(txFreeNs_, nowNs);
  // A negative gap counts as none; the attach time is then nowNs itself and the next advance()
  // acts on it.
  attachNs_ = nowNs + std::max<std::int64_t>(swap_.gapMs, 0) * kNsPerMs;
}

void LinkEnd::attachNext(std::int64_t nowNs) {
  ++number_;
  const std::int32_t type =
      swap_.types.empty() ? first_.deviceType
                          : swap_.types[static_cast<std::size_t>(number_ - 2) % swap_.types.size()];
  const std::int32_t chosen = nextType_.value_or(type);
  nextType_.reset();
  EncoderConfig cfg = defaultConfig(chosen, swap_.programmed);
  // A fresh encoder of the same batch: the same shaft and the same faults.
  cfg.position = cfg.fullScale > 0 ? first_.position % cfg.fullScale : 0;
  cfg.rpm = first_.rpm;
  cfg.alignMs = first_.alignMs;
  cfg.silent = first_.silent;
  cfg.faultId = first_.faultId;
  cfg.faultStatus = first_.faultStatus;
  cfg.noStore = first_.noStore;
  cfg.junkRate = first_.junkRate;
  cfg.dropShare = first_.dropShare;
  cfg.latencyMs = first_.latencyMs;
  cfg.seed = first_.seed + static_cast<std::uint32_t>(number_ - 1);
  encoder_.emplace(cfg);
  if (trace_) {
    encoder_->setTrace(trace_);
  }
  attachedNs_ = nowNs;
  attachNs_ = -1;
  takeAwayNs_ = swap_.everyMs > 0 ? nowNs + swap_.everyMs * kNsPerMs : -1;
  bps_ = kStartBps;
  rxFreeNs_ = nowNs;
  emit(Event::Swap, "encoder " + std::to_string(number_) + " attached: " + deviceTypeName(chosen) +
                        (cfg.programmed ? ", programmed" : ", unprogrammed"));
}

void LinkEnd::swapNow(std::int64_t nowNs, std::optional<std::int32_t> type) {
  advance(nowNs);
  if (encoder_) {
    nextType_ = type;
    takeAway(nowNs);
    advance(nowNs); // without a gap the next one is plugged in at once
  }
}

std::size_t LinkEnd::dueBytes(std::int64_t nowNs, std::uint8_t *buf, std::size_t max) const {
  std::size_t n = 0;
  for (auto it = tx_.begin(); it != tx_.end() && it->atNs <= nowNs && n < max; ++it) {
    buf[n++] = heardAs(it->bps) ? it->byte : garbled(it->byte);
  }
  return n;
}

bool LinkEnd::heardAs(std::int32_t sentBps) const { return peerBps_ == 0 || peerBps_ == sentBps; }

void LinkEnd::setRpm(double rpm, std::int64_t nowNs) {
  advance(nowNs);
  first_.rpm = rpm;
  if (encoder_) {
    encoder_->setRpm(rpm, encoderMs(nowNs));
  }
}

bool LinkEnd::setPosition(std::uint32_t position, std::int64_t nowNs) {
  advance(nowNs);
  return encoder_ && encoder_->setPosition(position, encoderMs(nowNs));
}

void LinkEnd::setDropShare(double share) {
  first_.dropShare = share;
  if (encoder_) {
    encoder_->config().dropShare = share;
  }
}

void LinkEnd::consume(std::size_t n) {
  tx_.erase(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(std::min(n, tx_.size())));
}

std::int64_t LinkEnd::nextWakeNs(bool withTx) const {
  std::int64_t wake = -1;
  auto earliest = [&wake](std::int64_t t) {
    if (t >= 0 && (wake < 0 || t < wake)) {
      wake = t;
    }
  };
  if (!rx_.empty()) {
    earliest(rx_.front().atNs);
  }
  if (withTx && !tx_.empty()) {
    earliest(tx_.front().atNs);
  }
  if (encoder_) {
    const std::int64_t dueMs = encoder_->nextDueMs();
    if (dueMs >= 0) {
      // This is the first nanosecond at which encoderMs() reaches dueMs, so waking then is not too
      // early.
      earliest(attachedNs_ + dueMs * kNsPerMs);
    }
    earliest(takeAwayNs_);
  } else {
    earliest(attachNs_);
  }
  return wake;
}

void LinkEnd::emit(Event kind, const std::string &text) const {
  if (events_) {
    events_(kind, text);
  }
}

} // namespace sim

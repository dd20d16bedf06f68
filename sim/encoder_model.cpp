/*
 * Plays the encoder's side of the protocol with no clock or port of its own: the caller passes in
 * the time in milliseconds, the received bytes and a buffer for what is sent. receive() builds
 * frames and dispatches them to the handlers, which read or change cfg_ and queue their answers in
 * pending_, sorted by due time. poll() moves due answers to the output and ends an alignment, and
 * nextDueMs() says when it is needed next. The shaft position is not stepped but computed from an
 * anchor, a position with its time. Code that changes the speed or the scale therefore has to move
 * the anchor to the present first.
 */
#include "encoder_model.h"

#include "protocol/builders.h"
#include "protocol/device_errors.h"
#include "protocol/device_types.h"
#include "protocol/request_layouts.h"
#include "protocol/speed_table.h"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

// A type the model does not know counts as a multiturn 24-bit device.
ssi::DeviceLimits limitsOf(std::int32_t deviceType) {
  // The argument of value_or() is evaluated on every call, so the table must always have limits
  // for the multiturn 24-bit type.
  return ssi::deviceLimits(deviceType).value_or(*ssi::deviceLimits(ssi::DeviceMultiturn24));
}

// v & (v - 1) clears the lowest set bit: 16 & 15 is 0, but 12 & 11 leaves 8. Zero would pass that
// test and is excluded by itself.
bool isPowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

} // namespace

std::optional<std::int32_t> deviceTypeFromName(std::string_view name) {
  if (const ssi::DeviceTypeRow *d = ssi::deviceTypeOfKey(name)) {
    return d->type;
  }
  return std::nullopt;
}

const char *deviceTypeName(std::int32_t deviceType) {
  const ssi::DeviceTypeRow *d = ssi::deviceTypeRow(deviceType);
  return d != nullptr ? d->key.data() : "unknown";
}

EncoderConfig defaultConfig(std::int32_t deviceType, bool programmed) {
  EncoderConfig cfg;
  cfg.deviceType = deviceType;
  cfg.programmed = programmed;
  const ssi::DeviceLimits limits = limitsOf(deviceType);
  // A singleturn type has a maximum of 0 turns and is given 1 here.
  cfg.turns = limits.maxTurns == 0 ? 1 : limits.maxTurns;
  cfg.fullScale = static_cast<std::uint32_t>(limits.maxFullScale);
  return cfg;
}

// The seed fixes the random faults: the same seed and the same sequence of answers give the same
// losses and junk.
EncoderModel::EncoderModel(EncoderConfig cfg) : cfg_(cfg), rng_(cfg.seed) {}

void EncoderModel::receive(const std::uint8_t *data, std::size_t n, std::int64_t nowMs,
                           std::vector<std::uint8_t> &out) {
  poll(nowMs, out); // what was due before these bytes leaves first
  // The handlers get no time of their own and read it from here, so it is set before the first
  // frame is dispatched.
  nowMs_ = nowMs;
  for (std::size_t i = 0; i < n; ++i) {
    // feedByte() changes the count, so the old one is kept to trace a dropped frame with its last
    // byte: 4 bytes before make 5 dropped.
    const std::int32_t before = rxCount_;
    const ssi::RxStep step = ssi::feedByte(rx_, rxCount_, data[i]);
    switch (step.result) {
    case ssi::RxResult::Frame:
      trace("in", rx_.data(), static_cast<std::size_t>(step.length));
      // A silent encoder still collects and traces frames but does not act on them, so sets change
      // nothing either.
      if (!cfg_.silent) {
        ssi::dispatchFrame(rx_.data(), *this);
      }
      break;
    case ssi::RxResult::Dropped:
      trace("dropped", rx_.data(), static_cast<std::size_t>(before) + 1);
      break;
    case ssi::RxResult::Overflow:
      trace("dropped", rx_.data(), rx_.size());
      break;
    case ssi::RxResult::Collecting:
      break;
    }
  }
  // Answers without latency are due at nowMs and leave within this same call.
  poll(nowMs, out);
}

void EncoderModel::poll(std::int64_t nowMs, std::vector<std::uint8_t> &out) {
  // Comes before the answers, so the counter is already zeroed when the alignment's answer goes
  // out. The planned end is passed instead of nowMs, so a late poll still counts the turning since
  // then.
  if (aligning_ && alignEndMs_ <= nowMs) {
    finishAlignment(alignEndMs_);
  }
  // The queue is sorted, so the first answer not yet due ends the loop.
  while (!pending_.empty() && pending_.front().dueMs <= nowMs) {
    const Pending p = std::move(pending_.front());
    pending_.pop_front();
    if (!cfg_.silent) {
      if (!p.junk.empty()) {
        out.insert(out.end(), p.junk.begin(), p.junk.end());
        trace("junk", p.junk.data(), p.junk.size());
      }
      if (p.lost) {
        trace("lost", p.frame.data(), p.frame.size);
      } else {
        out.insert(out.end(), p.frame.begin(), p.frame.end());
        trace("out", p.frame.data(), p.frame.size);
      }
    }
    if (p.switchToBps) {
      // The device switches after its acknowledgement, also when the ack was lost on the wire.
      lineBps_ = *p.switchToBps;
      speedChange_ = p.switchToBps;
    }
  }
}

// -1 means there is nothing to wait for. With an answer due at 500 and an alignment ending at 300
// the result is 300.
std::int64_t EncoderModel::nextDueMs() const {
  std::int64_t next = pending_.empty() ? -1 : pending_.front().dueMs;
  if (aligning_ && (next < 0 || alignEndMs_ < next)) {
    next = alignEndMs_;
  }
  return next;
}

// Hands out a change once. If two happen between calls, only the later one is seen.
std::optional<std::int32_t> EncoderModel::takeSpeedChange() {
  std::optional<std::int32_t> change = speedChange_;
  speedChange_.reset();
  return change;
}

void EncoderModel::setRpm(double rpm, std::int64_t nowMs) {
  // Fixes the turning so far at the old speed. Without it, going from 60 to 120 rpm after 10 s
  // would make the 10 turns done look like 20.
  reanchor(nowMs);
  cfg_.rpm = rpm;
}

bool EncoderModel::setPosition(std::uint32_t position, std::int64_t nowMs) {
  if (position >= cfg_.fullScale) {
    return false;
  }
  cfg_.position = position;
  anchorMs_ = nowMs;
  return true;
}

// Computes the position without changing state, so it can be asked at any time, also past the end
// of an alignment that poll() has not yet finished. Multiturn devices spread the full scale over
// their turns: 65536 counts over 16 turns make 4096 a turn.
std::uint32_t EncoderModel::positionAt(std::int64_t nowMs) const {
  const double fullScale = cfg_.fullScale;
  // With fewer than two counts there is nothing to turn through, and fmod() must not get a divisor
  // of 0.
  if (cfg_.fullScale < 2) {
    return cfg_.position;
  }
  double countsPerTurn = fullScale;
  if (multiturn() && cfg_.turns > 0) {
    countsPerTurn = fullScale / cfg_.turns;
  }
  double anchor = cfg_.position;
  std::int64_t anchorMs = anchorMs_;
  double rpm = cfg_.rpm;
  if (aligning_) {
    if (nowMs >= alignEndMs_) {
      anchor = 0; // the alignment ends with the counter zeroed
      anchorMs = alignEndMs_;
    } else {
      rpm += kAlignRpm;
    }
  }
  const double turnsDone = rpm * static_cast<double>(nowMs - anchorMs) / 60000.0;
  double counts = std::fmod(anchor + turnsDone * countsPerTurn, fullScale);
  // fmod() keeps the sign of its first argument. From position 100, at -60 rpm and 4096 counts a
  // turn, 250 ms give 100 - 1024 = -924, which becomes 3172.
  if (counts < 0) {
    counts += fullScale;
  }
  // A tiny negative value plus the full scale can round to the full scale itself; the minimum
  // keeps the result a valid position.
  const auto whole = static_cast<std::uint64_t>(std::floor(counts));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(whole, cfg_.fullScale - 1));
}

void EncoderModel::reanchor(std::int64_t nowMs) {
  cfg_.position = positionAt(nowMs);
  anchorMs_ = nowMs;
}

bool EncoderModel::multiturn() const { return limitsOf(cfg_.deviceType).maxTurns > 0; }

void EncoderModel::finishAlignment(std::int64_t endMs) {
  aligning_ = false;
  aligned_ = true;
  cfg_.position = 0;
  anchorMs_ = endMs;
}

double EncoderModel::chance() {
  return static_cast<double>(rng_()) / 4294967296.0; // [0, 1), the same on every platform
}

void EncoderModel::answer(const ssi::Frame &frame, std::int64_t dueMs,
                          std::optional<std::int32_t> switchToBps) {
  Pending p;
  p.dueMs = dueMs + std::max<std::int64_t>(cfg_.latencyMs, 0);
  p.frame = frame;
  p.switchToBps = switchToBps;
  // chance() stays below 1, so a share of 1 loses every answer. At 0 no random number is drawn. A
  // lost answer is still queued, because poll() traces it and applies its speed change.
  if (cfg_.dropShare > 0 && chance() < cfg_.dropShare) {
    p.lost = true;
  }
  if (cfg_.junkRate > 0 && chance() < cfg_.junkRate) {
    // Line noise that ends in CR LF and starts with no command letter, so a receiver drops it
    // whole and the answer after it still arrives intact.
    const std::size_t n = 1 + rng_() % 6;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t b = 0;
      // A CR is drawn again, so the only one in the junk is the one that closes it.
      do {
        b = static_cast<std::uint8_t>(rng_());
      } while (b == ssi::CR || (i == 0 && ssi::rx::isCommandLetter(b)));
      p.junk.push_back(b);
    }
    p.junk.push_back(ssi::CR);
    p.junk.push_back(ssi::LF);
  }
  // Goes before the first answer due later, so answers due at the same time keep the order of
  // their requests. With 100 and 3100 waiting, a new one for 100 lands between them.
  auto at = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending &q) { return q.dueMs > p.dueMs; });
  pending_.insert(at, std::move(p));
}

void EncoderModel::onGetAttr(const std::uint8_t *frame) {
  const std::int32_t id = frame[1];
  // The fault changes only the status; the answer still carries the value.
  const std::uint8_t status =
      (id == cfg_.faultId && cfg_.faultStatus != 0) ? cfg_.faultStatus : ssi::StatusOk;
  switch (id) {
  case ssi::ParamOutputMode:
    answer(ssi::buildGetByteResp(id, cfg_.outputCode, status), nowMs_);
    break;
  case ssi::ParamNumOfTurns:
    answer(ssi::buildGetWordResp(id, cfg_.turns, status), nowMs_);
    break;
  case ssi::ParamFullScale:
    answer(ssi::buildGetLongResp(id, cfg_.fullScale, status), nowMs_);
    break;
  case ssi::Param4:
    answer(ssi::buildGetWordResp(id, cfg_.param4, status), nowMs_);
    break;
  case ssi::ParamDeviceType:
    answer(ssi::buildGetByteResp(id, cfg_.deviceType, status), nowMs_);
    break;
  case ssi::ParamProgrammed:
    answer(ssi::buildGetByteResp(id, cfg_.programmed ? 1 : 0, status), nowMs_);
    break;
  case ssi::ParamPosition:
    // The position is that of the request's arrival; latency delays the answer but not the
    // reading.
    answer(ssi::buildGetLongResp(id, positionAt(nowMs_), status), nowMs_);
    break;
  default: // the receiver passes no other identifier
    break;
  }
}

void EncoderModel::onSetAttr(const std::uint8_t *frame) {
  const std::int32_t id = frame[1];
  if (id == cfg_.faultId && cfg_.faultStatus != 0) {
    answer(ssi::buildSetParameterResp(id, cfg_.faultStatus), nowMs_);
    return;
  }
  // The no-store fault: an encoder whose memory write fails unnoticed. It checks and acknowledges
  // as usual, against what it acknowledged before, then answers gets with what it still holds.
  const EncoderConfig keptCfg = cfg_;
  const std::int64_t keptAnchorMs = anchorMs_;
  // After an acknowledged set of turns to 16, a full scale is checked against 16 although gets
  // still report the old turns.
  if (cfg_.noStore && acknowledged_) {
    cfg_.outputCode = acknowledged_->outputCode;
    cfg_.turns = acknowledged_->turns;
    cfg_.fullScale = acknowledged_->fullScale;
  }
  // Stands for each identifier the switch does not handle.
  std::uint8_t status = ssi::StatusWrongParameterId;
  switch (id) {
  case ssi::ParamOutputMode:
    status = setOutputCode(frame);
    break;
  case ssi::ParamNumOfTurns:
    status = setTurns(frame);
    break;
  case ssi::ParamFullScale:
    status = setFullScale(frame);
    break;
  case ssi::ParamBaudRate: {
    const auto code = static_cast<std::uint8_t>(ssi::completedRequestValue(frame));
    const auto row = std::find_if(ssi::kSpeedTable.begin(), ssi::kSpeedTable.end(),
                                  [&](const ssi::SpeedEntry &e) { return e.code == code; });
    if (row == ssi::kSpeedTable.end()) {
      status = ssi::StatusBaudRateError;
      break;
    }
    // The new bit rate travels with the acknowledgement; poll() changes the line speed only when
    // that is due.
    answer(ssi::buildSetParameterResp(id, ssi::StatusOk), nowMs_, row->bps);
    return;
  }
  default: // device type and position are read-only
    break;
  }
  if (cfg_.noStore) {
    acknowledged_ = Acknowledged{cfg_.outputCode, cfg_.turns, cfg_.fullScale};
    // Puts back the whole configuration, so the programmed flag and the position that
    // setFullScale() changed are undone as well.
    cfg_ = keptCfg;
    anchorMs_ = keptAnchorMs;
  }
  answer(ssi::buildSetParameterResp(id, status), nowMs_);
}

std::uint8_t EncoderModel::setOutputCode(const std::uint8_t *frame) {
  const auto code = static_cast<std::int32_t>(ssi::completedRequestValue(frame));
  if (code != 1 && code != 2) {
    return ssi::StatusWrongParameterValue;
  }
  cfg_.outputCode = code;
  return ssi::StatusOk;
}

std::uint8_t EncoderModel::setTurns(const std::uint8_t *frame) {
  const ssi::DeviceLimits limits = limitsOf(cfg_.deviceType);
  if (limits.maxTurns == 0) {
    return ssi::StatusWrongParameterId; // a singleturn device has no turns to set
  }
  const auto turns = static_cast<std::int32_t>(ssi::completedRequestValue(frame));
  if (turns < 1 || turns > limits.maxTurns || !isPowerOfTwo(static_cast<std::uint64_t>(turns))) {
    return ssi::StatusWrongParameterValue;
  }
  // The counts per turn depend on turns. Anchoring first keeps the rotation so far from being
  // rescaled by the new number.
  reanchor(nowMs_);
  cfg_.turns = turns;
  return ssi::StatusOk;
}

std::uint8_t EncoderModel::setFullScale(const std::uint8_t *frame) {
  const ssi::DeviceLimits limits = limitsOf(cfg_.deviceType);
  const auto fs = static_cast<std::uint32_t>(ssi::completedRequestValue(frame));
  if (fs < static_cast<std::uint32_t>(limits.minFullScale) ||
      fs > static_cast<std::uint32_t>(limits.maxFullScale)) {
    return ssi::StatusWrongParameterValue;
  }
  // Checked against the code held now, so the output code has to be set before the full scale.
  if (cfg_.outputCode == 1 && !isPowerOfTwo(fs)) {
    return ssi::StatusWrongParameterValue;
  }
  if (limits.maxTurns != 0) {
    // Against the turns held now: the programmer writes code, turns, then full scale.
    const std::int64_t turns = cfg_.turns;
    // Each turn needs at least one count and may have at most kMaxCountsPerTurn; 64 bits keep the
    // product from overflowing.
    if (turns < 1 || static_cast<std::int64_t>(fs) > turns * ssi::DeviceLimits::kMaxCountsPerTurn ||
        static_cast<std::int64_t>(fs) < turns) {
      return ssi::StatusWrongParameterValue;
    }
  }
  // Read while the old full scale still applies, then wrapped into the new one: position 5000
  // under a new full scale of 4096 becomes 904.
  const std::uint32_t now = positionAt(nowMs_);
  cfg_.fullScale = fs;
  cfg_.position = now % fs;
  anchorMs_ = nowMs_;
  // Setting the full scale is what makes the encoder programmed, and from then on onAlign()
  // refuses.
  cfg_.programmed = true;
  return ssi::StatusOk;
}

void EncoderModel::onAlign(const std::uint8_t * /*frame*/) {
  if (aligning_) {
    return; // one alignment at a time; its answer ends the procedure
  }
  if (!multiturn() || cfg_.programmed) {
    answer(ssi::buildAlignResp(ssi::StatusWrongCommand), nowMs_);
    return;
  }
  // The alignment adds its own speed, which must count only from now and not from the old anchor.
  reanchor(nowMs_);
  aligning_ = true;
  alignEndMs_ = nowMs_ + std::max<std::int64_t>(cfg_.alignMs, 0);
  // Queued now but due at the end of the alignment, plus any latency; requests that arrive
  // meanwhile can be answered before it.
  answer(ssi::buildAlignResp(ssi::StatusOk), alignEndMs_);
}

// Answers from the far end are not requests: a device ignores them.
void EncoderModel::onGetAttrResp(const std::uint8_t * /*frame*/) {}
void EncoderModel::onSetAttrResp(const std::uint8_t * /*frame*/) {}
void EncoderModel::onAlignResp(const std::uint8_t * /*frame*/) {}

// The bytes belong to the receive buffer or to an answer about to be destroyed, so a callback that
// wants to keep them has to copy them.
void EncoderModel::trace(std::string_view what, const std::uint8_t *data, std::size_t size) const {
  if (trace_) {
    trace_(what, data, size);
  }
}

} // namespace sim

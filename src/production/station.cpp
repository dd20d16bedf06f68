#include "production/station.h"

#include "config/parameter_file.h"
#include "platform/errors.h"
#include "protocol/device_errors.h"
#include "protocol/frame.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <array>

namespace ssi::production {

namespace {

QString typeText(std::int32_t deviceType) {
  const QString key = deviceTypeKey(deviceType);
  return key.isEmpty() ? QStringLiteral("of unknown type %1").arg(deviceType) : key;
}

QString codeText(std::int32_t wire) {
  const auto code = outputCodeFromWire(wire);
  return code ? outputCodeKey(*code) : QStringLiteral("unknown (%1)").arg(wire);
}

// A value the read-back found other than the one written, as the record tells it.
QString differenceText(const client::Difference &d) {
  const std::int64_t held = d.encoder.value_or(0);
  switch (d.value) {
  case client::Value::DeviceType:
    return QStringLiteral("device type: expected %1, read %2")
        .arg(deviceTypeKey(static_cast<std::int32_t>(d.wanted)),
             typeText(static_cast<std::int32_t>(held)));
  case client::Value::OutputCode:
    return QStringLiteral("output code: wrote %1, read %2")
        .arg(codeText(static_cast<std::int32_t>(d.wanted)),
             codeText(static_cast<std::int32_t>(held)));
  case client::Value::Turns:
    return QStringLiteral("turns: wrote %1, read %2")
        .arg(d.wanted)
        .arg(d.encoder ? QString::number(held) : QStringLiteral("nothing"));
  case client::Value::FullScale:
    break;
  }
  return QStringLiteral("full scale: wrote %1, read %2").arg(d.wanted).arg(held);
}

// What an encoder held, with the parameter file's keys plus "programmed"; a value that is none
// of the file's words is kept as its number. A value the encoder never gave has no key: it is
// named in "not_read" instead, so that a record never shows a value nobody read.
QString readingJson(const client::Reading &r, bool outputCode, bool turns, bool fullScale,
                    bool programmed) {
  QJsonObject o;
  QJsonArray notRead;
  const QString device = deviceTypeKey(r.configuration.deviceType);
  o.insert(QStringLiteral("device"),
           device.isEmpty() ? QJsonValue(r.configuration.deviceType) : QJsonValue(device));
  const auto code = outputCodeFromWire(r.outputCodeOnWire);
  if (outputCode) {
    o.insert(QStringLiteral("output_code"),
             code ? QJsonValue(outputCodeKey(*code)) : QJsonValue(r.outputCodeOnWire));
  } else {
    notRead.append(QStringLiteral("output_code"));
  }
  if (turns && r.configuration.turns) {
    o.insert(QStringLiteral("turns"), static_cast<qint64>(*r.configuration.turns));
  } else if (!turns) {
    notRead.append(QStringLiteral("turns"));
  }
  if (fullScale) {
    o.insert(QStringLiteral("full_scale"), static_cast<qint64>(r.configuration.fullScale));
  } else {
    notRead.append(QStringLiteral("full_scale"));
  }
  if (programmed) {
    o.insert(QStringLiteral("programmed"), r.programmed != 0);
  } else {
    notRead.append(QStringLiteral("programmed"));
  }
  if (!notRead.isEmpty()) {
    o.insert(QStringLiteral("not_read"), notRead);
  }
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

bool sameHolding(const client::Reading &a, const client::Reading &b) {
  return a.configuration == b.configuration && a.outputCodeOnWire == b.outputCodeOnWire &&
         a.programmed == b.programmed;
}

} // namespace

// The attempt, row by row. Adding a step (a label, a certificate) is one row and its function.
const Station::Row Station::kRows[] = {
    {Step::Serial, &Station::askSerial},  {Step::Find, &Station::find},
    {Step::Identify, &Station::identify}, {Step::ReadBefore, &Station::readBefore},
    {Step::Align, &Station::align},       {Step::Write, &Station::write},
    {Step::Record, &Station::record},     {Step::AwaitRemoval, &Station::awaitRemoval},
};

Station::Station(StationSettings settings, SerialPort &port, TimerFactory &timers,
                 StationHost &host)
    : settings_(std::move(settings)), port_(port), host_(host), client_(port, timers),
      timer_(timers.createTimer()), alignDeadline_(timers.createTimer()) {
  client_.setTimeoutMs(settings_.answerTimeoutMs);
  alignDeadline_->setHandler([this] {
    alignDeadline_->setEnabled(false);
    if (state_ == State::Running && step_ == Step::Align) {
      end(AttemptResult::NoAnswer, QStringLiteral("the alignment did not end within %1 s")
                                       .arg(settings_.alignTimeoutMs / 1000));
    }
  });
  // The alignment's answer may come while a check that the encoder is still there is on the wire;
  // the client passes it by as no answer to that check, so it is caught here.
  client_.onFrame = [this](client::Direction direction, const std::uint8_t *frame,
                           std::size_t size) {
    if (direction == client::Direction::Received && step_ == Step::Align && size >= 2 &&
        frame[0] == AlignResp) {
      alignAnswer_ = frame[1] == StatusOk
                         ? client::Outcome{client::Status::Ok, 0, {}}
                         : client::Outcome{client::Status::DeviceError, frame[1], {}};
    }
  };
  timer_->setHandler([this] {
    timer_->setEnabled(false);
    if (state_ == State::Reopening) {
      tryReopen();
    } else if (state_ == State::Running && step_ == Step::Find) {
      find();
    } else if (state_ == State::Running && step_ == Step::AwaitRemoval) {
      removalPoll();
    } else if (state_ == State::Running && step_ == Step::Align) {
      alignProbe();
    }
  });
}

Station::~Station() {
  client_.onFrame = nullptr;
  dropReplies();
  timer_->setEnabled(false);
  alignDeadline_->setEnabled(false);
}

Station::Phase Station::phase() const {
  switch (state_) {
  case State::Idle:
    return Phase::Idle;
  case State::Reopening:
    return Phase::Reopening;
  case State::Stopped:
    return Phase::Stopped;
  case State::Running:
    break;
  }
  switch (step_) {
  case Step::Serial:
    return Phase::NeedSerial;
  case Step::Find:
    return Phase::Waiting;
  case Step::AwaitRemoval:
    return Phase::Removal;
  default:
    return Phase::Attempt;
  }
}

bool Station::attemptOpen() const {
  return state_ == State::Running && step_ >= Step::Identify && step_ <= Step::Write;
}

void Station::start() {
  if (state_ == State::Idle) {
    state_ = State::Running;
    go(Step::Serial);
  }
}

void Station::stop(StopMode mode) {
  if (state_ == State::Stopped) {
    return;
  }
  if (state_ == State::Running) {
    const bool inAttempt = step_ >= Step::Identify && step_ <= Step::Record;
    const bool writing = step_ == Step::Write || step_ == Step::Record;
    if ((mode == StopMode::AfterAttempt && inAttempt) || (mode == StopMode::EndWaits && writing)) {
      stopAfterAttempt_ = true;
      return;
    }
  }
  halt();
}

void Station::halt() {
  dropReplies();
  timer_->setEnabled(false);
  state_ = State::Stopped;
  host_.stationStopped(*this);
}

void Station::serialArrived(const QString &serial) {
  if (state_ != State::Running || step_ != Step::Serial) {
    return;
  }
  serial_ = serial;
  next();
}

void Station::serialUnavailable() {
  if (state_ == State::Running && step_ == Step::Serial) {
    halt();
  }
}

void Station::go(Step step) {
  step_ = step;
  timer_->setEnabled(false);
  const auto row = std::find_if(std::begin(kRows), std::end(kRows),
                                [step](const Row &r) { return r.step == step; });
  (this->*(row->run))();
}

void Station::next() {
  go(step_ == Step::AwaitRemoval ? Step::Serial : static_cast<Step>(static_cast<int>(step_) + 1));
}

void Station::dropReplies() {
  alignDeadline_->setEnabled(false);
  codeReply_.reset();
  turnsReply_.reset();
  fullScaleReply_.reset();
  byteReply_.reset();
  ackReply_.reset();
  readReply_.reset();
  writeReply_.reset();
}

bool Station::multiturn() const { return settings_.configuration.turns.has_value(); }

bool Station::beforeComplete() const {
  const BeforeRead &b = beforeRead_;
  return before_ && b.outputCode && (b.turns || !multiturn()) && b.fullScale && b.programmed;
}

void Station::pollLater() {
  timer_->setInterval(settings_.pollIntervalMs);
  timer_->setEnabled(true);
}

// Serial: the number comes before the encoder, as the label is scanned first.
void Station::askSerial() {
  serial_.clear();
  encoder_ = 0;
  if (stopAfterAttempt_) {
    halt();
    return;
  }
  if (settings_.askSerial) {
    host_.requestSerial(*this);
  } else {
    next();
  }
}

// Find: the device type is asked until something answers.
void Station::find() {
  byteReply_ = client_.deviceType();
  byteReply_->onFinished([this](const client::Result<std::int32_t> &r) { found(r); });
}

void Station::found(const client::Result<std::int32_t> &r) {
  switch (r.status) {
  case client::Status::Ok:
    break;
  case client::Status::LinkLost:
    linkLost();
    return;
  case client::Status::Aborted:
    return;
  case client::Status::TimeOut: // the time-out was the pause
    find();
    return;
  default: // something that does not answer as an encoder should
    pollLater();
    return;
  }
  // In the attempt already, so that a host which stops every station when its count is reached
  // lets this one finish.
  step_ = Step::Identify;
  const auto number = host_.claimAttempt(*this);
  if (!number) {
    halt();
    return;
  }
  encoder_ = *number;
  foundType_ = r.value;
  startMs_ = host_.nowMs();
  startTime_ = host_.utcNow();
  before_.reset();
  beforeRead_ = BeforeRead{};
  readBack_.reset();
  alignAnswer_.reset();
  gone_ = false;
  writeStep_ = client::WriteStep::OutputCode;
  host_.event(*this, StationEvent::Found, encoder_);
  if (state_ == State::Running && step_ == Step::Identify) {
    identify();
  }
}

// Identify: an encoder of another type is left as it is.
void Station::identify() {
  if (foundType_ != settings_.configuration.deviceType) {
    end(AttemptResult::WrongType,
        QStringLiteral("the encoder is %1, the file is for %2")
            .arg(typeText(foundType_), deviceTypeKey(settings_.configuration.deviceType)));
    return;
  }
  next();
}

// ReadBefore: what it held goes on record, and says whether it needs aligning. The device type is
// the one just found; the rest is asked at once, so each request leaves as the previous answer
// comes in.
void Station::readBefore() {
  before_ = client::Reading{};
  before_->configuration.deviceType = foundType_;
  readsLeft_ = multiturn() ? 4 : 3;
  const auto done = [this](const client::Outcome &r) {
    if (!failed(r) && --readsLeft_ == 0) {
      next();
    }
  };
  codeReply_ = client_.outputCode();
  // A value is kept only from an answer: what a failed request left is nobody's reading.
  codeReply_->onFinished([this, done](const client::Result<std::int32_t> &r) {
    if (r.ok()) {
      beforeRead_.outputCode = true;
      before_->outputCodeOnWire = r.value;
      if (const auto code = outputCodeFromWire(r.value)) {
        before_->configuration.outputCode = *code;
      }
    }
    done(r);
  });
  if (multiturn()) {
    turnsReply_ = client_.turns();
    turnsReply_->onFinished([this, done](const client::Result<std::uint32_t> &r) {
      if (r.ok()) {
        beforeRead_.turns = true;
        before_->configuration.turns = r.value;
      }
      done(r);
    });
  }
  fullScaleReply_ = client_.fullScale();
  fullScaleReply_->onFinished([this, done](const client::Result<std::uint32_t> &r) {
    if (r.ok()) {
      beforeRead_.fullScale = true;
      before_->configuration.fullScale = r.value;
    }
    done(r);
  });
  byteReply_ = client_.programmed();
  byteReply_->onFinished([this, done](const client::Result<std::int32_t> &r) {
    if (r.ok()) {
      beforeRead_.programmed = true;
      before_->programmed = r.value;
    }
    done(r);
  });
}

// Align: an unprogrammed multiturn encoder counts its turns from the alignment on. The encoder
// answers the request once, at the alignment's end, and keeps answering other requests meanwhile.
// So the request is given a short time-out, and from then on the encoder is read every poll
// interval: one that misses an answer was taken off (and whatever answers next is another
// encoder, which never heard the align request), one that holds something else than was read
// before is another encoder; either way the attempt ends at once. The align request is never sent
// twice (a second one after the end would start another alignment); its late answer is caught as
// it passes by.
void Station::align() {
  if (!multiturn() || (before_ && before_->programmed != 0)) {
    next();
    return;
  }
  alignAnswer_.reset();
  host_.event(*this, StationEvent::Aligning, encoder_);
  if (state_ != State::Running || step_ != Step::Align) {
    return;
  }
  alignDeadline_->setInterval(settings_.alignTimeoutMs);
  alignDeadline_->setEnabled(true);
  ackReply_ = client_.align(std::min(settings_.alignTimeoutMs, settings_.alignCheckMs));
  ackReply_->onFinished([this](const client::Result<client::Ack> &r) {
    if (r.status != client::Status::TimeOut) {
      alignDone(r);
    } else if (alignAnswer_) { // it came just after the time-out
      alignDone(*alignAnswer_);
    } else {
      ackReply_.reset();
      alignProbe();
    }
  });
}

void Station::alignProbe() {
  readReply_ = client_.readConfiguration();
  readReply_->onFinished([this](const client::Result<client::Reading> &probe) {
    alignProbed(probe);
  });
}

void Station::alignProbed(const client::Result<client::Reading> &r) {
  if (alignAnswer_) {
    alignDone(*alignAnswer_);
    return;
  }
  switch (r.status) {
  case client::Status::TimeOut:
    gone_ = true;
    end(AttemptResult::NoAnswer,
        QStringLiteral("the encoder stopped answering during its alignment (taken off?)"));
    return;
  case client::Status::Aborted:
    return;
  case client::Status::LinkLost:
    failed(r);
    return;
  case client::Status::Ok:
    if (!sameHolding(*before_, r.value)) {
      gone_ = true;
      end(AttemptResult::NoAnswer,
          QStringLiteral("another encoder answered during the alignment (swapped?)"));
      return;
    }
    break;
  case client::Status::DeviceError: // it answered: still there
    break;
  }
  // Still there, still aligning.
  timer_->setInterval(std::min(settings_.pollIntervalMs, settings_.alignCheckMs));
  timer_->setEnabled(true);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): a copy, it may be alignAnswer_'s own
void Station::alignDone(client::Outcome outcome) {
  ackReply_.reset();
  alignAnswer_.reset();
  alignDeadline_->setEnabled(false);
  if (!failed(outcome)) {
    next();
  }
}

// Write: the sets, each after the previous acknowledgement, and the read-back.
void Station::write() {
  writeStep_ = client::WriteStep::OutputCode;
  writeReply_ = client_.writeConfiguration(settings_.configuration);
  writeReply_->onFinished([this](const client::Result<client::WriteReport> &r) { written(r); });
}

void Station::written(const client::Result<client::WriteReport> &r) {
  writeStep_ = r.value.step;
  readBack_ = r.value.readBack;
  if (failed(r)) {
    return;
  }
  host_.event(*this, StationEvent::Written, encoder_);
  if (state_ != State::Running || step_ != Step::Write) {
    return;
  }
  QStringList differ;
  for (const client::Difference &d : r.value.differences) {
    differ << differenceText(d);
  }
  if (differ.isEmpty()) {
    end(AttemptResult::Verified, QString());
  } else {
    end(AttemptResult::VerifyFailed, differ.join(QStringLiteral("; ")));
  }
}

QString Station::doing() const {
  switch (step_) {
  case Step::ReadBefore:
    return QStringLiteral("reading what the encoder holds");
  case Step::Align:
    return QStringLiteral("aligning");
  case Step::Write:
    return QString::fromStdString(client::writeStepText(writeStep_));
  default:
    return QStringLiteral("reading the device type");
  }
}

bool Station::failed(const client::Outcome &outcome) {
  const QString what = QString::fromStdString(client::outcomeText(outcome));
  switch (outcome.status) {
  case client::Status::Ok:
    return false;
  case client::Status::Aborted:
    return true; // the station dropped the request or is going away
  case client::Status::DeviceError:
    end(AttemptResult::Refused, doing() + QStringLiteral(": ") + what);
    return true;
  case client::Status::TimeOut:
    // A missed answer: the encoder may have been taken off, and one put in its place cannot be
    // told from it; whatever answers next gets its own attempt.
    gone_ = true;
    end(AttemptResult::NoAnswer, doing() + QStringLiteral(": ") + what);
    return true;
  case client::Status::LinkLost:
    end(AttemptResult::LinkLost, doing() + QStringLiteral(": ") + what);
    return true;
  }
  return true;
}

void Station::end(AttemptResult result, const QString &detail) {
  dropReplies();
  const Configuration &c = settings_.configuration;
  Record &r = record_;
  r = Record{};
  r.attempt = encoder_;
  r.time = startTime_;
  r.station = settings_.name;
  r.port = port_.portName();
  r.cable = settings_.cable;
  r.serial = serial_;
  if (readBack_) {
    const Configuration &held = readBack_->configuration;
    r.deviceType = deviceTypeKey(held.deviceType);
    const auto code = outputCodeFromWire(readBack_->outputCodeOnWire);
    r.outputCode = code ? outputCodeKey(*code) : QString::number(readBack_->outputCodeOnWire);
    r.fullScale = held.fullScale;
    if (held.turns) {
      r.turns = static_cast<std::int32_t>(*held.turns);
    }
  } else {
    r.deviceType = deviceTypeKey(foundType_);
    r.outputCode = outputCodeKey(c.outputCode);
    r.fullScale = c.fullScale;
    if (c.turns) {
      r.turns = static_cast<std::int32_t>(*c.turns);
    }
  }
  if (before_) {
    const BeforeRead &b = beforeRead_;
    r.before = readingJson(*before_, b.outputCode, b.turns || !multiturn(), b.fullScale,
                           b.programmed);
  }
  r.result = result;
  r.detail = detail;
  r.seconds = static_cast<double>(host_.nowMs() - startMs_) / 1000.0;
  // What the encoder holds now, as far as it is known: anything else answering later is another
  // encoder.
  // A write that ended half way left something unknown: the first reading tells it.
  if (readBack_) {
    onCable_ = readBack_;
  } else if ((step_ == Step::ReadBefore || step_ == Step::Align) && beforeComplete()) {
    onCable_ = before_;
  } else {
    onCable_.reset();
  }
  leftVerified_ = result == AttemptResult::Verified;
  host_.event(*this,
              result == AttemptResult::Verified ? StationEvent::Verified : StationEvent::Failed,
              encoder_);
  if (state_ == State::Running) {
    go(Step::Record);
  }
}

// Record: the run keeps the record and says when it is durable.
void Station::record() {
  host_.keep(*this, record_, [this] { kept(); });
}

void Station::kept() {
  if (state_ != State::Running || step_ != Step::Record) {
    return;
  }
  if (stopAfterAttempt_) {
    halt();
  } else if (!port_.isOpen()) {
    linkLost();
  } else if (gone_) {
    gone_ = false;
    onCable_.reset();
    host_.event(*this, StationEvent::Removed, encoder_);
    if (state_ == State::Running && step_ == Step::Record) {
      go(Step::Serial);
    }
  } else {
    next();
  }
}

// AwaitRemoval: polled until the encoder stops answering, or until what answers is not what was
// left on the cable (another encoder put in its place, however quickly). An encoder that holds
// exactly the same is told apart only by the gap between the two: a missed answer. A lost answer
// is forgiven only to an encoder left verified, which any fresh encoder differs from.
void Station::awaitRemoval() {
  silentPolls_ = 0;
  host_.event(*this, StationEvent::WaitingRemoval, encoder_);
  if (state_ == State::Running && step_ == Step::AwaitRemoval) {
    removalPoll();
  }
}

void Station::removalPoll() {
  readReply_ = client_.readConfiguration();
  readReply_->onFinished([this](const client::Result<client::Reading> &r) { removalAnswered(r); });
}

void Station::removalAnswered(const client::Result<client::Reading> &r) {
  bool gone = false;
  switch (r.status) {
  case client::Status::LinkLost:
    linkLost();
    return;
  case client::Status::Aborted:
    return;
  case client::Status::TimeOut:
    if (leftVerified_ && ++silentPolls_ < settings_.silentPollsForRemoval) {
      removalPoll(); // the time-out was the pause
      return;
    }
    gone = true;
    break;
  case client::Status::Ok:
    silentPolls_ = 0;
    if (!onCable_) {
      onCable_ = r.value;
    } else if (!sameHolding(*onCable_, r.value)) {
      gone = true; // another encoder
    }
    break;
  case client::Status::DeviceError: // something answered
    silentPolls_ = 0;
    break;
  }
  if (!gone) {
    pollLater();
    return;
  }
  readReply_.reset();
  onCable_.reset();
  host_.event(*this, StationEvent::Removed, encoder_);
  if (state_ == State::Running && step_ == Step::AwaitRemoval) {
    next();
  }
}

void Station::linkLost() {
  // An encoder that was on the cable when the link went may still be on it when the port is
  // back: it must be unplugged before the next one counts.
  encoderOnCable_ = step_ >= Step::Identify;
  dropReplies();
  state_ = State::Reopening;
  host_.say(QStringLiteral("station %1: the port %2 was lost; trying to open it again every %3 s")
                .arg(settings_.name, port_.portName())
                .arg(settings_.reopenIntervalMs / 1000.0));
  timer_->setInterval(settings_.reopenIntervalMs);
  timer_->setEnabled(true);
}

void Station::tryReopen() {
  try {
    port_.open();
  } catch (const PortError &) {
    // Still gone; try again.
  }
  if (!port_.isOpen()) {
    timer_->setEnabled(true);
    return;
  }
  host_.say(QStringLiteral("station %1: the port %2 is open again")
                .arg(settings_.name, port_.portName()));
  state_ = State::Running;
  if (stopAfterAttempt_) {
    halt();
  } else if (!encoderOnCable_) {
    // A serial number scanned before the link went still belongs to the next encoder.
    go(serial_.isEmpty() ? Step::Serial : Step::Find);
  } else {
    go(Step::AwaitRemoval);
  }
}

} // namespace ssi::production

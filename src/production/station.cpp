#include "production/station.h"

#include "config/parameter_file.h"
#include "platform/errors.h"

#include <QStringList>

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

} // namespace

Station::Station(StationSettings settings, SerialPort &port, TimerFactory &timers,
                 StationHost &host)
    : settings_(std::move(settings)), port_(port), host_(host), client_(port, timers),
      timer_(timers.createTimer()) {
  client_.setTimeoutMs(settings_.answerTimeoutMs);
  timer_->setHandler([this] {
    timer_->setEnabled(false);
    switch (phase_) {
    case Phase::Waiting:
      poll();
      break;
    case Phase::Removal:
      awaitRemoval();
      break;
    case Phase::Reopening:
      tryReopen();
      break;
    default:
      break;
    }
  });
}

Station::~Station() {
  dropReplies();
  timer_->setEnabled(false);
}

void Station::start() {
  if (phase_ == Phase::Idle) {
    nextEncoder();
  }
}

void Station::stop(bool finishCurrent) {
  if (phase_ == Phase::Stopped) {
    return;
  }
  if (finishCurrent && phase_ == Phase::Attempt) {
    stopAfterAttempt_ = true;
    return;
  }
  dropReplies();
  timer_->setEnabled(false);
  phase_ = Phase::Stopped;
  host_.stationStopped(*this);
}

void Station::serialArrived(const QString &serial) {
  if (phase_ != Phase::NeedSerial) {
    return;
  }
  serial_ = serial;
  enter(Phase::Waiting);
  poll();
}

void Station::serialUnavailable() {
  if (phase_ == Phase::NeedSerial) {
    stop(false);
  }
}

void Station::enter(Phase phase) {
  phase_ = phase;
  timer_->setEnabled(false);
}

void Station::dropReplies() {
  byteReply_.reset();
  ackReply_.reset();
  writeReply_.reset();
}

bool Station::multiturn() const { return settings_.configuration.turns.has_value(); }

void Station::nextEncoder() {
  serial_.clear();
  if (stopAfterAttempt_) {
    stop(false);
    return;
  }
  if (settings_.askSerial) {
    enter(Phase::NeedSerial);
    host_.requestSerial(*this);
    return;
  }
  enter(Phase::Waiting);
  poll();
}

void Station::poll() {
  byteReply_ = client_.deviceType();
  byteReply_->onFinished([this](const client::Result<std::int32_t> &r) { pollAnswered(r); });
}

void Station::pollAnswered(const client::Result<std::int32_t> &r) {
  switch (r.status) {
  case client::Status::Ok:
    startAttempt(r.value);
    return;
  case client::Status::LinkLost:
    linkLost();
    return;
  case client::Status::Aborted:
    return;
  case client::Status::TimeOut: // the time-out was the pause
    poll();
    return;
  default: // something that does not answer as an encoder should
    timer_->setInterval(settings_.pollIntervalMs);
    timer_->setEnabled(true);
    return;
  }
}

void Station::startAttempt(std::int32_t deviceType) {
  // In the attempt phase already, so that a host which stops every station when its count is
  // reached lets this one finish.
  enter(Phase::Attempt);
  const auto number = host_.claimAttempt(*this);
  if (!number) {
    stop(false);
    return;
  }
  encoder_ = *number;
  foundType_ = deviceType;
  startMs_ = host_.nowMs();
  startTime_ = host_.utcNow();
  step_ = Step::Type;
  if (deviceType != settings_.configuration.deviceType) {
    finishAttempt(
        AttemptResult::WrongType,
        QStringLiteral("the encoder is %1, the file is for %2")
            .arg(typeText(deviceType), deviceTypeKey(settings_.configuration.deviceType)));
    return;
  }
  if (multiturn()) {
    askProgrammed();
  } else {
    write();
  }
}

void Station::askProgrammed() {
  step_ = Step::Programmed;
  byteReply_ = client_.programmed();
  byteReply_->onFinished([this](const client::Result<std::int32_t> &r) {
    if (failed(r)) {
      return;
    }
    if (r.value == 0) {
      align();
    } else {
      write();
    }
  });
}

void Station::align() {
  step_ = Step::Align;
  host_.say(QStringLiteral("station %1, encoder %2: not programmed yet: turn its shaft to align "
                           "it (up to %3 s)")
                .arg(settings_.name)
                .arg(encoder_)
                .arg(settings_.alignTimeoutMs / 1000));
  ackReply_ = client_.align(settings_.alignTimeoutMs);
  ackReply_->onFinished([this](const client::Result<client::Ack> &r) {
    if (!failed(r)) {
      write();
    }
  });
}

void Station::write() {
  step_ = Step::Write;
  writeStep_ = client::WriteStep::OutputCode;
  writeReply_ = client_.writeConfiguration(settings_.configuration);
  writeReply_->onFinished([this](const client::Result<client::WriteReport> &r) { written(r); });
}

void Station::written(const client::Result<client::WriteReport> &r) {
  writeStep_ = r.value.step;
  if (failed(r)) {
    return;
  }
  QStringList differ;
  for (const client::Difference &d : r.value.differences) {
    differ << differenceText(d);
  }
  if (differ.isEmpty()) {
    finishAttempt(AttemptResult::Verified, QString());
  } else {
    finishAttempt(AttemptResult::VerifyFailed, differ.join(QStringLiteral("; ")));
  }
}

QString Station::doing() const {
  switch (step_) {
  case Step::Type:
    return QStringLiteral("reading the device type");
  case Step::Programmed:
    return QStringLiteral("reading the programmed flag");
  case Step::Align:
    return QStringLiteral("aligning");
  case Step::Write:
    return QString::fromStdString(client::writeStepText(writeStep_));
  }
  return {};
}

bool Station::failed(const client::Outcome &outcome) {
  const QString what = QString::fromStdString(client::outcomeText(outcome));
  switch (outcome.status) {
  case client::Status::Ok:
    return false;
  case client::Status::Aborted:
    return true; // the station dropped the request or is going away
  case client::Status::DeviceError:
    finishAttempt(AttemptResult::Refused, doing() + QStringLiteral(": ") + what);
    return true;
  case client::Status::TimeOut:
    finishAttempt(AttemptResult::NoAnswer,
                  step_ == Step::Align ? QStringLiteral("the alignment did not end within %1 s")
                                             .arg(settings_.alignTimeoutMs / 1000)
                                       : doing() + QStringLiteral(": ") + what);
    return true;
  case client::Status::LinkLost:
    finishAttempt(AttemptResult::LinkLost, doing() + QStringLiteral(": ") + what);
    return true;
  }
  return true;
}

void Station::finishAttempt(AttemptResult result, const QString &detail) {
  const Configuration &c = settings_.configuration;
  Record record;
  record.time = startTime_;
  record.station = settings_.name;
  record.port = port_.portName();
  record.serial = serial_;
  record.deviceType = deviceTypeKey(foundType_);
  record.outputCode = outputCodeKey(c.outputCode);
  record.fullScale = c.fullScale;
  if (c.turns) {
    record.turns = static_cast<std::int32_t>(*c.turns);
  }
  record.result = result;
  record.detail = detail;
  record.seconds = static_cast<double>(host_.nowMs() - startMs_) / 1000.0;
  host_.attemptFinished(*this, encoder_, record);
  if (phase_ != Phase::Attempt) {
    return; // the host stopped the station
  }
  if (stopAfterAttempt_) {
    stop(false);
  } else if (!port_.isOpen()) {
    linkLost();
  } else {
    silentPolls_ = 0;
    enter(Phase::Removal);
    awaitRemoval();
  }
}

void Station::awaitRemoval() {
  byteReply_ = client_.deviceType();
  byteReply_->onFinished([this](const client::Result<std::int32_t> &r) { removalAnswered(r); });
}

void Station::removalAnswered(const client::Result<std::int32_t> &r) {
  switch (r.status) {
  case client::Status::LinkLost:
    linkLost();
    return;
  case client::Status::Aborted:
    return;
  case client::Status::TimeOut:
    if (++silentPolls_ >= settings_.silentPollsForRemoval) {
      nextEncoder();
    } else {
      awaitRemoval(); // the time-out was the pause
    }
    return;
  default: // still there
    silentPolls_ = 0;
    break;
  }
  timer_->setInterval(settings_.pollIntervalMs);
  timer_->setEnabled(true);
}

void Station::linkLost() {
  // An encoder that was on the cable when the link went may still be on it when the port is
  // back: it must be unplugged before the next one counts.
  encoderOnCable_ = phase_ == Phase::Attempt || phase_ == Phase::Removal;
  dropReplies();
  enter(Phase::Reopening);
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
  if (!encoderOnCable_) {
    nextEncoder();
  } else {
    silentPolls_ = 0;
    enter(Phase::Removal);
    awaitRemoval();
  }
}

} // namespace ssi::production

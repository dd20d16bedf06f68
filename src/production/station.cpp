#include "production/station.h"

#include "config/parameter_file.h"
#include "platform/errors.h"

#include <QStringList>

#include <algorithm>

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

namespace {

// What the record says of a failure: the values that differ, the request that failed, or why.
QString detailOf(const procedures::Failure &f) {
  if (f.outcome == procedures::Outcome::Differs) {
    QStringList differ;
    for (const client::Difference &d : f.differences) {
      differ << differenceText(d);
    }
    return differ.join(QStringLiteral("; "));
  }
  if (f.request) {
    return f.doing + QStringLiteral(": ") + QString::fromStdString(client::outcomeText(*f.request));
  }
  return f.detail;
}

} // namespace

// The attempt, row by row, in the order they run; after the last the next encoder's turn starts
// at the first. Adding a step (a label, a certificate) is one row and its function.
const Station::Row Station::kRows[] = {
    // run, step, phase, open, finishes, writing, encoderThere
    {&Station::askSerial, Step::Serial, Phase::NeedSerial, false, false, false, false},
    {&Station::find, Step::Find, Phase::Waiting, false, false, false, false},
    {&Station::identify, Step::Identify, Phase::Attempt, true, true, false, true},
    {&Station::readBefore, Step::ReadBefore, Phase::Attempt, true, true, false, true},
    {&Station::align, Step::Align, Phase::Attempt, true, true, false, true},
    {&Station::write, Step::Write, Phase::Attempt, true, true, true, true},
    {&Station::record, Step::Record, Phase::Attempt, false, true, true, true},
    {&Station::label, Step::Label, Phase::Attempt, false, true, true, true},
    {&Station::certify, Step::Certificate, Phase::Attempt, false, true, true, true},
    {&Station::awaitRemoval, Step::AwaitRemoval, Phase::Removal, false, false, false, true},
};

Station::Station(StationSettings settings, SerialPort &port, TimerFactory &timers,
                 StationHost &host)
    : settings_(std::move(settings)), port_(port), timers_(timers), host_(host),
      client_(port, timers), timer_(timers.createTimer()) {
  client_.setTimeoutMs(settings_.answerTimeoutMs);
  timer_->setHandler([this] {
    timer_->setEnabled(false);
    if (state_ == State::Reopening) {
      tryReopen();
    }
  });
}

Station::~Station() {
  dropReplies();
  find_.reset();
  align_.reset();
  watch_.reset();
  timer_->setEnabled(false);
}

const Station::Row &Station::row(Step step) {
  return *std::find_if(std::begin(kRows), std::end(kRows),
                       [step](const Row &r) { return r.step == step; });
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
  return row(step_).phase;
}

bool Station::attemptOpen() const { return state_ == State::Running && row(step_).open; }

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
    const Row &r = row(step_);
    if ((mode == StopMode::AfterAttempt && r.finishes) ||
        (mode == StopMode::EndWaits && r.writing)) {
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
  (this->*(row(step).run))();
}

void Station::next() {
  const Row *r = &row(step_) + 1;
  go(r == std::end(kRows) ? kRows[0].step : r->step);
}

void Station::dropReplies() {
  // Cancelled, not dropped: this may run inside one of their timers' handlers.
  if (find_) {
    find_->cancel();
  }
  if (align_) {
    align_->cancel();
  }
  if (watch_) {
    watch_->cancel();
  }
  read_.reset();
  write_.reset();
}

bool Station::multiturn() const { return settings_.configuration.turns.has_value(); }

bool Station::beforeComplete() const { return before_ && before_->ended == client::ReadStep::Done; }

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
  find_ = std::make_unique<procedures::Find>(client_, timers_, settings_.pollIntervalMs);
  find_->onFinished([this](const procedures::Result<std::int32_t> &r) { found(r); });
  find_->start();
}

void Station::found(const procedures::Result<std::int32_t> &r) {
  if (!r.ok()) {
    if (r.failure().outcome == procedures::Outcome::LinkLost) {
      linkLost();
    }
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
  foundType_ = r.value();
  startMs_ = host_.nowMs();
  startTime_ = host_.utcNow();
  before_.reset();
  readBack_.reset();
  gone_ = false;
  host_.event(*this, procedures::Event::Kind::Found, encoder_);
  if (state_ == State::Running && step_ == Step::Identify) {
    identify();
  }
}

// Identify: an encoder of another type is left as it is.
void Station::identify() {
  if (foundType_ != settings_.configuration.deviceType) {
    procedures::Failure f = procedures::refused(
        procedures::Outcome::BadInput,
        QStringLiteral("the encoder is %1, the file is for %2")
            .arg(typeText(foundType_), deviceTypeKey(settings_.configuration.deviceType)));
    f.deviceType = foundType_;
    end(f);
    return;
  }
  next();
}

// ReadBefore: what it held goes on record, and says whether it needs aligning. The device type is
// the one just found; the rest is read after it.
void Station::readBefore() {
  read_ = std::make_unique<procedures::Read>(client_, 0, foundType_);
  read_->onFinished([this](const procedures::Result<client::Reading> &r) {
    if (r.ok()) {
      before_ = r.value();
      next();
      return;
    }
    // What it gave before the read failed goes on record; the record names the rest as not read.
    procedures::Failure f = r.failure();
    before_ = f.partial;
    f.doing = QStringLiteral("reading what the encoder holds");
    failed(f);
  });
  read_->start();
}

// Align: an unprogrammed multiturn encoder counts its turns from the alignment on, probed all the
// while, so that one taken off or swapped ends its attempt at once.
void Station::align() {
  if (!multiturn() || (before_ && before_->programmed != 0)) {
    next();
    return;
  }
  host_.event(*this, procedures::Event::Kind::Aligning, encoder_);
  if (state_ != State::Running || step_ != Step::Align) {
    return;
  }
  procedures::AlignSettings s;
  s.timeoutMs = settings_.alignTimeoutMs;
  s.probes = procedures::Probes{*before_, settings_.alignCheckMs, settings_.pollIntervalMs};
  align_ = std::make_unique<procedures::Align>(client_, timers_, std::move(s));
  align_->onFinished([this](const procedures::Result<procedures::Alignment> &r) {
    if (r.ok()) {
      next();
    } else {
      failed(r.failure());
    }
  });
  align_->start();
}

// Write: the sets, each after the previous acknowledgement, and the read-back.
void Station::write() {
  write_ = std::make_unique<procedures::WriteVerify>(client_, settings_.configuration,
                                                     client::Verify::ReadBack, 0);
  write_->onFinished([this](const procedures::Result<procedures::Verification> &r) { written(r); });
  write_->start();
}

void Station::written(const procedures::Result<procedures::Verification> &r) {
  readBack_ = write_->readBack();
  const bool differs = !r.ok() && r.failure().outcome == procedures::Outcome::Differs;
  if (!r.ok() && !differs) {
    failed(r.failure());
    return;
  }
  host_.event(*this, procedures::Event::Kind::Written, encoder_);
  if (state_ != State::Running || step_ != Step::Write) {
    return;
  }
  end(differs ? std::optional(r.failure()) : std::nullopt);
}

void Station::failed(const procedures::Failure &failure) {
  if (failure.outcome == procedures::Outcome::Aborted) {
    return; // the station dropped it or is going away
  }
  if (failure.outcome == procedures::Outcome::NoAnswer) {
    // A missed answer: the encoder may have been taken off, and one put in its place cannot be
    // told from it; whatever answers next gets its own attempt.
    gone_ = failure.gone || failure.request.has_value();
  }
  end(failure);
}

void Station::end(const std::optional<procedures::Failure> &failure) {
  const AttemptResult result =
      failure ? attemptResult(failure->outcome).value_or(AttemptResult::Refused)
              : AttemptResult::Verified;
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
    recordReadBack(r, *readBack_);
  } else {
    r.deviceType = deviceTypeKey(foundType_);
    r.outputCode = outputCodeKey(c.outputCode);
    r.fullScale = c.fullScale;
    if (c.turns) {
      r.turns = static_cast<std::int32_t>(*c.turns);
    }
  }
  if (before_) {
    r.before = readingRecordJson(*before_, multiturn());
  }
  r.result = result;
  r.detail = failure ? detailOf(*failure) : QString();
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
              result == AttemptResult::Verified ? procedures::Event::Kind::Verified
                                                : procedures::Event::Kind::Failed,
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
  if (state_ == State::Running && step_ == Step::Record) {
    next();
  }
}

// Label: a verified encoder's label, even when the run is stopping or the cable went: the
// encoder was verified all the same.
void Station::label() {
  if (record_.result != AttemptResult::Verified || !host_.printsLabels()) {
    labelled();
    return;
  }
  host_.label(*this, record_, [this] {
    if (state_ == State::Running && step_ == Step::Label) {
      labelled();
    }
  });
}

void Station::labelled() {
  if (state_ == State::Running && step_ == Step::Label) {
    next();
  }
}

// Certificate: as the label, for the verified encoder whatever happened meanwhile.
void Station::certify() {
  if (record_.result != AttemptResult::Verified || !host_.writesCertificates()) {
    certified();
    return;
  }
  host_.certificate(*this, record_, [this] {
    if (state_ == State::Running && step_ == Step::Certificate) {
      certified();
    }
  });
}

void Station::certified() {
  if (stopAfterAttempt_) {
    halt();
  } else if (!port_.isOpen()) {
    linkLost();
  } else if (gone_) {
    gone_ = false;
    onCable_.reset();
    host_.event(*this, procedures::Event::Kind::Removed, encoder_);
    if (state_ == State::Running && step_ == Step::Certificate) {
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
  host_.event(*this, procedures::Event::Kind::WaitingRemoval, encoder_);
  if (state_ != State::Running || step_ != Step::AwaitRemoval) {
    return;
  }
  procedures::RemovalSettings s;
  s.holding = onCable_;
  s.silentPolls = leftVerified_ ? settings_.silentPollsForRemoval : 1;
  s.pauseMs = settings_.pollIntervalMs;
  watch_ = std::make_unique<procedures::WatchRemoval>(client_, timers_, s);
  watch_->onFinished([this](const procedures::Result<procedures::Removal> &r) { removed(r); });
  watch_->start();
}

void Station::removed(const procedures::Result<procedures::Removal> &r) {
  if (!r.ok()) {
    if (r.failure().outcome == procedures::Outcome::LinkLost) {
      onCable_ = watch_->holding(); // still there, as far as anyone knows
      linkLost();
    }
    return;
  }
  watch_->cancel();
  onCable_.reset();
  host_.event(*this, procedures::Event::Kind::Removed, encoder_);
  if (state_ == State::Running && step_ == Step::AwaitRemoval) {
    next();
  }
}

void Station::linkLost() {
  // An encoder that was on the cable when the link went may still be on it when the port is
  // back: it must be unplugged before the next one counts.
  encoderOnCable_ = row(step_).encoderThere;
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

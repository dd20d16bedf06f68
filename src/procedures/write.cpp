/*
 * Writes a configuration in a fixed order: identify the encoder, read what it holds, keep a
 * backup, align if needed, then set the values and verify them. Write starts each stage from the
 * handler of the one before. A stage that fails ends the whole, except a refused read when no
 * backup is wanted. WriteVerify does the sets and, when they fail, records how far they got. done_
 * gathers the final result along the way.
 */
#include "procedures/write.h"

#include "config/field_rules.h"
#include "protocol/frame.h"

#include <algorithm>

namespace ssi::procedures {

WriteVerify::WriteVerify(client::Client &client, Configuration wanted, client::Verify verify,
                         int retries, std::optional<client::Reading> before,
                         std::optional<client::Identified> identified)
    : client_(client), wanted_(wanted), verify_(verify), retries_(retries), before_(before),
      identified_(identified) {}

void WriteVerify::start() {
  // Set before the request goes out, so that while the reply is pending the step names the first
  // set; written() replaces it with the step in the report.
  step_ = client::WriteStep::OutputCode;
  reply_ = client_.writeConfiguration(wanted_, verify_, retries_, identified_);
  reply_->onFinished([this](const client::Result<client::WriteReport> &r) { written(r); });
}

void WriteVerify::written(const client::Result<client::WriteReport> &r) {
  // Taken before the success check, because a failed write also reports the step it reached.
  step_ = r.value.step;
  readBack_ = r.value.readBack;
  if (!r.ok()) {
    Failure f = requestFailed(r, QString::fromStdString(client::writeStepText(r.value.step)));
    f.earlyEnd = earlyEnd(r.value, r.status);
    finish(std::move(f));
    return;
  }
  tell(Event::Kind::Written);
  // The procedure may have been ended while the event was told; nothing more may be told after
  // that.
  if (finished()) {
    return;
  }
  if (verify_ == client::Verify::Skip) {
    finish(Verification{false, std::nullopt});
    return;
  }
  // The request itself succeeded, so this failure is built by hand and carries no request.
  if (!r.value.differences.empty()) {
    Failure f;
    f.outcome = Outcome::Differs;
    f.doing = QStringLiteral("verifying");
    f.differences = r.value.differences;
    finish(std::move(f));
    return;
  }
  tell(Event::Kind::Verified);
  finish(Verification{true, r.value.readBack});
}

EarlyEnd WriteVerify::earlyEnd(const client::WriteReport &report, client::Status status) const {
  EarlyEnd e;
  e.acknowledged = report.acknowledged;
  e.beforeRead = before_.has_value();
  // The set on the wire when the write ended may or may not have been taken, unless the encoder
  // refused it.
  if (status != client::Status::DeviceError) {
    // A time-out at Turns leaves Turns in flight, because the encoder may have taken it before the
    // answer was lost; a device error at Turns leaves inFlight empty. Reading back sets nothing,
    // so it has nothing in flight either.
    switch (report.step) {
    case client::WriteStep::OutputCode:
      e.inFlight = client::Value::OutputCode;
      break;
    case client::WriteStep::Turns:
      e.inFlight = client::Value::Turns;
      break;
    case client::WriteStep::FullScale:
      e.inFlight = client::Value::FullScale;
      break;
    case client::WriteStep::ReadBack:
    case client::WriteStep::Done:
      break;
    }
  }
  // Lists what the file asks for, whether or not it was acknowledged. The encoder's side starts
  // empty and is filled below only when there is a reading from before the write.
  e.values.push_back({client::Value::OutputCode, toWire(wanted_.outputCode), std::nullopt});
  if (wanted_.turns) {
    e.values.push_back({client::Value::Turns, *wanted_.turns, std::nullopt});
  }
  e.values.push_back({client::Value::FullScale, wanted_.fullScale, std::nullopt});
  if (before_) {
    const client::Reading &b = *before_;
    for (client::Difference &d : e.values) {
      d.encoder = d.value == client::Value::OutputCode
                      ? std::optional<std::int64_t>(b.outputCodeOnWire)
                  : d.value == client::Value::Turns ? b.configuration.turns
                                                    : b.configuration.fullScale;
    }
  }
  return e;
}

Write::Write(client::Client &client, TimerFactory &timers, WriteSettings settings)
    : client_(client), timers_(timers), settings_(std::move(settings)) {}

void Write::start() {
  identify_ = std::make_unique<Identify>(client_, settings_.retries);
  identify_->listen([this](const Event &e) { tell(e); });
  identify_->onFinished([this](const Result<Identity> &r) {
    if (!r.ok()) {
      finish(r.failure());
      return;
    }
    identified(r.value());
  });
  identify_->start();
}

// Everything that can be found out before the encoder is changed.
void Write::identified(const Identity &identity) {
  const std::int32_t type = identity.deviceType;
  if (type != settings_.file.deviceType) {
    Failure f = refused(Outcome::BadInput, QStringLiteral("the encoder is of another type"));
    f.deviceType = type;
    finish(std::move(f));
    return;
  }
  // A multiturn type reporting 0 needs aligning; any other flag value, or a type that is not
  // multiturn, does not. A dry run may go on without align, since it ends before that stage.
  const bool unprogrammed = isMultiturn(type) && identity.programmed == 0;
  if (unprogrammed && !settings_.align && !settings_.dryRun) {
    finish(refused(Outcome::BadInput,
                   QStringLiteral("the encoder is not programmed and must be aligned before it is "
                                  "written; run without --no-align")));
    return;
  }
  needsAlign_ = unprogrammed;
  identified_ = {type, identity.programmed};
  // Identify has just asked the device type and the programmed flag: the backup asks the rest.
  read_ = client_.readConfiguration(type, identity.programmed, settings_.retries);
  read_->onFinished([this](const client::Result<client::Reading> &r) { read(r); });
  // Called after the read has been sent, so the preparation can overlap with the wait for the
  // encoder's answer.
  if (settings_.prepareBackup && !settings_.dryRun && !settings_.noBackup) {
    settings_.prepareBackup();
  }
}

void Write::read(const client::Result<client::Reading> &r) {
  const QString doing = QStringLiteral("reading the configuration");
  // An encoder that refuses to tell a value can still be written, without a backup, when its
  // driver says so.
  if (!settings_.dryRun && !settings_.noBackup && r.status == client::Status::DeviceError) {
    Failure f = requestFailed(r, doing);
    f.outcome = Outcome::NoBackup;
    finish(std::move(f));
    return;
  }
  // A dry run ends on any failure, as it has nothing to compare. Otherwise a device error gets
  // past this point only with noBackup set: no Read event is told, before_ stays empty and the
  // write goes on.
  if ((settings_.dryRun || r.status != client::Status::DeviceError) && failed(r, doing)) {
    return;
  }
  if (r.ok()) {
    Event e;
    e.kind = Event::Kind::Read;
    e.reading = r.value;
    tell(e);
    if (finished()) {
      return;
    }
  }
  if (settings_.dryRun) {
    done_.wouldChange = client::compare(settings_.file, r.value);
    finish(done_);
    return;
  }
  if (r.ok()) {
    before_ = r.value;
  }
  if (settings_.noBackup) {
    tell(Event::Kind::NoBackup);
  } else {
    // The reading is complete here, because each failed read without noBackup has already
    // returned. The driver must supply keepBackup unless dryRun or noBackup is set.
    const Backup backup = settings_.keepBackup(r.value);
    // An empty path means that no backup was kept, so the procedure ends before alignment or any
    // set.
    if (backup.path.isEmpty()) {
      finish(refused(Outcome::NoBackup, backup.error));
      return;
    }
    done_.backup = backup.path;
    Event e;
    e.kind = Event::Kind::BackupKept;
    e.path = backup.path;
    // Kept all the same: it is what the encoder held, and nothing else holds it.
    if (const auto refusal = checkConfiguration(r.value.configuration)) {
      e.brokenRule = refusal->text.trimmed();
    }
    tell(e);
  }
  if (finished()) {
    return;
  }
  if (needsAlign_) {
    align();
  } else {
    write();
  }
}

void Write::align() {
  // Can be set this early because done_ is handed out only on success: a failed alignment finishes
  // with its own failure instead.
  done_.aligned = true;
  align_ = std::make_unique<Align>(client_, timers_, settings_.alignment);
  align_->listen([this](const Event &e) { tell(e); });
  align_->onFinished([this](const Result<Alignment> &r) {
    if (!r.ok()) {
      finish(r.failure());
      return;
    }
    write();
  });
  align_->start();
}

void Write::write() {
  write_ = std::make_unique<WriteVerify>(client_, settings_.file, settings_.verify,
                                         settings_.retries, before_, identified_);
  write_->listen([this](const Event &e) { tell(e); });
  write_->onFinished([this](const Result<Verification> &r) {
    if (!r.ok()) {
      finish(r.failure());
      return;
    }
    done_.verified = r.value().verified;
    finish(done_);
  });
  write_->start();
}

// Stops in stages, depending on how far the write has come. Before it is under way, the pending
// replies and procedures are dropped and the result is Aborted at once. Once it is under way, the
// first call only notes the wish and lets the write run on to its end; a second call aborts the
// client's work. Neither of these finishes the procedure here: the result still comes through
// write_.
Write::Stopping Write::stop() {
  if (!write_ || !write_->underWay()) {
    read_.reset();
    align_.reset();
    identify_.reset();
    finish(refused(Outcome::Aborted, QStringLiteral("stopped before the first set")));
    return Stopping::NothingWritten;
  }
  if (!finishing_) {
    finishing_ = true;
    return Stopping::Finishing;
  }
  client_.abort();
  return Stopping::Aborting;
}

} // namespace ssi::procedures

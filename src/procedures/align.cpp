/*
 * Runs an alignment as a chain of callbacks on the client's replies and two timers. Align sends
 * the align request once; without probes its reply alone ends the run, with them a short first
 * time-out leads into a loop of reading, judging and pausing. During that loop a hook on the
 * client's frame handler stores the align answer in lateAnswer_, which the next probe result picks
 * up. Success ends in answered(), failures in answered() or end(). AlignUnprogrammed identifies
 * the encoder first and then hands over to an Align of its own.
 */
#include "procedures/align.h"

#include "config/parameter_file.h"
#include "procedures/presence.h"
#include "protocol/device_errors.h"
#include "protocol/frame.h"

#include <algorithm>

namespace ssi::procedures {

namespace {

const QString kAligning = QStringLiteral("aligning");

} // namespace

Align::Align(client::Client &client, TimerFactory &timers, AlignSettings settings)
    : client_(client), settings_(std::move(settings)), deadline_(timers.createTimer()),
      pause_(timers.createTimer()) {
  // Bounds the whole probing phase, which the align request's own short time-out does not. The
  // timer is switched off first so that it fires once; the text gives whole seconds, so 60000 ms
  // reads as 60 s.
  deadline_->setHandler([this] {
    deadline_->setEnabled(false);
    end(refused(
        Outcome::NoAnswer,
        QStringLiteral("the alignment did not end within %1 s").arg(settings_.timeoutMs / 1000)));
  });
  pause_->setHandler([this] {
    pause_->setEnabled(false);
    probe();
  });
}

Align::~Align() { cancel(); }

void Align::cancel() {
  forget();
  deadline_->setEnabled(false);
  pause_->setEnabled(false);
  align_.reset();
  probe_.reset();
  // The exchange lets the earlier frame handler be put back only once, so the destructor may
  // follow an explicit cancel() without installing a moved-from handler.
  if (std::exchange(hooked_, false)) {
    client_.onFrame = std::move(previousOnFrame_);
  }
}

void Align::start() {
  startMs_ = settings_.nowMs ? settings_.nowMs() : 0;
  Event e;
  e.kind = Event::Kind::Aligning;
  e.ms = settings_.timeoutMs;
  tell(e);
  // A listener may have ended the procedure on hearing the event; no request goes out then.
  if (finished()) {
    return;
  }
  if (!settings_.probes) {
    align_ = client_.align(settings_.timeoutMs);
    align_->onFinished([this](const client::Result<client::Ack> &r) { answered(r); });
    return;
  }
  // The answer may come while a probe is on the wire; the client passes it by as no answer to
  // that probe, so it is caught here.
  previousOnFrame_ = client_.onFrame;
  hooked_ = true;
  client_.onFrame = [this](client::Direction direction, const std::uint8_t *frame,
                           std::size_t size) {
    if (previousOnFrame_) {
      previousOnFrame_(direction, frame, size);
    }
    // The size is checked before the status byte is read; a status other than StatusOk becomes a
    // device error carrying that byte as its code.
    if (direction == client::Direction::Received && size >= 2 && frame[0] == AlignResp) {
      lateAnswer_ = frame[1] == StatusOk
                        ? client::Outcome{client::Status::Ok, 0, {}}
                        : client::Outcome{client::Status::DeviceError, frame[1], {}};
    }
  };
  deadline_->setInterval(settings_.timeoutMs);
  deadline_->setEnabled(true);
  // With the defaults this is min(60000, 50) = 50 ms, after which probing starts.
  align_ = client_.align(std::min(settings_.timeoutMs, settings_.probes->checkMs));
  align_->onFinished([this](const client::Result<client::Ack> &r) {
    if (r.status != client::Status::TimeOut) {
      answered(r);
    } else if (lateAnswer_) { // it came just after the time-out
      answered(*lateAnswer_);
    } else {
      align_.reset();
      probe();
    }
  });
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): a copy, it may be lateAnswer_'s own
void Align::answered(client::Outcome outcome) {
  deadline_->setEnabled(false);
  if (!outcome.ok()) {
    end(requestFailed(outcome, kAligning));
    return;
  }
  Event e;
  e.kind = Event::Kind::Aligned;
  e.ms = settings_.nowMs ? settings_.nowMs() - startMs_ : 0;
  tell(e);
  finish(Alignment{e.ms});
}

void Align::probe() {
  probe_ = client_.readConfiguration();
  probe_->onFinished([this](const client::Result<client::Reading> &r) { probed(r); });
}

// A caught align answer outranks the probe's own result: even after a probe that timed out, the
// run ends as the answer says.
void Align::probed(const client::Result<client::Reading> &r) {
  if (lateAnswer_) {
    answered(*lateAnswer_);
    return;
  }
  switch (const Presence seen = presence(r, &settings_.probes->expected)) {
  case Presence::Silent:
  case Presence::Another: {
    Failure f = refused(
        Outcome::NoAnswer,
        seen == Presence::Silent
            ? QStringLiteral("the encoder stopped answering during its alignment (taken off?)")
            : QStringLiteral("another encoder answered during the alignment (swapped?)"));
    f.gone = true;
    end(std::move(f));
    return;
  }
  case Presence::Aborted:
    return;
  case Presence::LinkLost:
    end(requestFailed(r, kAligning));
    return;
  case Presence::There:
    break;
  }
  // Still there, still aligning.
  pause_->setInterval(std::min(settings_.probes->pollMs, settings_.probes->checkMs));
  // The next probe goes out from this timer's handler, so one probe has ended before another
  // starts.
  pause_->setEnabled(true);
}

void Align::end(Failure failure) {
  deadline_->setEnabled(false);
  pause_->setEnabled(false);
  align_.reset();
  probe_.reset();
  finish(std::move(failure));
}

AlignUnprogrammed::AlignUnprogrammed(client::Client &client, TimerFactory &timers,
                                     AlignSettings settings, int retries)
    : client_(client), timers_(timers), settings_(std::move(settings)), identify_(client, retries) {
}

void AlignUnprogrammed::start() {
  identify_.listen([this](const Event &e) { tell(e); });
  identify_.onFinished([this](const Result<Identity> &r) {
    if (finished()) {
      return; // stopped meanwhile
    }
    if (!r.ok()) {
      finish(r.failure());
      return;
    }
    identified(r.value());
  });
  identify_.start();
}

void AlignUnprogrammed::stop() {
  if (finished()) {
    return;
  }
  // Cancelled but kept: stop() may be called from a listener that align_ itself is telling, and
  // destroying it there would pull it away under its own call.
  if (align_) {
    align_->cancel();
  }
  finish(refused(Outcome::Aborted, QStringLiteral("stopped before the alignment ended")));
}

void AlignUnprogrammed::identified(const Identity &identity) {
  if (!isMultiturn(identity.deviceType) || identity.programmed != 0) {
    // The type counts before the flag: a programmed encoder that is not multiturn is refused for
    // its type.
    Failure f = refused(Outcome::BadInput,
                        identity.programmed != 0 && isMultiturn(identity.deviceType)
                            ? QStringLiteral("the encoder is programmed: nothing to align")
                            : QStringLiteral("the encoder is %1: only a multiturn encoder is "
                                             "aligned")
                                  .arg(deviceTypeText(identity.deviceType)));
    f.deviceType = identity.deviceType;
    finish(std::move(f));
    return;
  }
  // The time limit starts with this Align, so the time spent identifying is not counted.
  align_ = std::make_unique<Align>(client_, timers_, settings_);
  align_->listen([this](const Event &e) { tell(e); });
  align_->onFinished([this](const Result<Alignment> &r) { finish(r); });
  align_->start();
}

} // namespace ssi::procedures

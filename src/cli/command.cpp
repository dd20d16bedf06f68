#include "command.h"

#include "platform/errors.h"
#include "platform/latency_timer.h"

namespace ssi::cli {
namespace {

// How often --wait looks for the port: a plugged cable is found well within a second.
constexpr int kWaitPollMs = 250;

} // namespace

bool Context::failed(const client::Outcome &outcome, const QString &doing) {
  if (outcome.ok()) {
    return false;
  }
  out.message(doing + ": " +
              QString::fromStdString(client::outcomeText(outcome, port.portName().toStdString())));
  finish(outcomeOf(outcome.status));
  return true;
}

Command::~Command() {
  // The command's replies have gone with the derived object; the client goes before its port.
  if (client_) {
    client_.reset();
    port_->close();
  }
}

void Command::run(Session &session) {
  const GlobalOptions &options = session.options;
  Output &out = session.out;
  if (!options.logPath.isEmpty()) {
    if (const auto error = out.openLog(options.logPath)) {
      out.message(*error);
      session.finish(Outcome::BadInput);
      return;
    }
  }
  QString why;
  if (tryOpen(session, why)) {
    opened(session);
    return;
  }
  if (!options.wait) {
    out.message(why);
    session.finish(Outcome::PortProblem);
    return;
  }
  out.message(options.port().isEmpty()
                  ? QStringLiteral("waiting for the programming cable (USB 0403:6001, serial "
                                   "FTBRIONBA) to appear")
                  : QStringLiteral("waiting for %1 to appear").arg(options.port()));
  TimerFactory &timers = session.outside.timers;
  poll_ = timers.createTimer();
  poll_->setInterval(kWaitPollMs);
  poll_->setHandler([this, &session] {
    QString notYet;
    if (tryOpen(session, notYet)) {
      poll_->setEnabled(false);
      if (giveUp_) {
        giveUp_->setEnabled(false);
      }
      opened(session);
    }
  });
  poll_->setEnabled(true);
  if (options.waitSeconds > 0) {
    giveUp_ = timers.createTimer();
    giveUp_->setInterval(options.waitSeconds * 1000);
    giveUp_->setHandler([this, &session] {
      poll_->setEnabled(false);
      giveUp_->setEnabled(false);
      QString last;
      if (tryOpen(session, last)) {
        opened(session);
        return;
      }
      session.out.message(
          QStringLiteral("%1 (waited %2 s)").arg(last).arg(session.options.waitSeconds));
      session.finish(Outcome::PortProblem);
    });
    giveUp_->setEnabled(true);
  }
}

bool Command::tryOpen(Session &session, QString &why) {
  const GlobalOptions &options = session.options;
  QString portName = options.port();
  if (portName.isEmpty()) {
    const CableLookup cable = session.outside.directory.findCable();
    if (cable.code != CableLookup::Found) {
      why = QStringLiteral("no programming cable found (USB 0403:6001, serial FTBRIONBA): "
                           "name the port with --port DEVICE");
      return false;
    }
    portName = cable.portName;
  }
  // One port for every attempt: a wait reopens the same one.
  if (!port_) {
    port_ = session.outside.makePort();
  }
  port_->setPortName(portName);
  port_->setSpeed(options.speed.setting);
  try {
    port_->open();
  } catch (const PortError &e) {
    why = QString::fromStdString(e.what());
    return false;
  }
  return true;
}

void Command::opened(Session &session) {
  const GlobalOptions &options = session.options;
  Output &out = session.out;
  if (const QString slow = latencyWarning(port_->portName()); !slow.isEmpty()) {
    out.message(slow);
  }
  client_.emplace(*port_, session.outside.timers);
  client_->setTimeoutMs(options.timeoutMs);
  client_->onFrame = [&out](client::Direction d, const std::uint8_t *frame, std::size_t size) {
    out.logFrame(d, frame, size);
  };
  client_->onRetry = [&out, timeoutMs = options.timeoutMs](const Frame &, int retry, int retries) {
    out.logNote(QStringLiteral("no answer within %1 ms: asked again (%2 of %3)")
                    .arg(timeoutMs)
                    .arg(retry)
                    .arg(retries));
  };
  context_.emplace(Context{*client_, *port_, session.outside.timers, out, options, session.finish});
  start(*context_);
}

} // namespace ssi::cli

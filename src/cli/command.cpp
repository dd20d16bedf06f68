#include "command.h"

#include "platform/errors.h"

namespace ssi::cli {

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
  QString portName = options.port();
  if (portName.isEmpty()) {
    const CableLookup cable = session.outside.directory.findCable();
    if (cable.code != CableLookup::Found) {
      out.message(QStringLiteral("no programming cable found (USB 0403:6001, serial FTBRIONBA): "
                                 "name the port with --port DEVICE"));
      session.finish(Outcome::PortProblem);
      return;
    }
    portName = cable.portName;
  }
  port_ = session.outside.makePort();
  port_->setPortName(portName);
  port_->setSpeed(options.speed.setting);
  try {
    port_->open();
  } catch (const PortError &e) {
    out.message(QString::fromStdString(e.what()));
    session.finish(Outcome::PortProblem);
    return;
  }
  client_.emplace(*port_, session.outside.timers);
  client_->setTimeoutMs(options.timeoutMs);
  client_->onFrame = [&out](client::Direction d, const std::uint8_t *frame, std::size_t size) {
    out.logFrame(d, frame, size);
  };
  context_.emplace(Context{*client_, *port_, session.outside.timers, out, options, session.finish});
  start(*context_);
}

} // namespace ssi::cli

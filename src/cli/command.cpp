/*
 * Brings a one-port command from its options to a running client, and turns failures into a
 * message plus an outcome. Command::run() tries the port at once through tryOpen(); on success
 * opened() builds the client and the context and calls the derived start(), otherwise the command
 * ends or, with --wait, timers on the event loop try again. run() can therefore return long before
 * start() is called, and the Session, which the timer handlers hold by reference, has to outlive
 * the wait. From start() on, the command works through Context, whose failed() overloads report
 * and finish.
 */
#include "command.h"

#include "platform/errors.h"
#include "platform/latency_timer.h"

#include <utility>

namespace ssi::cli {
namespace {

// How often --wait looks for the port: a plugged cable is found well within a second.
constexpr int kWaitPollMs = 250;

// What to look at when the encoder is silent: nothing on the wire tells these apart.
const QLatin1String kNoAnswerHint(
    " (check that the encoder has power, that its cable is plugged in, and that --baud gives the "
    "speed it talks at)");

} // namespace

// Callers can write "if (failed(...)) return;" after a request: true means that the message is out
// and finish() has been called, so nothing more should be sent.
bool Context::failed(const client::Outcome &outcome, const QString &doing) {
  if (outcome.ok()) {
    return false;
  }
  QString text =
      doing + ": " +
      QString::fromStdString(client::outcomeText(outcome, port.portName().toStdString()));
  if (outcome.status == client::Status::TimeOut) {
    text += kNoAnswerHint;
  }
  out.message(text);
  finish(outcomeOf(outcome.status));
  return true;
}

// A failure that carries a request must carry one that is not ok: the other overload returns
// without a message or finish() for an ok outcome, and its result is dropped here.
void Context::failed(const procedures::Failure &failure) {
  if (failure.request) {
    (void)failed(*failure.request, failure.doing);
    return;
  }
  out.message(failure.detail);
  finish(outcomeOf(failure));
}

Command::~Command() {
  // The command's replies have gone with the derived object; the client goes before its port.
  if (client_) {
    // The client was built on *port_, so it has to go while the port still exists. An empty
    // client_ means that opened() never ran, and then nothing is closed here.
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
  const Opening first = tryOpen(session, why);
  if (first == Opening::Opened) {
    opened(session);
    return;
  }
  if (!options.wait) {
    if (first == Opening::Missing) {
      why += QStringLiteral(" (ssi-cli ports lists the serial ports; --wait waits for the port to "
                            "appear)");
    }
    out.message(why);
    session.finish(Outcome::PortProblem);
    return;
  }
  // A connection still being made is no reason to say that the port is awaited.
  if (first != Opening::Pending) {
    announceWait(session);
  }
  TimerFactory &timers = session.outside.timers;
  poll_ = timers.createTimer();
  poll_->setInterval(kWaitPollMs);
  // The poll is switched off before opened() runs, so that a later tick cannot open the port again
  // and build a second client. giveUp_ is null when the wait has no limit.
  poll_->setHandler([this, &session] {
    QString notYet;
    if (tryOpen(session, notYet) == Opening::Opened) {
      poll_->setEnabled(false);
      if (giveUp_) {
        giveUp_->setEnabled(false);
      }
      opened(session);
    } else {
      announceWait(session);
    }
  });
  poll_->setEnabled(true);
  // Zero seconds means waiting without end: no second timer is made. Otherwise --wait=5 gives an
  // interval of 5 * 1000 = 5000 ms, time for about 20 polls.
  if (options.waitSeconds > 0) {
    giveUp_ = timers.createTimer();
    giveUp_->setInterval(options.waitSeconds * 1000);
    giveUp_->setHandler([this, &session] {
      poll_->setEnabled(false);
      giveUp_->setEnabled(false);
      QString last;
      // One last attempt catches a port that appeared since the last poll, and otherwise supplies
      // the current reason for the message.
      if (tryOpen(session, last) == Opening::Opened) {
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

void Command::announceWait(Session &session) {
  if (std::exchange(announced_, true)) {
    return;
  }
  const GlobalOptions &options = session.options;
  session.out.note(options.port().isEmpty()
                       ? QStringLiteral("waiting for the programming cable (USB 0403:6001, "
                                        "serial FTBRIONBA) to appear")
                       : QStringLiteral("waiting for %1 to appear").arg(options.port()));
}

Command::Opening Command::tryOpen(Session &session, QString &why) {
  const GlobalOptions &options = session.options;
  QString portName = options.port();
  if (portName.isEmpty()) {
    // Without --port the cable is looked up anew at each attempt, so one that appears during the
    // wait, under whatever device name, is found; the name is then set on the same port object.
    const CableLookup cable = session.outside.directory.findCable();
    if (cable.code != CableLookup::Found) {
      why = QStringLiteral("no programming cable found (USB 0403:6001, serial FTBRIONBA): "
                           "name the port with --port DEVICE");
      return Opening::Missing;
    }
    portName = cable.portName;
    session.out.trace(
        QStringLiteral("the programming cable is %1 (found by its USB identity)").arg(portName));
  }
  // One port for every attempt: a wait reopens the same one.
  if (!port_) {
    port_ = session.outside.makePort();
    // While waiting, no attempt may hold up the loop (a network server that accepts and never
    // answers would), so that the wait ends when it said.
    port_->setOpenWithoutWaiting(options.wait);
  }
  port_->setPortName(portName);
  port_->setSpeed(options.speed.setting);
  try {
    port_->open();
  } catch (const PortPending &e) {
    why = QString::fromStdString(e.what());
    return Opening::Pending;
  } catch (const PortMissing &e) {
    why = QString::fromStdString(e.what());
    return Opening::Missing;
  } catch (const PortError &e) {
    why = QString::fromStdString(e.what());
    session.out.trace(QStringLiteral("%1 not opened: %2").arg(portName, why));
    return Opening::Failed;
  }
  session.out.trace(QStringLiteral("%1 opened at %2 bit/s, time-out %3 ms")
                        .arg(portName, QLatin1String(options.speed.text))
                        .arg(options.timeoutMs));
  return Opening::Opened;
}

void Command::opened(Session &session) {
  const GlobalOptions &options = session.options;
  Output &out = session.out;
  if (const QString slow = latencyWarning(port_->portName()); !slow.isEmpty()) {
    out.message(slow);
  }
  // The order matters: the callbacks are set before start() can send the first request, so its
  // frames and retries reach the log.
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
  // The context refers to *client_ and *port_, so it is made last. It is a member, not a local,
  // because start() may return while requests are still under way and their completions use it.
  context_.emplace(Context{*client_, *port_, session.outside.timers, out, options, session.finish});
  start(*context_);
}

} // namespace ssi::cli

// serve: a long-lived process that owns its cables as named slots and runs the procedures on them
// for clients of a Unix socket (JSON-RPC 2.0), until SIGTERM or Ctrl+C.
#include "backups.h"
#include "command.h"
#include "stop_signals.h"

#include "server/access.h"
#include "server/http_service.h"
#include "server/server.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcessEnvironment>

#include <QWebSocket>

#include <memory>

namespace ssi::cli {
namespace {

// An unset and an empty XDG_RUNTIME_DIR are treated alike and fall back to the temporary folder.
// With /run/user/1000 the socket is /run/user/1000/ssi-programmer/serve.sock.
QString defaultSocket() {
  const QString runtime =
      QProcessEnvironment::systemEnvironment().value(QStringLiteral("XDG_RUNTIME_DIR"));
  const QString base = runtime.isEmpty() ? QDir::tempPath() : runtime;
  return base + QStringLiteral("/ssi-programmer/serve.sock");
}

// Turns the command line into server settings and keeps the server alive until a stop signal.
// parse() checks slots, token and address without opening a port or a socket. run() then starts
// the parts in order: log, Unix socket, the optional WebSocket service, and the signal handler
// that ends the session. A part that fails to start finishes the session, and the later ones are
// not begun.
class ServeCommand final : public CommandBase {
public:
  std::optional<QString> parse(const Arguments &args) override {
    for (const QString &given : args.values("--slot")) {
      // Splits at the first "=", so a port may hold one itself: "A=x=y" is slot A on port "x=y".
      // Without any "=" eq is -1, and with an empty name it is 0; both are refused below.
      const qsizetype eq = given.indexOf('=');
      const QString name = given.left(eq);
      const QString port = eq < 0 ? QString() : given.mid(eq + 1);
      if (eq <= 0 || port.isEmpty()) {
        return QStringLiteral("--slot %1: give NAME=PORT, as A=/dev/ttyUSB0").arg(given);
      }
      // The prefix alone passes the test for an empty port but names no cable, so it gets a
      // message of its own.
      if (port.startsWith(server::kUsbSerialPrefix) &&
          port.size() == server::kUsbSerialPrefix.size()) {
        return QStringLiteral("--slot %1: give the cable's serial number, as "
                              "A=usb-serial:FT1ABC23 (ssi-cli ports lists them)")
            .arg(given);
      }
      for (const server::SlotDefinition &s : slots_) {
        if (s.name == name) {
          return QStringLiteral("--slot %1: the slot %2 is given twice").arg(given, name);
        }
      }
      slots_.push_back({name, port});
    }
    socket_ = args.value("--socket").value_or(defaultSocket());
    QString error;
    // Loaded before --listen is looked at, because listenProblem() judges the address by whether
    // there is a token.
    if (const auto path = args.value("--token-file")) {
      token_ = server::TokenFile::load(*path, error);
      if (!token_) {
        return error;
      }
    }
    if (const auto text = args.value("--listen")) {
      listen_ = server::parseListenAddress(*text, error);
      if (!listen_) {
        return error;
      }
      if (const QString problem = server::listenProblem(listen_->host, token_.has_value());
          !problem.isEmpty()) {
        return problem;
      }
    } else if (token_) {
      // Only the WebSocket service uses the token, so without --listen the file would have no
      // effect; this says so instead of ignoring it.
      return QStringLiteral("--token-file goes with --listen");
    }
    return std::nullopt;
  }

  void run(Session &session) override {
    server::ServerSettings s;
    s.socketPath = socket_;
    s.slotDefinitions = slots_;
    s.directory = &session.outside.directory;
    // Without named slots, as program without named ports: the cables plugged in.
    s.cableSlots = slots_.empty();
    s.speedSetting = session.options.speed.setting;
    s.bps = session.options.speed.bps;
    s.timeoutMs = session.options.timeoutMs;
    s.retries = session.options.retries;
    s.makePort = session.outside.makePort;
    // The server gets its backups through these functions, which translate the command line's
    // Backup into the procedures' own type. Writes and restores are kept as different kinds, and
    // newestBackup below looks only among those made for writes.
    s.keepBackup = [](const client::Reading &reading) {
      const Backup b = keepBackup(reading, BackupKind::Write);
      return procedures::Backup{b.path, b.error};
    };
    s.keepRestoreBackup = [](const client::Reading &reading) {
      const Backup b = keepBackup(reading, BackupKind::Restore);
      return procedures::Backup{b.path, b.error};
    };
    s.newestBackup = [] { return newestWriteBackup(); };
    s.backupFolder = backupFolder();
    s.exitCode = [](const procedures::Failure &f) { return exitCode(outcomeOf(f)); };
    // Anything short of AllVerified counts as NotAllProgrammed, so a new RunResult falls on the
    // failing side by default.
    s.runExitCode = [](production::RunResult r) {
      return exitCode(r == production::RunResult::AllVerified ? Outcome::Done
                                                              : Outcome::NotAllProgrammed);
    };
    s.openRecords = session.outside.openRecords;
    s.version = QCoreApplication::applicationVersion();
    Output &out = session.out;
    // Opened before the server exists, so that the settings it is built from already hold onFrame.
    // Without a log path onFrame stays unset.
    if (!session.options.logPath.isEmpty()) {
      if (const auto error = out.openLog(session.options.logPath)) {
        out.message(*error);
        session.finish(Outcome::BadInput);
        return;
      }
      // Holds out by reference. The caller in runner.cpp owns it and resets the command before it
      // goes, so it outlives the server.
      s.onFrame = [&out](client::Direction d, const std::uint8_t *frame, std::size_t size) {
        out.logFrame(d, frame, size);
      };
    }
    s.say = [&out](const QString &text) { out.message(text); };
    // The settings are moved away here, so every field must be filled in above this line.
    server_ = std::make_unique<server::Server>(std::move(s), session.outside.timers);
    if (auto why = server_->listen()) {
      out.message(*why);
      session.finish(Outcome::PortProblem);
      return;
    }
    if (slots_.empty()) {
      out.note(QStringLiteral("serving each programming cable plugged in (USB 0403:6001, "
                              "serial FTBRIONBA) as a slot named by its place, on %1")
                   .arg(socket_));
    } else {
      out.note(QStringLiteral("serving %1 slot(s) on %2").arg(slots_.size()).arg(socket_));
    }
    if (listen_) {
      // Moves the token into the service; token_ must not be relied on after this.
      http_ = std::make_unique<server::HttpService>(server::Access(std::move(token_)));
      // WebSocket clients are handed to the same server as those of the Unix socket, so both work
      // on the same slots.
      http_->onWebSocket(QStringLiteral("/rpc"), [this](std::unique_ptr<QWebSocket> ws) {
        server_->adopt(std::move(ws));
      });
      QString error;
      if (!http_->start(*listen_, error)) {
        out.message(error);
        session.finish(Outcome::PortProblem);
        return;
      }
      const QString host = listen_->host.protocol() == QAbstractSocket::IPv6Protocol
                               ? QLatin1Char('[') + listen_->host.toString() + QLatin1Char(']')
                               : listen_->host.toString();
      // A result line, so that a script that gave port 0 can read the port it got.
      out.result(QStringLiteral("ws://%1:%2/rpc").arg(host).arg(http_->port()));
    }
    // Copied into the handlers, which run long after this method has returned.
    auto finish = session.finish;
    // The first signal lets writes under way finish; a second stops them at once.
    stopSignals_ = std::make_unique<StopSignals>([this, finish, &out] {
      // std::exchange() returns the old value: false on the first signal, which gives the note,
      // and true on later ones, which mark the run as interrupted.
      if (std::exchange(stopping_, true)) {
        interrupted_ = true;
      } else {
        out.note(QStringLiteral("stopping: writes under way finish first"));
      }
      // Reads interrupted_ when the stop completes, not when it was asked for, so a second signal
      // also changes the outcome of a stop already under way. Should both callbacks come, the
      // session keeps the first outcome.
      server_->stop([this, finish] {
        finish(interrupted_ ? Outcome::Interrupted : Outcome::Done);
      });
    });
  }

private:
  std::vector<server::SlotDefinition> slots_;
  QString socket_;
  std::optional<server::TokenFile> token_;
  std::optional<server::ListenAddress> listen_;
  // Members are destroyed in reverse order: first the signal handler, then the WebSocket service,
  // then the server. The first two call into server_, so it must stay declared before them.
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<server::HttpService> http_;
  std::unique_ptr<StopSignals> stopSignals_;
  bool stopping_ = false;
  bool interrupted_ = false;
};

} // namespace

std::unique_ptr<CommandBase> makeServeCommand() { return std::make_unique<ServeCommand>(); }

} // namespace ssi::cli

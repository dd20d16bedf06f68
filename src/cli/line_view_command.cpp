// ssi-cli line-view: serves the line's records as a live web page until Ctrl+C. It only reads
// the records.
#include "cli/command.h"
#include "cli/stop_signals.h"
#include "server/access.h"
#include "server/http_service.h"
#include "server/line_view.h"

namespace ssi::cli {

namespace {

// run returns with the server up and the command unfinished; the stop signal is what finishes it.
// The server, the view and the signal handler are therefore members, not locals of run.
class LineViewCommand final : public CommandBase {
public:
  std::optional<QString> parse(const Arguments &args) override {
    record_ = args.value("--record").value_or(QString::fromLatin1(production::kDefaultRecordPath));
    QString error;
    const auto listen = server::parseListenAddress(
        args.value("--listen").value_or(QStringLiteral("127.0.0.1:8080")), error);
    if (!listen) {
      return error;
    }
    listen_ = *listen;
    if (const auto path = args.value("--token-file")) {
      token_ = server::TokenFile::load(*path, error);
      if (!token_) {
        return error;
      }
    }
    // Whether an address may be listened on depends on the token too, so this check comes after
    // both options are read.
    if (const QString problem = server::listenProblem(listen_.host, token_.has_value());
        !problem.isEmpty()) {
      return problem;
    }
    if (const auto quiet = args.value("--quiet-minutes")) {
      bool ok = false;
      settings_.quietMinutes = quiet->toInt(&ok);
      // Text that is no number leaves ok false. Both ends of the range are allowed, 1440 minutes
      // being a day. Without the option, the default of settings_ stands.
      if (!ok || settings_.quietMinutes < 1 || settings_.quietMinutes > 1440) {
        return QStringLiteral("--quiet-minutes takes a number of minutes from 1 to 1440");
      }
    }
    return std::nullopt;
  }

  void run(Session &s) override {
    const auto target = recordTargetOf(s, record_);
    if (!target) {
      return;
    }
    QString error;
    // The records are opened before the server starts, so a database that cannot be opened never
    // leaves a port listening.
    auto records = server::LineDatabase::open(*target, error);
    if (!records) {
      s.out.message(error);
      s.finish(Outcome::PortProblem);
      return;
    }
    // The token is moved out of token_ here, so its contents must not be used after this line.
    http_ = std::make_unique<server::HttpService>(server::Access(std::move(token_)));
    if (!http_->start(listen_, error)) {
      s.out.message(error);
      s.finish(Outcome::PortProblem);
      return;
    }
    view_ = std::make_unique<server::LineView>(std::move(records), *http_, settings_);
    const QString host = listen_.host.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + listen_.host.toString() + QLatin1Char(']')
                             : listen_.host.toString();
    s.out.result(QStringLiteral("the line's records of %1 at http://%2:%3/ (Ctrl+C stops)")
                     .arg(target->describe(), host, QString::number(http_->port())));
    stop_ = std::make_unique<StopSignals>([&s] { s.finish(Outcome::Done); });
  }

private:
  QString record_;
  server::ListenAddress listen_;
  std::optional<server::TokenFile> token_;
  server::LineViewSettings settings_;
  // view_ is given a reference to *http_. Members are destroyed in reverse order, so http_ must
  // stay declared before view_ to outlive it.
  std::unique_ptr<server::HttpService> http_;
  std::unique_ptr<server::LineView> view_;
  std::unique_ptr<StopSignals> stop_;
};

} // namespace

std::unique_ptr<CommandBase> makeLineViewCommand() { return std::make_unique<LineViewCommand>(); }

} // namespace ssi::cli

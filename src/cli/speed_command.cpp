// speed: a new link speed, negotiated with the encoder.
#include "command.h"

#include <QJsonObject>

namespace ssi::cli {
namespace {

class SpeedCommand final : public Command {
public:
  std::optional<QString> parse(const Arguments &args) override {
    const QString &bps = args.operands.value(0);
    QString error;
    entry_ = parseSpeed(QStringLiteral("speed %1").arg(bps), bps, error);
    if (!entry_) {
      return error;
    }
    return std::nullopt;
  }

  void start(Context &ctx) override {
    if (!ctx.port.canSetSpeed()) {
      // The encoder would switch and the line would not: refuse before the request goes out.
      ctx.out.message(QStringLiteral("%1 cannot be told a line speed, so the encoder's speed "
                                     "is left as it is (rfc2217://HOST:PORT can change it)")
                          .arg(ctx.port.portName()));
      ctx.finish(Outcome::BadInput);
      return;
    }
    reply_ = ctx.client.changeSpeed(*entry_);
    reply_->onFinished([this, &ctx](const client::Result<client::Ack> &r) {
      if (r.status == client::Status::TimeOut || r.status == client::Status::LinkLost) {
        // The request may have arrived and only its answer was lost, or the line could not
        // follow: the encoder may have switched, and the next command at the old speed would
        // find it silent.
        ctx.out.message(QStringLiteral("warning: the encoder may already talk at %1 bit/s; "
                                       "check with: ssi-cli --port %2 --baud %1 identify")
                            .arg(entry_->bps)
                            .arg(ctx.port.portName()));
      }
      if (ctx.failed(r, QStringLiteral("changing the speed"))) {
        return;
      }
      ctx.out.result(QString::number(entry_->bps));
      ctx.out.jsonResult(QJsonObject{{QStringLiteral("speed"), entry_->bps}});
      ctx.out.message(
          QStringLiteral("the encoder now talks at %1 bit/s: give --baud %1 from now on")
              .arg(entry_->bps));
      ctx.finish(Outcome::Done);
    });
  }

private:
  std::optional<SpeedEntry> entry_;
  client::ReplyPtr<client::Ack> reply_;
};

} // namespace

std::unique_ptr<CommandBase> makeSpeedCommand() { return std::make_unique<SpeedCommand>(); }

} // namespace ssi::cli

// speed: a new link speed, negotiated with the encoder.
#include "command.h"

#include "procedures/speed.h"

#include <QJsonObject>

namespace ssi::cli {
namespace {

// Turns the operand into a speed entry while parsing, then runs one ChangeSpeed procedure on the
// context's client and port. The procedure's callback reports either the failure or the new speed.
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
    change_ = std::make_unique<procedures::ChangeSpeed>(ctx.client, ctx.port, *entry_);
    change_->onFinished([this, &ctx](const procedures::Result<procedures::SpeedChanged> &r) {
      if (!r.ok()) {
        const procedures::Failure &f = r.failure();
        // The suggested identify uses the wanted speed, not the old one, so it tests whether the
        // encoder already answers there. Printed before ctx.failed(), which reports the failure
        // itself.
        if (f.request && !f.detail.isEmpty()) {
          ctx.out.message(QStringLiteral("warning: %1; check with: ssi-cli --port %2 --baud %3 "
                                         "identify")
                              .arg(f.detail, ctx.port.portName())
                              .arg(entry_->bps));
        }
        ctx.failed(f);
        return;
      }
      ctx.out.result(QString::number(r.value().bps));
      ctx.out.jsonResult(QJsonObject{{QStringLiteral("speed"), r.value().bps}});
      ctx.out.message(
          QStringLiteral("the encoder now talks at %1 bit/s: give --baud %1 from now on")
              .arg(r.value().bps));
      ctx.finish(Outcome::Done);
    });
    change_->start();
  }

private:
  std::optional<SpeedEntry> entry_;
  // A member, since a local would be destroyed when start() returns, while the callback still
  // needs the procedure, this and entry_.
  std::unique_ptr<procedures::ChangeSpeed> change_;
};

} // namespace

std::unique_ptr<CommandBase> makeSpeedCommand() { return std::make_unique<SpeedCommand>(); }

} // namespace ssi::cli

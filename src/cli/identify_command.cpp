// identify: the device type and the programmed flag.
#include "command.h"
#include "encoder_facts.h"

#include "config/parameter_file.h"
#include "procedures/identify.h"

#include <QJsonValue>

namespace ssi::cli {
namespace {

class IdentifyCommand final : public Command {
public:
  std::optional<QString> parse(const Arguments & /*args*/) override { return std::nullopt; }

  void start(Context &ctx) override {
    identify_ = std::make_unique<procedures::Identify>(ctx.client, ctx.options.retries);
    identify_->onFinished([this, &ctx](const procedures::Result<procedures::Identity> &r) {
      if (!r.ok()) {
        ctx.failed(r.failure());
        return;
      }
      const auto [type, programmed] = r.value();
      ctx.out.result(QStringLiteral("device: %1").arg(deviceTypeText(type)));
      ctx.out.result(QStringLiteral("programmed: %1").arg(programmedText(programmed)));
      QJsonObject o;
      const QString key = deviceTypeKey(type);
      // Each key keeps one type: the name (null for a type that has none) beside the number,
      // the flag as a truth beside the number as sent.
      o.insert(QStringLiteral("device"), key.isEmpty() ? QJsonValue() : QJsonValue(key));
      o.insert(QStringLiteral("device_type"), type);
      o.insert(QStringLiteral("programmed"), programmed == 1);
      o.insert(QStringLiteral("programmed_flag"), programmed);
      ctx.out.jsonResult(o);
      checkRules(ctx);
    });
    identify_->start();
  }

private:
  // The rest of the configuration, read only to say whether it breaks a rule: identify has what
  // it was asked for, so a failed read is said, and the exit stays 0.
  void checkRules(Context &ctx) {
    read_ = std::make_unique<procedures::Read>(ctx.client, ctx.options.retries);
    read_->onFinished([&ctx](const procedures::Result<client::Reading> &r) {
      if (!r.ok()) {
        ctx.out.message(QStringLiteral("could not check the configuration against its rules: %1")
                            .arg(QString::fromStdString(client::outcomeText(
                                *r.failure().request, ctx.port.portName().toStdString()))));
      } else if (!whyNoFile(r.value())) {
        warnIfRulesBroken(ctx.out, r.value().configuration);
      }
      ctx.finish(Outcome::Done);
    });
    read_->start();
  }

  std::unique_ptr<procedures::Identify> identify_;
  std::unique_ptr<procedures::Read> read_;
};

} // namespace

std::unique_ptr<CommandBase> makeIdentifyCommand() { return std::make_unique<IdentifyCommand>(); }

} // namespace ssi::cli

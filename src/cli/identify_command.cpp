// identify: the device type and the programmed flag.
#include "command.h"
#include "encoder_facts.h"
#include "exit_codes.h"

#include "config/parameter_file.h"

#include <QJsonValue>

namespace ssi::cli {
namespace {

class IdentifyCommand final : public Command {
public:
  std::optional<QString> parse(const QStringList &args) override {
    if (!args.isEmpty()) {
      return QStringLiteral("identify takes no arguments");
    }
    return std::nullopt;
  }

  void start(Context &ctx) override {
    // Both go out one after the other; the client keeps them in order.
    type_ = ctx.client.deviceType();
    flag_ = ctx.client.programmed();
    type_->onFinished([&ctx](const client::Result<std::int32_t> &r) {
      (void)ctx.failed(r, QStringLiteral("reading the device type"));
    });
    flag_->onFinished([this, &ctx](const client::Result<std::int32_t> &r) {
      if (!type_->result().ok() || ctx.failed(r, QStringLiteral("reading the programmed flag"))) {
        return;
      }
      const std::int32_t type = type_->result().value;
      ctx.out.result(QStringLiteral("device: %1").arg(deviceText(type)));
      ctx.out.result(QStringLiteral("programmed: %1").arg(programmedText(r.value)));
      QJsonObject o;
      const QString key = deviceTypeKey(type);
      o.insert(QStringLiteral("device"), key.isEmpty() ? QJsonValue(type) : QJsonValue(key));
      o.insert(QStringLiteral("programmed"),
               r.value == 0 || r.value == 1 ? QJsonValue(r.value == 1) : QJsonValue(r.value));
      ctx.out.jsonResult(o);
      ctx.finish(kDone);
    });
  }

private:
  client::ReplyPtr<std::int32_t> type_;
  client::ReplyPtr<std::int32_t> flag_;
};

} // namespace

std::unique_ptr<Command> makeIdentifyCommand() { return std::make_unique<IdentifyCommand>(); }

} // namespace ssi::cli

// align: an unprogrammed multiturn encoder, waiting for its answer.
#include "align_step.h"
#include "command.h"
#include "encoder_facts.h"
#include "exit_codes.h"

#include <QJsonObject>

namespace ssi::cli {
namespace {

class AlignCommand final : public Command {
public:
  std::optional<QString> parse(const QStringList &args) override {
    if (args.isEmpty()) {
      return std::nullopt;
    }
    if (args.size() == 2 && args[0] == QLatin1String("--wait")) {
      if (const auto s = parseNumber(args[1], 1, 3600)) {
        waitSeconds_ = static_cast<int>(*s);
        return std::nullopt;
      }
      return QStringLiteral("--wait %1: give seconds from 1 to 3600").arg(args[1]);
    }
    return QStringLiteral("align takes only --wait S");
  }

  void start(Context &ctx) override {
    ctx_ = &ctx;
    type_ = ctx.client.deviceType();
    flag_ = ctx.client.programmed();
    type_->onFinished([this](const client::Result<std::int32_t> &r) {
      (void)ctx_->failed(r, QStringLiteral("reading the device type"));
    });
    flag_->onFinished([this](const client::Result<std::int32_t> &r) {
      if (!type_->result().ok() || ctx_->failed(r, QStringLiteral("reading the programmed flag"))) {
        return;
      }
      if (!isMultiturn(type_->result().value)) {
        ctx_->out.message(QStringLiteral("the encoder is %1: only a multiturn encoder is aligned")
                              .arg(deviceText(type_->result().value)));
        ctx_->finish(kBadInput);
        return;
      }
      if (r.value != 0) {
        ctx_->out.message(QStringLiteral("the encoder is programmed: nothing to align"));
        ctx_->finish(kBadInput);
        return;
      }
      step_ = std::make_unique<AlignStep>(
          *ctx_, waitSeconds_, [this](const client::Result<client::Ack> &a) {
            if (ctx_->failed(a, QStringLiteral("aligning"))) {
              return;
            }
            ctx_->out.result(QStringLiteral("aligned"));
            ctx_->out.jsonResult(QJsonObject{{QStringLiteral("aligned"), true}});
            ctx_->finish(kDone);
          });
    });
  }

private:
  int waitSeconds_ = 60;
  Context *ctx_ = nullptr;
  client::ReplyPtr<std::int32_t> type_;
  client::ReplyPtr<std::int32_t> flag_;
  std::unique_ptr<AlignStep> step_;
};

} // namespace

std::unique_ptr<Command> makeAlignCommand() { return std::make_unique<AlignCommand>(); }

} // namespace ssi::cli

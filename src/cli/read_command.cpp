// read and save: the whole configuration in the read chain's order.
#include "command.h"
#include "encoder_facts.h"

#include "config/parameter_file.h"

namespace ssi::cli {
namespace {

class ReadCommand final : public Command {
public:
  explicit ReadCommand(bool save) : save_(save) {}

  std::optional<QString> parse(const Arguments &args) override {
    if (save_) {
      path_ = args.operands.value(0);
    }
    return std::nullopt;
  }

  void start(Context &ctx) override {
    read_ = ctx.client.readConfiguration(ctx.options.retries);
    read_->onFinished([this, &ctx](const client::Result<client::Reading> &r) {
      if (ctx.failed(r, QStringLiteral("reading the configuration"))) {
        return;
      }
      if (const auto why = whyNoFile(r.value)) {
        ctx.out.message(*why);
        ctx.finish(Outcome::Refused);
        return;
      }
      const bool broken = warnIfRulesBroken(ctx.out, r.value.configuration);
      if (save_) {
        const Configuration &c = r.value.configuration;
        const QByteArray json = toParameterJson(c, r.value.programmed == 1, c.countsPerTurn());
        if (const auto error = writeParameterFile(path_, json)) {
          ctx.out.message(*error);
          ctx.finish(Outcome::BadInput);
          return;
        }
        if (broken) {
          ctx.out.message(QStringLiteral("%1 is saved as read; write will refuse it").arg(path_));
        }
        ctx.out.result(QStringLiteral("saved %1").arg(path_));
        ctx.out.jsonResult(readingJson(r.value));
      } else {
        for (const QString &line : readingLines(r.value)) {
          ctx.out.result(line);
        }
        ctx.out.jsonResult(readingJson(r.value));
      }
      ctx.finish(Outcome::Done);
    });
  }

private:
  bool save_;
  QString path_;
  client::ReplyPtr<client::Reading> read_;
};

} // namespace

std::unique_ptr<CommandBase> makeReadCommand() { return std::make_unique<ReadCommand>(false); }
std::unique_ptr<CommandBase> makeSaveCommand() { return std::make_unique<ReadCommand>(true); }

} // namespace ssi::cli

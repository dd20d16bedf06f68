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
    read_ = ctx.client.readConfiguration();
    read_->onFinished([this, &ctx](const client::Result<client::Configuration> &r) {
      if (ctx.failed(r, QStringLiteral("reading the configuration"))) {
        return;
      }
      QString why;
      const auto configuration = asConfiguration(r.value, why);
      if (!configuration) {
        ctx.out.message(why);
        ctx.finish(Outcome::Refused);
        return;
      }
      if (save_) {
        const QByteArray json =
            toParameterJson(*configuration, r.value.programmed == 1, r.value.countsPerTurn);
        if (const auto error = writeParameterFile(path_, json)) {
          ctx.out.message(*error);
          ctx.finish(Outcome::BadInput);
          return;
        }
        ctx.out.result(QStringLiteral("saved %1").arg(path_));
        ctx.out.jsonResult(readingJson(*configuration, r.value));
      } else {
        for (const QString &line : readingLines(*configuration, r.value)) {
          ctx.out.result(line);
        }
        ctx.out.jsonResult(readingJson(*configuration, r.value));
      }
      ctx.finish(Outcome::Done);
    });
  }

private:
  bool save_;
  QString path_;
  client::ReplyPtr<client::Configuration> read_;
};

} // namespace

std::unique_ptr<CommandBase> makeReadCommand() { return std::make_unique<ReadCommand>(false); }
std::unique_ptr<CommandBase> makeSaveCommand() { return std::make_unique<ReadCommand>(true); }

} // namespace ssi::cli

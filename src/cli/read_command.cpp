// read and save: the whole configuration in the read chain's order.
#include "command.h"
#include "encoder_facts.h"

#include "config/parameter_file.h"
#include "procedures/identify.h"

namespace ssi::cli {
namespace {

// Serves both commands, with save_ choosing between printing the reading and writing it to path_.
// start() only sets the read going; the rest happens in the finished handler, where each path ends
// in ctx.failed() or ctx.finish().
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
    read_ = std::make_unique<procedures::Read>(ctx.client, ctx.options.retries);
    // Set before read_->start(), so that no result can come before there is a handler. It holds
    // ctx by reference, so ctx must outlive the read.
    read_->onFinished([this, &ctx](const procedures::Result<client::Reading> &result) {
      if (!result.ok()) {
        ctx.failed(result.failure());
        return;
      }
      const client::Reading &reading = result.value();
      // Checked ahead of both forms, so a refused reading is neither printed nor written.
      if (const auto why = whyNoFile(reading)) {
        ctx.out.message(*why);
        ctx.finish(Outcome::Refused);
        return;
      }
      // Broken rules only warn: the configuration is still shown or saved, and the flag is kept
      // for the message after a successful write.
      const bool broken = warnIfRulesBroken(ctx.out, reading.configuration);
      if (save_) {
        const Configuration &c = reading.configuration;
        const QByteArray json = toParameterJson(c, reading.programmed == 1, c.countsPerTurn());
        if (const auto error = writeParameterFile(path_, json)) {
          ctx.out.message(*error);
          ctx.finish(Outcome::BadInput);
          return;
        }
        if (broken) {
          ctx.out.message(QStringLiteral("%1 is saved as read; write will refuse it").arg(path_));
        }
        ctx.out.result(QStringLiteral("saved %1").arg(path_));
        ctx.out.jsonResult(readingJson(reading));
      } else {
        for (const QString &line : readingLines(reading)) {
          ctx.out.result(line);
        }
        ctx.out.jsonResult(readingJson(reading));
      }
      ctx.finish(Outcome::Done);
    });
    read_->start();
  }

private:
  bool save_;
  QString path_;
  // A member because the read goes on after start() has returned.
  std::unique_ptr<procedures::Read> read_;
};

} // namespace

std::unique_ptr<CommandBase> makeReadCommand() { return std::make_unique<ReadCommand>(false); }
std::unique_ptr<CommandBase> makeSaveCommand() { return std::make_unique<ReadCommand>(true); }

} // namespace ssi::cli

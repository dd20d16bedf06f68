// diff: what a write of a parameter file would change, without changing anything.
#include "command.h"
#include "config_diff.h"
#include "encoder_facts.h"

#include "config/parameter_file.h"

namespace ssi::cli {
namespace {

class DiffCommand final : public Command {
public:
  std::optional<QString> parse(const Arguments &args) override {
    path_ = args.operands.value(0);
    return loadParameterFile(path_, file_);
  }

  void start(Context &ctx) override {
    read_ = ctx.client.readConfiguration(ctx.options.retries);
    read_->onFinished([this, &ctx](const client::Result<client::Reading> &r) {
      if (ctx.failed(r, QStringLiteral("reading the configuration"))) {
        return;
      }
      warnIfRulesBroken(ctx.out, r.value.configuration);
      ctx.finish(reportDiff(ctx.out, path_, client::compare(file_, r.value)));
    });
  }

private:
  QString path_;
  Configuration file_;
  client::ReplyPtr<client::Reading> read_;
};

} // namespace

std::unique_ptr<CommandBase> makeDiffCommand() { return std::make_unique<DiffCommand>(); }

} // namespace ssi::cli

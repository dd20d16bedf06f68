// diff: what a write of a parameter file would change, without changing anything.
#include "command.h"
#include "config_diff.h"
#include "encoder_facts.h"

#include "config/parameter_file.h"
#include "procedures/identify.h"

namespace ssi::cli {
namespace {

class DiffCommand final : public Command {
public:
  // Returns the text that refuses the file, or nullopt once file_ is filled; start relies on path_
  // and file_ being set here.
  std::optional<QString> parse(const Arguments &args) override {
    path_ = args.operands.value(0);
    return loadParameterFile(path_, file_);
  }

  void start(Context &ctx) override {
    diff_ = std::make_unique<procedures::Diff>(ctx.client, file_, ctx.options.retries);
    // The callback is set before start(), so that no result can arrive unheard. It holds ctx by
    // reference, so ctx must outlive diff_. A failure ends in ctx.failed, a comparison in
    // ctx.finish, never both.
    diff_->onFinished([this, &ctx](const procedures::Result<procedures::Comparison> &r) {
      if (!r.ok()) {
        ctx.failed(r.failure());
        return;
      }
      warnIfRulesBroken(ctx.out, r.value().reading.configuration);
      ctx.finish(reportDiff(ctx.out, path_, r.value().differences));
    });
    diff_->start();
  }

private:
  QString path_;
  Configuration file_;
  std::unique_ptr<procedures::Diff> diff_;
};

} // namespace

std::unique_ptr<CommandBase> makeDiffCommand() { return std::make_unique<DiffCommand>(); }

} // namespace ssi::cli

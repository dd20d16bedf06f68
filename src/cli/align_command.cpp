// align: an unprogrammed multiturn encoder, waiting for its answer.
#include "align_progress.h"
#include "command.h"

#include "procedures/align.h"

#include <QJsonObject>

namespace ssi::cli {
namespace {

class AlignCommand final : public Command {
public:
  // Returns the reason for a refusal; nullopt accepts the arguments. Without --wait the default of
  // 60 seconds stands.
  std::optional<QString> parse(const Arguments &args) override {
    const auto wait = args.value("--wait");
    if (!wait) {
      return std::nullopt;
    }
    const auto s = parseNumber(*wait, 1, 3600);
    if (!s) {
      return QStringLiteral("--wait %1: give seconds from 1 to 3600").arg(*wait);
    }
    // The range check keeps both this cast and the later conversion to milliseconds within an int:
    // at most 3600 * 1000 = 3600000.
    waitSeconds_ = static_cast<int>(*s);
    return std::nullopt;
  }

  void start(Context &ctx) override {
    procedures::AlignSettings settings;
    settings.timeoutMs = waitSeconds_ * 1000;
    settings.nowMs = [&ctx] { return ctx.out.elapsedMs(); };
    progress_ = std::make_unique<AlignProgress>(ctx.out, ctx.timers);
    align_ = std::make_unique<procedures::AlignUnprogrammed>(ctx.client, ctx.timers, settings,
                                                             ctx.options.retries);
    // Both handlers are in place before start(), so no event is missed. They use progress_, which
    // like align_ is a member because the alignment outlives this call.
    align_->listen([this](const procedures::Event &e) { progress_->show(e); });
    align_->onFinished([this, &ctx](const procedures::Result<procedures::Alignment> &a) {
      // Needed for failures, since show() stops the ticker only on an Aligned event.
      progress_->end();
      if (!a.ok()) {
        ctx.failed(a.failure());
        return;
      }
      ctx.out.result(QStringLiteral("aligned"));
      ctx.out.jsonResult(QJsonObject{{QStringLiteral("aligned"), true}});
      ctx.finish(Outcome::Done);
    });
    align_->start();
  }

private:
  int waitSeconds_ = 60;
  std::unique_ptr<AlignProgress> progress_;
  std::unique_ptr<procedures::AlignUnprogrammed> align_;
};

} // namespace

std::unique_ptr<CommandBase> makeAlignCommand() { return std::make_unique<AlignCommand>(); }

} // namespace ssi::cli

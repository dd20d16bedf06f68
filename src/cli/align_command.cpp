// align: an unprogrammed multiturn encoder, waiting for its answer.
#include "align_progress.h"
#include "command.h"
#include "encoder_facts.h"

#include "procedures/align.h"
#include "procedures/identify.h"
#include "protocol/frame.h"

#include <QJsonObject>

namespace ssi::cli {
namespace {

class AlignCommand final : public Command {
public:
  std::optional<QString> parse(const Arguments &args) override {
    const auto wait = args.value("--wait");
    if (!wait) {
      return std::nullopt;
    }
    const auto s = parseNumber(*wait, 1, 3600);
    if (!s) {
      return QStringLiteral("--wait %1: give seconds from 1 to 3600").arg(*wait);
    }
    waitSeconds_ = static_cast<int>(*s);
    return std::nullopt;
  }

  void start(Context &ctx) override {
    ctx_ = &ctx;
    identify_ = std::make_unique<procedures::Identify>(ctx.client, ctx.options.retries);
    identify_->onFinished([this](const procedures::Result<procedures::Identity> &r) {
      if (!r.ok()) {
        ctx_->failed(r.failure());
        return;
      }
      identified(r.value());
    });
    identify_->start();
  }

private:
  void identified(const procedures::Identity &identity) {
    if (!isMultiturn(identity.deviceType)) {
      ctx_->out.message(QStringLiteral("the encoder is %1: only a multiturn encoder is aligned")
                            .arg(deviceText(identity.deviceType)));
      ctx_->finish(Outcome::BadInput);
      return;
    }
    if (identity.programmed != 0) {
      ctx_->out.message(QStringLiteral("the encoder is programmed: nothing to align"));
      ctx_->finish(Outcome::BadInput);
      return;
    }
    procedures::AlignSettings settings;
    settings.timeoutMs = waitSeconds_ * 1000;
    settings.nowMs = [this] { return ctx_->out.elapsedMs(); };
    progress_ = std::make_unique<AlignProgress>(ctx_->out, ctx_->timers);
    align_ = std::make_unique<procedures::Align>(ctx_->client, ctx_->timers, settings);
    align_->listen([this](const procedures::Event &e) { progress_->show(e); });
    align_->onFinished([this](const procedures::Result<procedures::Alignment> &a) {
      progress_->end();
      if (!a.ok()) {
        ctx_->failed(a.failure());
        return;
      }
      ctx_->out.result(QStringLiteral("aligned"));
      ctx_->out.jsonResult(QJsonObject{{QStringLiteral("aligned"), true}});
      ctx_->finish(Outcome::Done);
    });
    align_->start();
  }

  int waitSeconds_ = 60;
  Context *ctx_ = nullptr;
  std::unique_ptr<procedures::Identify> identify_;
  std::unique_ptr<AlignProgress> progress_;
  std::unique_ptr<procedures::Align> align_;
};

} // namespace

std::unique_ptr<CommandBase> makeAlignCommand() { return std::make_unique<AlignCommand>(); }

} // namespace ssi::cli

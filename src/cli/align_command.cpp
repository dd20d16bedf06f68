// align: an unprogrammed multiturn encoder, waiting for its answer.
#include "align_step.h"
#include "command.h"
#include "encoder_facts.h"
#include "identify_step.h"

#include <QJsonObject>

namespace ssi::cli {
namespace {

// Identifies the encoder first and starts the alignment only for an unprogrammed multiturn one;
// other encoders end the command as bad input.
class AlignCommand final : public Command {
public:
  // Returns the error text, or nullopt when the arguments are fine. Without --wait the default of
  // 60 seconds stands; 0 and 3601 are refused.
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
    // Stored before the step is made, because the step's callback works through ctx_.
    ctx_ = &ctx;
    identify_ = std::make_unique<IdentifyStep>(ctx, [this](std::int32_t type,
                                                           std::int32_t programmed) {
      if (!isMultiturn(type)) {
        ctx_->out.message(QStringLiteral("the encoder is %1: only a multiturn encoder is aligned")
                              .arg(deviceText(type)));
        ctx_->finish(Outcome::BadInput);
        return;
      }
      if (programmed != 0) {
        ctx_->out.message(QStringLiteral("the encoder is programmed: nothing to align"));
        ctx_->finish(Outcome::BadInput);
        return;
      }
      // Kept in its own member, so the identify step is not destroyed while its callback is still
      // running. Both callbacks hold this, so the command must outlive its steps.
      step_ = std::make_unique<AlignStep>(
          *ctx_, waitSeconds_, [this](const client::Result<client::Ack> &a) {
            if (ctx_->failed(a, QStringLiteral("aligning"))) {
              return;
            }
            ctx_->out.result(QStringLiteral("aligned"));
            ctx_->out.jsonResult(QJsonObject{{QStringLiteral("aligned"), true}});
            ctx_->finish(Outcome::Done);
          });
    });
  }

private:
  int waitSeconds_ = 60;
  Context *ctx_ = nullptr;
  std::unique_ptr<IdentifyStep> identify_;
  std::unique_ptr<AlignStep> step_;
};

} // namespace

// The class is local to this file; callers get it through its base type.
std::unique_ptr<CommandBase> makeAlignCommand() { return std::make_unique<AlignCommand>(); }

} // namespace ssi::cli

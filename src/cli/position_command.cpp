// position: one reading, or one every period with --follow until Ctrl+C or N readings.
#include "command.h"
#include "stop_signals.h"

#include "procedures/follow.h"
#include "protocol/speed_table.h"

#include <QJsonObject>

#include <string_view>

namespace ssi::cli {
namespace {

class PositionCommand final : public Command {
public:
  std::optional<QString> parse(const Arguments &args) override {
    follow_ = args.has("--follow");
    for (const char *name : {"--period", "--count"}) {
      const auto text = args.value(name);
      if (!text) {
        continue;
      }
      const auto v = parseNumber(*text, 1, 3'600'000);
      if (!v) {
        return QStringLiteral("%1 %2: give a whole number from 1 to 3600000")
            .arg(QLatin1String(name), *text);
      }
      (name == std::string_view("--period") ? periodMs_ : count_) = static_cast<int>(*v);
    }
    if (!follow_ && (periodMs_ || count_)) {
      return QStringLiteral("--period and --count go with --follow");
    }
    return std::nullopt;
  }

  void start(Context &ctx) override {
    ctx_ = &ctx;
    const int bps = ctx.options.speed.bps;
    const int minimum = minCyclePeriodFor(bps).value_or(10);
    if (periodMs_ && *periodMs_ < minimum) {
      ctx.out.message(QStringLiteral("--period %1: the link allows %2 ms at least at %3 bit/s")
                          .arg(*periodMs_)
                          .arg(minimum)
                          .arg(bps));
      ctx.finish(Outcome::BadInput);
      return;
    }
    procedures::FollowSettings settings;
    settings.follow = follow_;
    settings.periodMs = periodMs_.value_or(minimum);
    settings.count = count_;
    settings.retries = ctx.options.retries;
    settings.nowNs = [&ctx] { return ctx.out.elapsedNs(); };
    readings_ = std::make_unique<procedures::Follow>(ctx.client, ctx.timers, settings);
    readings_->listen([this](const procedures::Event &e) { show(e); });
    readings_->onFinished([this](const procedures::Result<procedures::Readings> &r) {
      if (!r.ok()) {
        ctx_->failed(r.failure());
        return;
      }
      ctx_->finish(Outcome::Done);
    });
    if (follow_) {
      // Ctrl+C (or SIGTERM) while following ends the readings through the event loop, so the
      // last line is whole and the exit code is 0.
      interrupt_ = std::make_unique<StopSignals>([this] { readings_->stop(); });
    }
    readings_->start();
  }

private:
  void show(const procedures::Event &e) {
    if (e.kind != procedures::Event::Kind::Position) {
      return;
    }
    // Only the form that is printed is built: the JSON object alone was a fifth of a reading's
    // instructions while following in text.
    if (!ctx_->out.json()) {
      ctx_->out.result(follow_ ? QStringLiteral("%1 %2").arg(e.ms).arg(e.position)
                               : QString::number(e.position));
    } else if (follow_) {
      ctx_->out.jsonLine(QJsonObject{{QStringLiteral("ms"), static_cast<qint64>(e.ms)},
                                     {QStringLiteral("position"), qint64{e.position}}});
    } else {
      ctx_->out.jsonResult(QJsonObject{{QStringLiteral("position"), qint64{e.position}}});
    }
  }

  bool follow_ = false;
  std::optional<int> periodMs_;
  std::optional<int> count_;
  Context *ctx_ = nullptr;
  std::unique_ptr<procedures::Follow> readings_;
  std::unique_ptr<StopSignals> interrupt_;
};

} // namespace

std::unique_ptr<CommandBase> makePositionCommand() { return std::make_unique<PositionCommand>(); }

} // namespace ssi::cli

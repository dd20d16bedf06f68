// position: one reading, or one every period with --follow until Ctrl+C or N readings.
#include "command.h"
#include "stop_signals.h"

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
    period_ = periodMs_.value_or(minimum);
    if (follow_) {
      catchInterrupt();
    }
    // A reading every period, on a grid from the first request: the timer stays on and asks at
    // each period, so a late wake-up delays one request and not the ones after it. An answer
    // that comes after its period ended asks at once, and the grid starts again from there. Left
    // on, the timer costs no system call a period.
    pause_ = ctx.timers.createTimer();
    pause_->setInterval(period_);
    pause_->setHandler([this] {
      if (reply_ && !reply_->isFinished()) {
        late_ = true; // its answer asks for the next
        return;
      }
      ask();
    });
    ask();
    pause_->setEnabled(follow_);
  }

private:
  // Ctrl+C (or SIGTERM) while following ends the readings through the event loop, so the last
  // line is whole and the exit code is 0.
  void catchInterrupt() {
    interrupt_ = std::make_unique<StopSignals>([this] {
      reply_.reset();
      pause_->setEnabled(false);
      ctx_->finish(Outcome::Done);
    });
  }

  void ask() {
    const qint64 now = ctx_->out.elapsedNs();
    if (!firstNs_) {
      firstNs_ = now;
    }
    sentNs_ = now;
    reply_ = ctx_->client.position(ctx_->options.retries);
    reply_->onFinished([this](const client::Result<std::uint32_t> &r) {
      if (ctx_->failed(r, QStringLiteral("reading the position"))) {
        pause_->setEnabled(false);
        return;
      }
      ++readings_;
      // Rounded: the requests leave on the period's grid, so the times are its multiples.
      const qint64 at = (sentNs_ - *firstNs_ + 500'000) / 1'000'000;
      // Only the form that is printed is built: the JSON object alone was a fifth of a
      // reading's instructions while following in text.
      if (!ctx_->out.json()) {
        ctx_->out.result(follow_ ? QStringLiteral("%1 %2").arg(at).arg(r.value)
                                 : QString::number(r.value));
      } else if (follow_) {
        ctx_->out.jsonLine(
            QJsonObject{{QStringLiteral("ms"), at}, {QStringLiteral("position"), qint64{r.value}}});
      } else {
        ctx_->out.jsonResult(QJsonObject{{QStringLiteral("position"), qint64{r.value}}});
      }
      if (!follow_ || (count_ && readings_ >= *count_)) {
        pause_->setEnabled(false);
        ctx_->finish(Outcome::Done);
        return;
      }
      if (late_) {
        late_ = false;
        pause_->setEnabled(false);
        pause_->setEnabled(true);
        ask();
      }
    });
  }

  bool follow_ = false;
  std::optional<int> periodMs_;
  std::optional<int> count_;
  int period_ = 0;
  int readings_ = 0;
  std::optional<qint64> firstNs_;
  qint64 sentNs_ = 0;
  bool late_ = false; // a period ended while a request was out
  Context *ctx_ = nullptr;
  std::unique_ptr<Timer> pause_;
  std::unique_ptr<StopSignals> interrupt_;
  client::ReplyPtr<std::uint32_t> reply_;
};

} // namespace

std::unique_ptr<CommandBase> makePositionCommand() { return std::make_unique<PositionCommand>(); }

} // namespace ssi::cli

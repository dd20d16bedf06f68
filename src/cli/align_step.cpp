/*
 * Constructing the step sends the alignment at once; the outcome arrives later in the reply's
 * handler, which stops the ticker and passes the result to the caller.
 */
#include "align_step.h"

namespace ssi::cli {

AlignStep::AlignStep(Context &context, int waitSeconds, Done done)
    : ctx_(context), waitSeconds_(waitSeconds), ticker_(context.timers.createTimer()) {
  ctx_.out.message(QStringLiteral("aligning: turn the encoder's shaft (waiting at most %1 s)")
                       .arg(waitSeconds_));
  // Read before the request goes out, so the time reported covers the whole exchange.
  startMs_ = ctx_.out.elapsedMs();
  reply_ = ctx_.client.align(waitSeconds_ * 1000);
  reply_->onFinished([this, done = std::move(done)](const client::Result<client::Ack> &r) {
    ticker_->setEnabled(false);
    if (r.ok()) {
      const double seconds = static_cast<double>(ctx_.out.elapsedMs() - startMs_) / 1000.0;
      ctx_.out.note(QStringLiteral("alignment done after %1 s").arg(seconds, 0, 'f', 1));
    }
    // Called on failure too, which is left to the caller to report.
    done(r);
  });
  if (ctx_.out.interactive()) {
    ticker_->setInterval(1000);
    ticker_->setHandler([this] { tick(); });
    ticker_->setEnabled(true);
    ctx_.out.progress(QStringLiteral("aligning: 0 s"));
  }
}

void AlignStep::tick() {
  ++seconds_;
  ctx_.out.progress(QStringLiteral("aligning: %1 s").arg(seconds_));
}

} // namespace ssi::cli

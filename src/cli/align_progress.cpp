/*
 * An Aligning event announces the wait and, on a terminal, starts a one-second ticker that runs
 * until Aligned arrives or end() is called.
 */
#include "cli/align_progress.h"

namespace ssi::cli {

void AlignProgress::show(const procedures::Event &event) {
  if (event.kind == procedures::Event::Kind::Aligned) {
    end();
    // Here ms is the time taken, 12345 giving "12.3 s"; for Aligning it is the longest wait.
    out_.note(QStringLiteral("alignment done after %1 s")
                  .arg(static_cast<double>(event.ms) / 1000.0, 0, 'f', 1));
    return;
  }
  if (event.kind != procedures::Event::Kind::Aligning) {
    return;
  }
  out_.message(QStringLiteral("aligning: turn the encoder's shaft (waiting at most %1 s)")
                   .arg(event.ms / 1000));
  if (out_.interactive()) {
    seconds_ = 0;
    ticker_->setInterval(1000);
    ticker_->setHandler(
        [this] { out_.progress(QStringLiteral("aligning: %1 s").arg(++seconds_)); });
    ticker_->setEnabled(true);
    out_.progress(QStringLiteral("aligning: 0 s"));
  }
}

} // namespace ssi::cli

#include "procedures/speed.h"

namespace ssi::procedures {

void ChangeSpeed::start() {
  if (!port_.canSetSpeed()) {
    finish(refused(Outcome::BadInput,
                   QStringLiteral("%1 cannot be told a line speed, so the encoder's speed is left "
                                  "as it is (rfc2217://HOST:PORT can change it)")
                       .arg(port_.portName())));
    return;
  }
  reply_ = client_.changeSpeed(entry_);
  reply_->onFinished([this](const client::Result<client::Ack> &r) {
    if (r.ok()) {
      finish(SpeedChanged{entry_.bps, entry_.setting});
      return;
    }
    Failure f = requestFailed(r, QStringLiteral("changing the speed"));
    if (r.status == client::Status::TimeOut || r.status == client::Status::LinkLost) {
      // The request may have arrived and only its answer was lost, or the line could not
      // follow: the next request at the old speed may find the encoder silent.
      f.detail = QStringLiteral("the encoder may already talk at %1 bit/s").arg(entry_.bps);
    }
    finish(std::move(f));
  });
}

} // namespace ssi::procedures

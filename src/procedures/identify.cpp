/*
 * Asks an encoder what it is and what it holds, through handlers chained on client replies that
 * are kept as members. Diff runs a Read inside itself, passes its events on and compares the
 * result with the wanted configuration. In each procedure the event comes before the result.
 */
#include "procedures/identify.h"

namespace ssi::procedures {

void Identify::start() {
  // Both go out one after the other; the client keeps them in order.
  type_ = client_.deviceType(retries_);
  flag_ = client_.programmed(retries_);
  type_->onFinished([this](const client::Result<std::int32_t> &r) {
    (void)failed(r, QStringLiteral("reading the device type"));
  });
  flag_->onFinished([this](const client::Result<std::int32_t> &r) {
    // A failed type request has already ended the procedure, so its value must not be used here.
    // This relies on the type's reply finishing before the flag's.
    if (!type_->result().ok() || failed(r, QStringLiteral("reading the programmed flag"))) {
      return;
    }
    Event e;
    e.kind = Event::Kind::Identified;
    e.deviceType = type_->result().value;
    e.programmed = r.value;
    tell(e);
    finish(Identity{e.deviceType, e.programmed});
  });
}

void Read::start() {
  read_ = deviceType_ ? client_.readAfterType(*deviceType_, retries_)
                      : client_.readConfiguration(retries_);
  read_->onFinished([this](const client::Result<client::Reading> &r) {
    if (!r.ok()) {
      Failure f = requestFailed(r, QStringLiteral("reading the configuration"));
      f.partial = r.value;
      finish(std::move(f));
      return;
    }
    Event e;
    e.kind = Event::Kind::Read;
    e.reading = r.value;
    tell(e);
    finish(r.value);
  });
}

void Diff::start() {
  read_.listen([this](const Event &e) { tell(e); });
  read_.onFinished([this](const Result<client::Reading> &r) {
    if (!r.ok()) {
      finish(r.failure());
      return;
    }
    finish(Comparison{r.value(), client::compare(wanted_, r.value())});
  });
  read_.start();
}

} // namespace ssi::procedures

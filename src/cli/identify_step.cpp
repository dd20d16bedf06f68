#include "identify_step.h"

namespace ssi::cli {

IdentifyStep::IdentifyStep(Context &context, Done done) {
  // Both go out one after the other; the client keeps them in order.
  type_ = context.client.deviceType(context.options.retries);
  flag_ = context.client.programmed(context.options.retries);
  type_->onFinished([&context](const client::Result<std::int32_t> &r) {
    (void)context.failed(r, QStringLiteral("reading the device type"));
  });
  flag_->onFinished([this, &context,
                     done = std::move(done)](const client::Result<std::int32_t> &r) {
    if (!type_->result().ok() || context.failed(r, QStringLiteral("reading the programmed flag"))) {
      return;
    }
    done(type_->result().value, r.value);
  });
}

} // namespace ssi::cli

// An alignment with its own long time-out; on a terminal it shows the seconds elapsed while the
// shaft is turned.
#pragma once

#include "command.h"

namespace ssi::cli {

class AlignStep {
public:
  using Done = std::function<void(const client::Result<client::Ack> &)>;
  AlignStep(Context &context, int waitSeconds, Done done);

private:
  void tick();

  Context &ctx_;
  int waitSeconds_;
  int seconds_ = 0;
  qint64 startMs_ = 0;
  std::unique_ptr<Timer> ticker_;
  client::ReplyPtr<client::Ack> reply_;
};

} // namespace ssi::cli

// The device type and the programmed flag: the first two requests of identify, write and align.
#pragma once

#include "command.h"

namespace ssi::cli {

class IdentifyStep {
public:
  // Runs only when both answers came; a failed request has already finished the command.
  using Done = std::function<void(std::int32_t deviceType, std::int32_t programmed)>;
  IdentifyStep(Context &context, Done done);

private:
  client::ReplyPtr<std::int32_t> type_;
  client::ReplyPtr<std::int32_t> flag_;
};

} // namespace ssi::cli

// speed: a new link speed, negotiated with the encoder. It acknowledges at the old speed, then the
// encoder and the port both switch.
#pragma once

#include "procedures/procedure.h"

#include "platform/serial_port.h"
#include "protocol/speed_table.h"

namespace ssi::procedures {

struct SpeedChanged {
  std::int32_t bps = 0;
  std::int32_t setting = 0; // the port's speed setting from now on
};

// Refused (BadInput) before anything is sent when the port cannot follow: the encoder would
// switch and the line would not. An answer lost on the way, or a link that could not follow,
// may leave the encoder at the new speed: the failure's detail says so.
class ChangeSpeed final : public Procedure<SpeedChanged> {
public:
  ChangeSpeed(client::Client &client, const SerialPort &port, SpeedEntry entry)
      : client_(client), port_(port), entry_(entry) {}
  void start();

private:
  client::Client &client_;
  const SerialPort &port_;
  SpeedEntry entry_;
  client::ReplyPtr<client::Ack> reply_;
};

} // namespace ssi::procedures

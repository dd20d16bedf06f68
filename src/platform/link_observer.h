// What an onlooker (the communication log, the position plot) is told about the link. The window
// calls it only when one is set, so without one the receive path pays a single test per frame.
#pragma once

#include "protocol/frame_decoder.h"

#include <cstddef>
#include <cstdint>

namespace ssi {

class LinkObserver {
public:
  virtual ~LinkObserver() = default;
  virtual void linkOpened() = 0;
  // `cyclic`: a cyclic position reading was running when the frame went out or came in.
  virtual void frameSent(const std::uint8_t *frame, std::size_t length, bool cyclic) = 0;
  virtual void frameReceived(const std::uint8_t *frame, std::size_t length, bool cyclic) = 0;
  virtual void bytesDropped(DropReason reason, const std::uint8_t *bytes, std::size_t length) = 0;
};

} // namespace ssi

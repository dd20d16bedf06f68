// What the window's reads and writes tell of the encoder on the cable, from the frames that pass
// the window's link observer: the configuration the first whole read found, the one read back after
// the window changed something, and whether what was read last still stands.
#pragma once

#include "client/client.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ssi {

class CableEncoder {
public:
  void linkOpened() { forget(); }
  void linkClosed() { forget(); }
  void frameSent(const std::uint8_t *frame, std::size_t length);
  void frameReceived(const std::uint8_t *frame, std::size_t length);

  // A whole configuration was read, and nothing has been sent since that may have changed it.
  [[nodiscard]] bool certifiable() const { return latest_.has_value() && !changed_ && !reading_; }
  // The first whole read of this encoder.
  [[nodiscard]] const std::optional<client::Reading> &found() const { return found_; }
  // The latest whole read, once the window had sent something that changes the encoder after
  // the first; nullopt while nothing was.
  [[nodiscard]] const std::optional<client::Reading> &writtenAndReadBack() const {
    return writtenBack_;
  }
  // The latest whole read.
  [[nodiscard]] const std::optional<client::Reading> &latest() const { return latest_; }
  // Counts every change of what is known, so that a caller can tell that nothing moved while it
  // asked the user.
  [[nodiscard]] std::uint64_t generation() const { return generation_; }

private:
  struct Partial {
    std::int32_t deviceType = 0;
    std::optional<std::int32_t> outputCode, turns, programmed;
    std::optional<std::int64_t> fullScale;
  };
  void forget();
  void readWhole(const client::Reading &reading);

  std::optional<Partial> partial_; // a read under way, from its device type on
  std::optional<client::Reading> found_, writtenBack_, latest_;
  bool reading_ = false;
  bool changed_ = false; // something that changes the encoder went out after the latest read
  std::uint64_t generation_ = 0;
};

} // namespace ssi

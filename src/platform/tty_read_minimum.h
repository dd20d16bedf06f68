// A tty driver's read minimum (VMIN, with no VTIME): poll() reports the descriptor readable only
// once that many bytes are in. The line's other settings are read once and kept, so that a change
// of the minimum costs one system call; they must be read again after anything else changed them
// (a new speed).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ssi {

class TtyReadMinimum {
public:
  static constexpr std::size_t kSettingsSize = 128;

  // Reads the settings of `fd`; false if it is no tty. current() is then the minimum found there
  // (0 wakes for every byte, as 1 does).
  bool load(int fd);
  // Sets the minimum in the kept settings; false if the driver refused it or nothing was loaded.
  bool set(int fd, std::uint8_t bytes);
  // The minimum in the kept settings; 1 before any were loaded.
  [[nodiscard]] std::uint8_t current() const;

private:
  alignas(8) std::array<unsigned char, kSettingsSize> settings_{}; // the driver's own structure
  bool loaded_ = false;
};

} // namespace ssi

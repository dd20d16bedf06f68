/*
 * Converts wire values to output codes and works out counts per turn for display, using empty
 * optionals where no answer exists.
 */
#include "protocol/configuration.h"

#include <array>
#include <cstdio>

namespace ssi {

std::optional<OutputCode> outputCodeFromWire(std::int32_t value) {
  switch (value) {
  case toWire(OutputCode::Gray):
    return OutputCode::Gray;
  case toWire(OutputCode::Binary):
    return OutputCode::Binary;
  default:
    return std::nullopt;
  }
}

std::optional<double> countsPerTurn(std::int64_t fullScale, std::int64_t turns) {
  if (turns == 0) {
    return std::nullopt;
  }
  return static_cast<double>(fullScale) / static_cast<double>(turns);
}

std::string countsPerTurnText(double value) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.15g", value);
  return text.data();
}

std::optional<double> Configuration::countsPerTurn() const {
  // Zero turns are left to the free function, and ssi:: is needed because this member hides its
  // name.
  return turns ? ssi::countsPerTurn(fullScale, *turns) : std::nullopt;
}

} // namespace ssi

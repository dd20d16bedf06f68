// An encoder's configuration: what is written to it, what a parameter file holds and what a read
// gives back. The one type for all of them, so nothing converts between look-alikes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ssi {

// Output codes by their values on the wire (the output-mode parameter).
enum class OutputCode : std::int32_t { Gray = 1, Binary = 2 };

// nullopt for a value that is no output code.
[[nodiscard]] std::optional<OutputCode> outputCodeFromWire(std::int32_t value);
[[nodiscard]] constexpr std::int32_t toWire(OutputCode code) {
  return static_cast<std::int32_t>(code);
}

// Full scale over turns in floating point, as the counts-per-turn field shows it; nullopt for 0
// turns, which have no finite quotient.
[[nodiscard]] std::optional<double> countsPerTurn(std::int64_t fullScale, std::int64_t turns);
// That value in general format with at most 15 significant digits ("5592405.33333333").
[[nodiscard]] std::string countsPerTurnText(double value);

// `turns` belongs to multiturn types only. `deviceType` holds whatever number the encoder or the
// caller gave; whether it is one of the three is for the rules to say.
struct Configuration {
  std::int32_t deviceType = 0;
  OutputCode outputCode = OutputCode::Gray;
  std::int64_t fullScale = 0;
  std::optional<std::int64_t> turns = {};

  // Full scale over turns when there are turns other than 0.
  [[nodiscard]] std::optional<double> countsPerTurn() const;
  bool operator==(const Configuration &) const = default;
};

} // namespace ssi

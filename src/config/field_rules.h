// The rules a configuration must meet before it may reach an encoder: the window runs them when a
// field is left and before writing, the parameter files when they are read. Pure functions of the
// values; nothing here touches a window or a port.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace ssi {

// Output codes by their values on the wire (the output-mode parameter).
enum class OutputCode : std::int32_t { Gray = 1, Binary = 2 };

// nullopt for a value that is no output code.
[[nodiscard]] std::optional<OutputCode> outputCodeFromWire(std::int32_t value);
[[nodiscard]] constexpr std::int32_t toWire(OutputCode code) {
  return static_cast<std::int32_t>(code);
}

// The field a rule refuses.
enum class ConfigField { FullScale, Turns };

// A refusal: the field, and the box that tells the user (the rule's own text and caption).
struct RuleRefusal {
  ConfigField field;
  QString text;
  QString caption;
  bool operator==(const RuleRefusal &) const = default;
};

// True for every power of two, and also for 1 and below: the minimum rules catch those.
[[nodiscard]] bool isPowerOfTwo(std::int64_t v);

// The full scale's rules, as checked when its field is left: the Gray power-of-two rule, the
// device type's range, then, when the turns are known (multiturn types only), the two rules that
// tie full scale and turns together. The turns' own rules are not applied here. No device type:
// only the Gray rule.
[[nodiscard]] std::optional<RuleRefusal> checkFullScale(std::int32_t deviceType, OutputCode code,
                                                        std::int64_t fullScale,
                                                        std::optional<std::int64_t> turns);

// The turns' rules, as checked when their field is left: the power-of-two rule (any device type),
// then on multiturn types the type's range and, when the full scale is known, the two rules that
// tie them together. The full scale's own rules are not applied here.
[[nodiscard]] std::optional<RuleRefusal> checkTurns(std::int32_t deviceType, std::int64_t turns,
                                                    std::optional<std::int64_t> fullScale);

// A configuration as it would be written to an encoder. `turns` belongs to multiturn types only.
struct Configuration {
  std::int32_t deviceType = 0;
  OutputCode outputCode = OutputCode::Gray;
  std::int64_t fullScale = 0;
  std::optional<std::int64_t> turns = {};
  bool operator==(const Configuration &) const = default;
};

// A whole configuration: the full scale's own rules, then the turns' own rules (multiturn types),
// then the rules that tie the two together, reported on the full scale. The first refusal is
// returned. Turns are consulted on multiturn types only; absent there, the rules that need them
// are skipped.
[[nodiscard]] std::optional<RuleRefusal> checkConfiguration(const Configuration &configuration);

// Full scale over turns, as the counts-per-turn field shows it.
[[nodiscard]] double countsPerTurn(std::int64_t fullScale, std::int64_t turns);

} // namespace ssi

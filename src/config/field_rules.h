// The rules a configuration must meet before it may reach an encoder: the window runs them when a
// field is left and before writing, the parameter files when they are read. Pure functions of the
// values; nothing here touches a window or a port.
#pragma once

#include "protocol/configuration.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace ssi {

// The field a rule refuses. DeviceType: a whole configuration whose number is no device type.
enum class ConfigField { FullScale, Turns, DeviceType };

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

// A whole configuration: its device type (a number that is none is refused), the full scale's
// own rules, then the turns' own rules (multiturn types), then the rules that tie the two
// together, reported on the full scale. The first refusal is returned. Turns are consulted on
// multiturn types only; absent there, the rules that need them are skipped.
[[nodiscard]] std::optional<RuleRefusal> checkConfiguration(const Configuration &configuration);

} // namespace ssi

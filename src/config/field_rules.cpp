#include "config/field_rules.h"

#include "protocol/device_types.h"

#include <limits>
#include <string_view>

namespace ssi {
namespace {

const QString kInvalid = QStringLiteral("Invalid value");
const QString kOutOfRange = QStringLiteral("Value out of range");

RuleRefusal fullScaleRefusal(const QString &text, const QString &caption) {
  return {ConfigField::FullScale, text, caption};
}
RuleRefusal turnsRefusal(const QString &text, const QString &caption) {
  return {ConfigField::Turns, text, caption};
}

// The minimum's text names the one minimum every type shares.
constexpr bool everyMinimumIsTwo() {
  for (const DeviceTypeRow &d : kDeviceTypes) {
    if (d.limits.minFullScale != 2) {
      return false;
    }
  }
  return true;
}
static_assert(everyMinimumIsTwo());

QString textOf(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Turns times 4096 below the full scale, compared exactly whatever the values (turns of 524288 or
// more times 4096 leave 32 bits, and a file may hold any 64-bit value).
bool ratioTooLarge(std::int64_t fullScale, std::int64_t turns) {
  constexpr std::int64_t k = DeviceLimits::kMaxCountsPerTurn;
  // Beyond this bound the product would exceed every 64-bit full scale, so the answer is known
  // without an overflowing multiplication. The lower bound below mirrors it: there the product
  // lies under every full scale.
  if (turns > std::numeric_limits<std::int64_t>::max() / k) {
    return false;
  }
  if (turns < std::numeric_limits<std::int64_t>::min() / k) {
    return true;
  }
  // With a full scale of 8192, 1 turn gives 4096 < 8192 and is refused, while 2 turns give exactly
  // 8192 and pass.
  return turns * k < fullScale;
}

// The two rules that tie the values together, reported on `field` with that field's own text for
// a full scale below the turns.
std::optional<RuleRefusal> checkTogether(ConfigField field, std::int64_t fullScale,
                                         std::int64_t turns) {
  // For positive turns at most one of the two rules can fail. Zero turns with a positive full
  // scale end here, since 0 is below it.
  if (ratioTooLarge(fullScale, turns)) {
    return RuleRefusal{field, QStringLiteral("Full Scale Count / Number of Turns must be <= 4096"),
                       kOutOfRange};
  }
  if (fullScale < turns) {
    return RuleRefusal{field,
                       field == ConfigField::FullScale
                           ? QStringLiteral("Full Scale Count must be >= Number of Turns ")
                           : QStringLiteral("Number of Turns must be <=  Full Scale Count "),
                       kOutOfRange};
  }
  return std::nullopt;
}

} // namespace

bool isPowerOfTwo(std::int64_t v) {
  // Halves until 1 is left or an odd value turns up: 8 goes 4, 2, 1 and passes, 12 goes 6, 3 and
  // fails. Zero and negatives never enter the loop.
  while (v > 1) {
    if (v % 2 != 0) {
      return false;
    }
    v /= 2;
  }
  return true;
}

std::optional<RuleRefusal> checkFullScale(std::int32_t deviceType, OutputCode code,
                                          std::int64_t fullScale,
                                          std::optional<std::int64_t> turns) {
  if (code == OutputCode::Gray && !isPowerOfTwo(fullScale)) {
    return fullScaleRefusal(
        QStringLiteral("Full Scale Count must be a power of 2 when using Gray Code"), kInvalid);
  }
  const DeviceTypeRow *device = deviceTypeRow(deviceType);
  if (device == nullptr) {
    return std::nullopt; // no type known yet: its range cannot be checked
  }
  const DeviceLimits &limits = device->limits;
  const RuleRefusal maximum = fullScaleRefusal(textOf(device->maxFullScaleText), kOutOfRange);
  const RuleRefusal minimum =
      fullScaleRefusal(QStringLiteral("Minimum Full Scale Count = 2"), kOutOfRange);
  if (!device->multiturn()) {
    // A singleturn encoder has no turns: its maximum is tested first and nothing else follows.
    if (fullScale > limits.maxFullScale) {
      return maximum;
    }
    if (fullScale < limits.minFullScale) {
      return minimum;
    }
    return std::nullopt;
  }
  if (fullScale < limits.minFullScale) {
    return minimum;
  }
  if (fullScale > limits.maxFullScale) {
    return maximum;
  }
  if (!turns) {
    return std::nullopt;
  }
  return checkTogether(ConfigField::FullScale, fullScale, *turns);
}

std::optional<RuleRefusal> checkTurns(std::int32_t deviceType, std::int64_t turns,
                                      std::optional<std::int64_t> fullScale) {
  if (!isPowerOfTwo(turns)) {
    return turnsRefusal(QStringLiteral("Number of Turns must be a power of 2"), kInvalid);
  }
  const DeviceTypeRow *device = deviceTypeRow(deviceType);
  if (device == nullptr || !device->multiturn()) {
    return std::nullopt;
  }
  if (turns < 1) {
    return turnsRefusal(QStringLiteral("Minimum Turns = 1"), kOutOfRange);
  }
  if (turns > device->limits.maxTurns) {
    return turnsRefusal(textOf(device->maxTurnsText), kOutOfRange);
  }
  if (!fullScale) {
    return std::nullopt;
  }
  return checkTogether(ConfigField::Turns, *fullScale, turns);
}

std::optional<RuleRefusal> checkConfiguration(const Configuration &c) {
  if (deviceTypeRow(c.deviceType) == nullptr) {
    // A whole configuration names its type; without one none of the type's rules could hold.
    return RuleRefusal{ConfigField::DeviceType,
                       QStringLiteral("Unknown device type %1").arg(c.deviceType), kInvalid};
  }
  if (auto refusal = checkFullScale(c.deviceType, c.outputCode, c.fullScale, std::nullopt)) {
    return refusal;
  }
  if (!isMultiturn(c.deviceType) || !c.turns) {
    return std::nullopt;
  }
  if (auto refusal = checkTurns(c.deviceType, *c.turns, std::nullopt)) {
    return refusal;
  }
  return checkTogether(ConfigField::FullScale, c.fullScale, *c.turns);
}

} // namespace ssi

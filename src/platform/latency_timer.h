// The USB serial converter's latency timer: it holds received bytes until it runs out, so above
// 1 ms every answer waits for it and readings come at about half the link's rate.
#pragma once

#include <QString>

#include <optional>

namespace ssi {

// The latency timer in milliseconds of the converter behind a tty ("/dev/ttyUSB0", "ttyUSB0" or
// a link to one), read from sysfs ($SSI_SYSFS_ROOT, else /sys). Nullopt for a port that is not a
// USB serial converter, a network port, or when it cannot be read.
[[nodiscard]] std::optional<int> latencyTimerMs(const QString &portName);

// The warning for a port whose latency timer is above 1 ms, with the fix; empty otherwise.
[[nodiscard]] QString latencyWarning(const QString &portName);

} // namespace ssi

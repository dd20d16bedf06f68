#pragma once

#include <cstdint>

namespace ssi {

// Message text of a device error code (the status byte widened as a signed byte).
[[nodiscard]] const char *deviceErrorText(std::int32_t code);

inline constexpr std::uint8_t StatusOk = 0;
inline constexpr std::uint8_t StatusBaudRateError = 1;
inline constexpr std::uint8_t StatusFlashMemoryError = 2;
inline constexpr std::uint8_t StatusWrongCommand = 3;
inline constexpr std::uint8_t StatusWrongParameterId = 4;
inline constexpr std::uint8_t StatusWrongParameterValue = 5;
inline constexpr std::uint8_t StatusFatalError = 6;

} // namespace ssi

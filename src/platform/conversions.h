// The one text<->number conversion of the program.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace ssi {

// Optional leading blanks, an optional sign, then decimal digits or hexadecimal digits after "$"
// or "0x"; nothing after them. Decimal values must fit 32 bits signed; hexadecimal ones 32 bits.
[[nodiscard]] std::optional<std::int32_t> tryStrToInt(const QString &text);
// As tryStrToInt, throwing ConversionError for a text that does not convert.
[[nodiscard]] std::int32_t StrToInt(const QString &text);

// General format with at most 15 significant digits, no trailing zeros, locale decimal separator.
[[nodiscard]] QString FloatToStr(double value);

} // namespace ssi

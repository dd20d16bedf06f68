/*
 * Converts text to 32-bit integers and doubles to text. tryStrToInt() reads the text once from
 * left to right, taking blanks, sign, base prefix and digits in that order, and StrToInt() turns
 * its empty result into an exception.
 */
#include "conversions.h"

#include "errors.h"

#include <QLocale>

namespace ssi {
namespace {

int digitValue(QChar c) {
  const char16_t u = c.unicode();
  if (u >= '0' && u <= '9') {
    return u - '0';
  }
  if (u >= 'a' && u <= 'f') {
    return u - 'a' + 10;
  }
  if (u >= 'A' && u <= 'F') {
    return u - 'A' + 10;
  }
  return -1;
}

} // namespace

std::optional<std::int32_t> tryStrToInt(const QString &text) {
  qsizetype i = 0;
  const qsizetype n = text.size();
  while (i < n && text[i] == QLatin1Char(' ')) {
    ++i;
  }
  bool negative = false;
  if (i < n && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+'))) {
    negative = text[i] == QLatin1Char('-');
    ++i;
  }
  int base = 10;
  if (i < n && text[i] == QLatin1Char('$')) {
    base = 16;
    ++i;
  } else if (i + 1 < n && text[i] == QLatin1Char('0') &&
             (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
    base = 16;
    i += 2;
  }
  // Blanks, a sign or a prefix with no digit after them, as in "-" or "$", are no number.
  if (i >= n) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  // "-2147483648" passes while "2147483648" does not. Hexadecimal may fill all 32 bits, so
  // "$FFFFFFFF" becomes -1.
  const std::uint64_t limit =
      base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  for (; i < n; ++i) {
    const int digit = digitValue(text[i]);
    if (digit < 0 || digit >= base) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Checked after every digit, so the value stays within 32 bits and the next multiplication
    // cannot overflow 64.
    if (value > limit) {
      return std::nullopt;
    }
  }
  auto result = static_cast<std::uint32_t>(value);
  if (negative) {
    // Negated as unsigned, where 0x80000000 maps to itself; negating it as a signed number would
    // overflow. 5 becomes 0xFFFFFFFB, which is -5.
    result = ~result + 1u;
  }
  return static_cast<std::int32_t>(result);
}

std::int32_t StrToInt(const QString &text) {
  if (const auto v = tryStrToInt(text)) {
    return *v;
  }
  throw ConversionError(
      QStringLiteral("'%1' is not a valid integer value").arg(text).toStdString());
}

QString FloatToStr(double value) {
  // QString::number writes a point whatever the locale, so the separator is put in afterwards: 2.5
  // becomes "2,5" where the system uses a comma.
  QString text = QString::number(value, 'g', 15);
  const QString sep = QLocale::system().decimalPoint();
  if (sep != QLatin1String(".")) {
    text.replace(QLatin1Char('.'), sep);
  }
  return text;
}

} // namespace ssi

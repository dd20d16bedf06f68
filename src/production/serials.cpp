#include "production/serials.h"

namespace ssi::production {

namespace {
// More digits would not fit the 64-bit number they count in.
constexpr int kMaxWidth = 18;
} // namespace

QString SerialRange::serial(std::int64_t number) const {
  return prefix + QStringLiteral("%1").arg(number, width, 10, QLatin1Char('0'));
}

std::int64_t SerialRange::last() const {
  std::int64_t n = 1;
  for (int i = 0; i < width; ++i) {
    n *= 10;
  }
  return n - 1;
}

std::optional<SerialRange> parseSerialRange(const QString &text, QString &error) {
  qsizetype digits = 0;
  while (digits < text.size() && text[text.size() - 1 - digits] >= QLatin1Char('0') &&
         text[text.size() - 1 - digits] <= QLatin1Char('9')) {
    ++digits;
  }
  if (digits == 0) {
    error = QStringLiteral("--serial-from needs a serial number that ends in digits, such as "
                           "EN-2027-000100");
    return std::nullopt;
  }
  if (digits > kMaxWidth) {
    error = QStringLiteral("--serial-from: the number at the end has more than %1 digits")
                .arg(kMaxWidth);
    return std::nullopt;
  }
  SerialRange r;
  r.prefix = text.left(text.size() - digits);
  r.width = static_cast<int>(digits);
  r.first = text.right(digits).toLongLong();
  return r;
}

} // namespace ssi::production

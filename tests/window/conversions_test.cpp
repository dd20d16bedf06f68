// The program's one text-to-integer conversion and its number format.
#include "platform/conversions.h"
#include "platform/errors.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <limits>

using namespace ssi;

namespace {

// Checks the conversion of text to 32-bit integers and the formatting of doubles, from tables of
// inputs and expected results. Each text goes through both forms of the conversion, which must
// agree: tryStrToInt returns an optional, and StrToInt returns the value or throws
// ConversionError.
TEST(Conversions, TextToIntegerAccepts) {
  const std::int32_t min = std::numeric_limits<std::int32_t>::min();
  const std::vector<std::pair<const char *, std::int32_t>> cases = {
      {"0", 0},
      {"4096", 4096},
      {"   16", 16},
      {"+16", 16},
      {"-16", -16},
      {"  -0004096", -4096},
      {"2147483647", 2147483647},
      {"-2147483648", min},
      {"$1000", 4096},
      {"$ff", 255},
      {"0x4000000", 67108864},
      {"0X10", 16},
      {"-$10", -16},
      {"$FFFFFFFF", -1}, // hexadecimal spans all 32 bits
      {"$80000000", min},
  };
  for (const auto &[text, value] : cases) {
    EXPECT_EQ(tryStrToInt(QString::fromLatin1(text)), value) << text;
    EXPECT_EQ(StrToInt(QString::fromLatin1(text)), value) << text;
  }
}

// Leading spaces are accepted, but a trailing space or a leading tab is not. The limits are tested
// one step outside: 2147483648 and -2147483649 in decimal, and $100000000, which needs 33 bits, in
// hexadecimal.
TEST(Conversions, TextToIntegerRefuses) {
  for (const char *text : {"",
                           " ",
                           "   ",
                           "+",
                           "-",
                           "$",
                           "0x",
                           "12ab",
                           "4096 ",
                           "4096.0",
                           "1e3",
                           "1,000",
                           "- 5",
                           "+-5",
                           "\t5",
                           "2147483648",
                           "-2147483649",
                           "$100000000",
                           "0x1G",
                           "x10",
                           "$-10",
                           "99999999999999999999999"}) {
    EXPECT_FALSE(tryStrToInt(QString::fromLatin1(text)).has_value()) << '"' << text << '"';
    EXPECT_THROW((void)StrToInt(QString::fromLatin1(text)), ConversionError) << text;
  }
  // Digits of other scripts are not decimal digits here.
  EXPECT_FALSE(tryStrToInt(QString::fromUtf8("\u0664\u0660")).has_value());
  // A full-width 4, which Unicode classes as a digit.
  EXPECT_FALSE(tryStrToInt(QString::fromUtf8("\uff14")).has_value());
}

TEST(Conversions, CountsPerTurnFormat) {
  // The expected texts are built with the system's decimal point, so the test passes in any
  // locale. 1000/3 gives 333 and twelve more digits, fifteen significant in all, while whole
  // results such as 16777216/4096 show no point.
  const QString point = QLocale::system().decimalPoint();
  const std::vector<std::pair<double, QString>> cases = {
      {16777216.0 / 4096, "4096"},
      {1000.0 / 16, "62" + point + "5"},
      {1000.0 / 64, "15" + point + "625"},
      {1000.0 / 3, "333" + point + "333333333333"},
      {16.0 / 16, "1"},
      {67108864.0, "67108864"},
  };
  for (const auto &[value, text] : cases) {
    EXPECT_EQ(FloatToStr(value).toStdString(), text.toStdString()) << value;
  }
}

} // namespace

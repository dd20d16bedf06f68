// JSON Lines as line readers take them.
#include "cli/output.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace ssi::cli;

namespace {

// Line and paragraph separators in a value are escaped, so that a reader that splits lines at
// them (JavaScript's, Python's str.splitlines) still gets one object; the value reads back whole.
TEST(JsonLine, SeparatorsInAValueAreEscapedAndReadBackWhole) {
  const QString serial = QStringLiteral("SN\u2028" "7\u2029" "8 \u00e9");
  const QByteArray line = jsonLine(QJsonObject{{QStringLiteral("serial"), serial}});
  EXPECT_FALSE(line.contains("\xE2\x80\xA8")) << line.toStdString();
  EXPECT_FALSE(line.contains("\xE2\x80\xA9")) << line.toStdString();
  EXPECT_FALSE(line.contains('\n'));
  EXPECT_EQ(QString::fromUtf8(line).split(QChar(0x2028)).size(), 1);
  EXPECT_EQ(line, QByteArray(R"({"serial":"SN\u20287\u20298 )") + "\xC3\xA9\"}");
  EXPECT_EQ(QJsonDocument::fromJson(line).object().value(QStringLiteral("serial")).toString(),
            serial);
}

} // namespace

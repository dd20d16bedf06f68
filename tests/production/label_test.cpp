// The label's ZPL and where labels go: no value, whatever it holds, can leave its field.
#include "production/label.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace ssi::production {
namespace {

LabelFacts factsWith(const QString &serial, const QString &part) {
  return LabelFacts{serial, part, QStringLiteral("2"), QStringLiteral("2027-01-02"),
                    QStringLiteral("5f0c3a52-7d1e-4b8e-9c41-2a6f1e0b9d73/4")};
}

TEST(LabelZpl, EveryValueStaysInsideItsFieldWhateverItHolds) {
  const struct {
    const char *serial;
    const char *escaped; // how the serial's field reads
  } cases[] = {
      {"EN-2027-000100", "EN-2027-000100"},
      {"A^XZ^XA", "A_5EXZ_5EXA"},             // ^ would end the label and start another
      {"B~JA", "B_7EJA"},                     // ~ starts a control command
      {"C_41", "C_5F41"},                     // _ is ^FH's own escape
      {"D\r\n^FS", "D_0D_0A_5EFS"},           // control characters
      {"\xc3\xa9t\xc3\xa9", "_C3_A9t_C3_A9"}, // UTF-8 bytes, read back under ^CI28
  };
  for (const auto &c : cases) {
    const QString serial = QString::fromUtf8(c.serial);
    const QByteArray zpl = labelZpl(factsWith(serial, QStringLiteral("P^1")));
    SCOPED_TRACE(zpl.toStdString());
    // One label, and nothing but what the template itself starts.
    EXPECT_EQ(zpl.count("^XA"), 1);
    EXPECT_EQ(zpl.count("^XZ"), 1);
    EXPECT_EQ(zpl.count('~'), 0);
    EXPECT_TRUE(zpl.contains("^CI28"));
    EXPECT_TRUE(zpl.contains(QByteArray("^FH^FD") + c.escaped + "^FS"));
    EXPECT_TRUE(zpl.contains("^FH^FDPart P_5E1  Rev 2^FS"));
    EXPECT_TRUE(zpl.contains(QByteArray("^BXN,4,200^FH^FD") + c.escaped +
                             "_0A5f0c3a52-7d1e-4b8e-9c41-2a6f1e0b9d73/4^FS"));
    // Every command is one the template uses.
    const QRegularExpression command(QStringLiteral(R"(\^([A-Z0-9]{2}))"));
    for (const auto &m : command.globalMatch(QString::fromLatin1(zpl))) {
      EXPECT_TRUE(QStringList({"XA", "XZ", "CI", "PW", "LL", "FO", "A0", "FH", "FD", "FS", "BX"})
                      .contains(m.captured(1)))
          << m.captured(1).toStdString();
    }
    for (const char b : zpl) {
      EXPECT_TRUE(b == '\n' || (b >= 0x20 && b < 0x7F)) << int(b);
    }
  }
}

TEST(LabelZpl, AFileWithoutPartOrRevisionLeavesTheLineEmpty) {
  LabelFacts f = factsWith(QStringLiteral("S1"), QString());
  f.revision.clear();
  EXPECT_TRUE(labelZpl(f).contains("^FH^FD^FS"));
  f.revision = QStringLiteral("3");
  EXPECT_TRUE(labelZpl(f).contains("^FH^FDRev 3^FS"));
}

TEST(LabelPrinters, TcpAndCupsFormsAndRefusals) {
  QString error;
  const auto tcp = parseLabelPrinter(QStringLiteral("tcp://10.0.0.9:9100"), error);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->kind, LabelPrinterTarget::Kind::Tcp);
  EXPECT_EQ(tcp->host, QStringLiteral("10.0.0.9"));
  EXPECT_EQ(tcp->port, 9100);
  const auto byName = parseLabelPrinter(QStringLiteral("tcp://zebra-3.line"), error);
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->port, 9100) << "the printers' raw port by default";
  EXPECT_EQ(byName->describe(), QStringLiteral("tcp://zebra-3.line:9100"));
  const auto cups = parseLabelPrinter(QStringLiteral("cups:zebra_1"), error);
  ASSERT_TRUE(cups);
  EXPECT_EQ(cups->kind, LabelPrinterTarget::Kind::Cups);
  EXPECT_EQ(cups->queue, QStringLiteral("zebra_1"));

  for (const char *bad :
       {"zebra1", "tcp://", "http://10.0.0.9:9100", "tcp://h:0", "tcp://h:9100/x", "tcp://u@h:9100",
        "tcp://h:9100?x=1", "cups:", "cups:-o", "cups:a b", "cups:a/b", "cups:a#b", "cups:a\nb"}) {
    error.clear();
    EXPECT_FALSE(parseLabelPrinter(QString::fromUtf8(bad), error)) << bad;
    EXPECT_FALSE(error.isEmpty()) << bad;
  }
}

} // namespace
} // namespace ssi::production

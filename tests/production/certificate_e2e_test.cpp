// Certificates end to end: ssi-cli certificate key, a real program run on a simulator writing a
// certificate whose page (read with Debian's pdftotext) shows what the records hold, verify on
// it and on one with a changed fact, and the runs a key file refuses.
#include "support/cli_run.h"
#include "support/sim_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace ssi::test {
namespace {

// SSI_CLI_PATH has to expand to a string literal, because QStringLiteral accepts nothing else.
CliRun cli(const QStringList &args) { return runProgram(QStringLiteral(SSI_CLI_PATH), args); }

// GoogleTest builds a new fixture for each test, so every test gets its own temporary directory
// with its own key, records and certificates, removed again with dir_.
class CertificateRun : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The file is closed when f goes out of scope at the end of SetUp, so its content is on disk
    // before a test starts the program that reads it.
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"device": "singleturn", "output_code": "binary", "full_scale": 1024,
                "part": "ENC-58 S", "revision": 7})");
    ASSERT_TRUE(QDir().mkpath(folder()));
  }
  QString file() const { return dir_.filePath(QStringLiteral("st.json")); }
  QString db() const { return dir_.filePath(QStringLiteral("records.sqlite")); }
  QString key() const { return dir_.filePath(QStringLiteral("line.key")); }
  QString folder() const { return dir_.filePath(QStringLiteral("certificates")); }

  // One encoder with a fixed first serial number, which the tests then look for in names and
  // messages. The key at key() is not created here; a test makes it first, or leaves it unusable
  // on purpose. Options in more go at the end.
  CliRun program(const QString &port, const QStringList &more = {}) {
    return cli(QStringList{QStringLiteral("--timeout"), QStringLiteral("400"),
                           QStringLiteral("program"), file(), QStringLiteral("--count"),
                           QStringLiteral("1"), QStringLiteral("--serial-from"),
                           QStringLiteral("EN-2027-000100"), QStringLiteral("--record"), db(),
                           QStringLiteral("--port"), port, QStringLiteral("--certificates"),
                           folder(), QStringLiteral("--signing-key"), key()} +
               more);
  }
  // Checks against the public half that lies beside the fixture's own key, as key() plus .pub. A
  // check with another key has to build its call itself.
  CliRun verify(const QString &pdf) {
    return cli({QStringLiteral("certificate"), QStringLiteral("verify"), pdf,
                QStringLiteral("--public-key"), key() + QStringLiteral(".pub")});
  }

  QTemporaryDir dir_;
};

// A file that cannot be opened gives an empty array, the same as an empty file, so callers have to
// check what they find in it.
QByteArray contentOf(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST_F(CertificateRun, TheCertificateShowsWhatTheRecordHoldsAndVerifyNamesAChangedFact) {
  const CliRun made = cli({QStringLiteral("certificate"), QStringLiteral("key"), key()});
  ASSERT_EQ(made.code, 0) << show(made);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(key()).constData(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second call on the same path must be refused with code 3; replacing the key would make
  // earlier certificates fail against its public half.
  const CliRun again = cli({QStringLiteral("certificate"), QStringLiteral("key"), key()});
  EXPECT_EQ(again.code, 3) << show(again);

  SimProcess sim({QStringLiteral("--type"), QStringLiteral("singleturn")});
  ASSERT_TRUE(sim.started());
  const CliRun r = program(sim.device(), {QStringLiteral("--json")});
  ASSERT_EQ(r.code, 0) << show(r);
  // The key's text must not leak into either output. It is trimmed because a line break at its end
  // could keep a leaked key from matching.
  EXPECT_FALSE(r.err.contains(QString::fromLatin1(contentOf(key()).trimmed()))) << show(r);
  EXPECT_FALSE(r.out.contains(QString::fromLatin1(contentOf(key()).trimmed()))) << show(r);
  // Its JSON Lines say where the certificate went.
  QJsonObject certified;
  // Each line is parsed by itself. One that is not a JSON object gives an empty object, which has
  // no event and is passed over.
  for (const QString &line : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
    if (o[QLatin1String("event")].toString() == QLatin1String("certified")) {
      EXPECT_TRUE(certified.isEmpty()) << "one certified event";
      certified = o;
    }
  }
  EXPECT_EQ(certified[QLatin1String("result")].toString(), QLatin1String("written")) << show(r);
  EXPECT_EQ(certified[QLatin1String("serial")].toString(), QLatin1String("EN-2027-000100"));

  const CliRun listed =
      cli({QStringLiteral("records"), QStringLiteral("--record"), db(), QStringLiteral("--json")});
  ASSERT_EQ(listed.code, 0) << show(listed);
  // The whole output is parsed as a single object, so this also relies on there being one record:
  // two lines would not parse and row would be empty.
  const QJsonObject row = QJsonDocument::fromJson(listed.out.trimmed().toUtf8()).object();
  EXPECT_EQ(row[QLatin1String("certificate")].toString(), QLatin1String("written"));
  const QStringList pdfs = QDir(folder()).entryList({QStringLiteral("*.pdf")}, QDir::Files);
  ASSERT_EQ(pdfs.size(), 1) << show(r);
  const QString pdf = QDir(folder()).filePath(pdfs[0]);
  EXPECT_TRUE(pdfs[0].startsWith(QLatin1String("EN-2027-000100_"))) << pdfs[0].toStdString();
  // Only the file names are compared, so it does not matter how the program spells the folder's
  // path.
  EXPECT_EQ(QFileInfo(certified[QLatin1String("path")].toString()).fileName(), pdfs[0]);

  CliRun text = runProgram(QStringLiteral("pdftotext"),
                           {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
  ASSERT_EQ(text.code, 0) << show(text);
  QStringList lines;
  for (const QString &l : text.out.split(QLatin1Char('\n'))) {
    // The -layout option pads the text with runs of spaces to keep the page's columns.
    // simplified() reduces each run to one space and trims the ends, so a label and its value
    // match the expected lines.
    lines << l.simplified();
  }
  // Gives an empty string for a missing or non-text column. A line such as "Part: " would then end
  // in a space, which no simplified line does, so a missing value fails the comparison instead of
  // passing unnoticed.
  const auto s = [&row](const char *column) { return row[QLatin1String(column)].toString(); };
  // Built from the record rather than from fixed texts, so the page is held to what the database
  // says.
  const QStringList expected{
      "Serial number: " + s("serial"),
      "Part: " + s("part"),
      "Revision: " + QString::number(row[QLatin1String("revision")].toInt()),
      "Device type: " + s("device"),
      "Configuration written and read back: " + s("device") + ", " + s("output_code") +
          " code, full scale " + QString::number(row[QLatin1String("full_scale")].toInteger()),
      "Station: " + s("station"),
      "Operator: " + s("operator"),
      "Time (UTC): " + s("time"),
      "Tool version: " + s("tool_version"),
      "Parameter file SHA-256: " + s("file_sha256"),
      "Record: " + s("run") + "/" + QString::number(row[QLatin1String("attempt")].toInt()),
  };
  for (const QString &line : expected) {
    EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\n" << text.out.toStdString();
  }
  // The lines above only prove that page and record agree; this ties the record to the parameter
  // file written in SetUp.
  EXPECT_EQ(s("part"), QLatin1String("ENC-58 S"));

  // The page's DataMatrix, drawn and read back: the serial number and the record's id.
  const QString png = dir_.filePath(QStringLiteral("page"));
  // With -singlefile, pdftoppm adds .png to the name it is given and no page number, so png is
  // passed here without an extension and dmtxread gets it with one.
  const CliRun drawn =
      runProgram(QStringLiteral("pdftoppm"),
                 {QStringLiteral("-r"), QStringLiteral("150"), QStringLiteral("-png"),
                  QStringLiteral("-singlefile"), pdf, png});
  ASSERT_EQ(drawn.code, 0) << show(drawn);
  const CliRun read =
      runProgram(QStringLiteral("dmtxread"), {QStringLiteral("-N1"), png + QStringLiteral(".png")});
  EXPECT_EQ(read.code, 0) << show(read);
  // The line break between the serial number and the record's id is part of the symbol's content,
  // so the output is compared as a whole.
  EXPECT_EQ(read.out, s("serial") + "\n" + s("run") + "/" +
                          QString::number(row[QLatin1String("attempt")].toInt()))
      << show(read);

  // The untouched certificate has to pass first; otherwise the refusals below would prove nothing.
  const CliRun valid = verify(pdf);
  EXPECT_EQ(valid.code, 0) << show(valid);
  EXPECT_TRUE(valid.err.contains(QLatin1String("is valid: the certificate of EN-2027-000100")))
      << show(valid);

  // The serial number changed in the embedded facts, as an editor would.
  QByteArray bytes = contentOf(pdf);
  // The opening tag is 12 characters long, so open is the first byte after it.
  const qsizetype open = bytes.indexOf("<ssi:signed>") + 12;
  const qsizetype close = bytes.indexOf("</ssi:signed>");
  // If the tag is not found, indexOf gives -1 and open becomes 11, which stops the test here
  // before the bytes are edited at a wrong place.
  ASSERT_GT(open, 12);
  QJsonObject facts =
      QJsonDocument::fromJson(QByteArray::fromBase64(bytes.mid(open, close - open))).object();
  // toObject() returns a copy, so the changed values have to be put back into the outer object.
  // Its other members stay as they were.
  QJsonObject values = facts[QLatin1String("facts")].toObject();
  values.insert(QStringLiteral("serial"), QStringLiteral("EN-2027-000999"));
  facts.insert(QStringLiteral("facts"), values);
  bytes.replace(open, close - open, QJsonDocument(facts).toJson(QJsonDocument::Compact).toBase64());
  const QString changed = dir_.filePath(QStringLiteral("changed.pdf"));
  {
    // The block closes the file, and so flushes it, before verify reads it from another process.
    QFile out(changed);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
  }
  const CliRun bad = verify(changed);
  EXPECT_EQ(bad.code, 1) << show(bad);
  // The message has to name the fact that was changed, not just report a mismatch.
  EXPECT_TRUE(bad.err.contains(QLatin1String("changed since it was signed: Serial number")))
      << show(bad);

  // Another key's public half.
  const QString other = dir_.filePath(QStringLiteral("other.key"));
  // The original certificate is checked here, not the changed one, so the key is the only thing
  // that differs from the valid check.
  ASSERT_EQ(cli({QStringLiteral("certificate"), QStringLiteral("key"), other}).code, 0);
  const CliRun foreign = cli({QStringLiteral("certificate"), QStringLiteral("verify"), pdf,
                              QStringLiteral("--public-key"), other + QStringLiteral(".pub")});
  EXPECT_EQ(foreign.code, 1) << show(foreign);
  EXPECT_TRUE(foreign.err.contains(QLatin1String("not signed with this public key")))
      << show(foreign);
}

// A line sets its certificates' folder and key once, in the settings file; a key set there alone
// asks for no certificates.
TEST_F(CertificateRun, TheSettingsFileGivesTheFolderAndTheKey) {
  ASSERT_EQ(cli({QStringLiteral("certificate"), QStringLiteral("key"), key()}).code, 0);
  // Truncate matters on the second call, whose shorter text would otherwise leave the end of the
  // first behind. The check is an EXPECT because a fatal ASSERT returns void, which a lambda that
  // returns the path does not allow.
  const auto settings = [this](const QByteArray &json) {
    const QString path = dir_.filePath(QStringLiteral("ssi-cli.json"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(json);
    return path;
  };
  // Gives neither --certificates nor --signing-key, so both can come only from the settings file.
  const auto run = [this](const QString &config, const QString &port) {
    return cli({QStringLiteral("--config"), config, QStringLiteral("--timeout"),
                QStringLiteral("400"), QStringLiteral("program"), file(), QStringLiteral("--count"),
                QStringLiteral("1"), QStringLiteral("--serial-from"),
                QStringLiteral("EN-2027-000100"), QStringLiteral("--record"), db(),
                QStringLiteral("--port"), port});
  };
  SimProcess sim({QStringLiteral("--type"), QStringLiteral("singleturn")});
  ASSERT_TRUE(sim.started());
  const QJsonObject line{{"certificates", folder()}, {"signing_key", key()}};
  const CliRun both = run(settings(QJsonDocument(line).toJson()), sim.device());
  ASSERT_EQ(both.code, 0) << show(both);
  const QStringList pdfs = QDir(folder()).entryList({QStringLiteral("*.pdf")}, QDir::Files);
  ASSERT_EQ(pdfs.size(), 1) << show(both);
  EXPECT_TRUE(pdfs[0].startsWith(QLatin1String("EN-2027-000100_"))) << pdfs[0].toStdString();
  EXPECT_EQ(verify(QDir(folder()).filePath(pdfs[0])).code, 0);

  // A second simulator, so that this run does not meet the encoder the first one has already
  // programmed.
  SimProcess next({QStringLiteral("--type"), QStringLiteral("singleturn")});
  ASSERT_TRUE(next.started());
  const CliRun keyOnly =
      run(settings(QJsonDocument(QJsonObject{{"signing_key", key()}}).toJson()), next.device());
  ASSERT_EQ(keyOnly.code, 0) << show(keyOnly);
  // Still the one certificate of the first run: the second run succeeded and added none.
  EXPECT_EQ(QDir(folder()).entryList({QStringLiteral("*.pdf")}, QDir::Files).size(), 1);
}

// A key that cannot be used stops the run before any port, record or certificate.
TEST_F(CertificateRun, AnOpenOrMissingKeyFileRefusesTheRunBeforeAnythingIsWritten) {
  ASSERT_EQ(cli({QStringLiteral("certificate"), QStringLiteral("key"), key()}).code, 0);
  // The key itself stays valid; read access for group and others is enough for the refusal.
  ASSERT_EQ(::chmod(QFile::encodeName(key()).constData(), 0644), 0);
  // /dev/null is no encoder, but the key is checked before the port is used, so the run has to
  // fail on the key and no simulator is needed.
  const CliRun open = program(QStringLiteral("/dev/null"));
  EXPECT_EQ(open.code, 2) << show(open);
  EXPECT_TRUE(open.err.contains(QStringLiteral("--signing-key: the signing key %1 may be read by "
                                               "others (mode 0644)")
                                    .arg(key())))
      << show(open);
  EXPECT_FALSE(open.err.contains(QString::fromLatin1(contentOf(key()).trimmed()))) << show(open);

  ASSERT_TRUE(QFile::remove(key()));
  const CliRun missing = program(QStringLiteral("/dev/null"));
  EXPECT_EQ(missing.code, 2) << show(missing);
  EXPECT_TRUE(missing.err.contains(QLatin1String("cannot open the signing key"))) << show(missing);
  // Checked after both refused runs, so neither may have created the records file or put anything
  // into the certificates' folder.
  EXPECT_FALSE(QFile::exists(db()));
  EXPECT_TRUE(QDir(folder()).isEmpty());

  // A folder without a signing key, either on its own, is a usage error and ends with the same
  // code 2 as an unusable key.
  const CliRun alone = cli({QStringLiteral("program"), file(), QStringLiteral("--serial-from"),
                            QStringLiteral("EN-1"), QStringLiteral("--certificates"), folder()});
  EXPECT_EQ(alone.code, 2) << show(alone);
  EXPECT_TRUE(alone.err.contains(QLatin1String("go together"))) << show(alone);
}

} // namespace
} // namespace ssi::test

// Certificates: the signing keys and their refusals, the signed facts and a changed one named,
// the file names a serial number gives, and the writer on a full disk.
#include "platform/qt_timer.h"
#include "production/certificate.h"
#include "support/file_size_limit.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace ssi::test {
namespace {

using production::CertificateFacts;
using production::Record;
using production::SigningKey;

// The values here come back word for word in the expectations below: the list of facts, the file
// names and the page text. The run's first eight characters and the attempt, for example, give the
// "0f1e2d3c-4" in the file names, so a change here has to be followed there.
Record verifiedRecord() {
  Record r;
  r.run = QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  r.attempt = 4;
  // The 250 milliseconds show that the fraction survives into the signed time,
  // 2027-01-02T08:30:01.250Z.
  r.time = QDateTime(QDate(2027, 1, 2), QTime(8, 30, 1, 250), Qt::UTC);
  r.station = QStringLiteral("B");
  r.serial = QStringLiteral("EN-2027-000100");
  r.operatorName = QStringLiteral("jo");
  r.toolVersion = QStringLiteral("1.0.0");
  r.fileSha256 = QStringLiteral("ab12");
  r.deviceType = QStringLiteral("multiturn24");
  r.outputCode = QStringLiteral("gray");
  r.fullScale = 8192;
  r.turns = 4096;
  // The two literals join into one JSON object, the configuration found before programming. Its
  // values differ from the new ones (binary against gray, 16777216 against 8192), so a certificate
  // that mixed up the two configurations would fail the list of facts.
  r.before = QStringLiteral(R"({"device":"multiturn24","full_scale":16777216,"output_code":)"
                            R"("binary","programmed":false,"turns":4096})");
  r.result = production::AttemptResult::Verified;
  r.part = QStringLiteral("EN58-MT");
  r.revision = 3;
  return r;
}

// The mask leaves only the permission bits, since st_mode also carries the file type. If stat
// fails, the failure is recorded and the zeroed struct gives 0.
mode_t modeOf(const QString &path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  return st.st_mode & 0777;
}

// A file that cannot be opened reads as empty, so where absence matters the tests ask
// QFile::exists instead.
QByteArray contentOf(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class Certificates : public ::testing::Test {
protected:
  // The order counts: the pair has to exist before either half can be loaded. A failed ASSERT here
  // keeps the test body from running with a null key.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    QString error;
    ASSERT_TRUE(production::makeSigningKeyPair(keyPath(), error)) << error.toStdString();
    key_ = SigningKey::load(keyPath(), error);
    ASSERT_NE(key_, nullptr) << error.toStdString();
    publicKey_ = production::loadPublicKey(keyPath() + QStringLiteral(".pub"), error);
    ASSERT_FALSE(publicKey_.isEmpty()) << error.toStdString();
  }
  QString keyPath() const { return dir_.filePath(QStringLiteral("line.key")); }

  // Declared first and so destroyed last: the folder with the key files is removed after the
  // loaded key is gone.
  QTemporaryDir dir_;
  std::unique_ptr<SigningKey> key_;
  QByteArray publicKey_;
};

TEST_F(Certificates, AKeyPairIsTheOwnersAloneAndNeverMadeOverAnExistingFile) {
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  EXPECT_EQ(modeOf(keyPath() + QStringLiteral(".pub")), 0644u);
  // Even with a umask that would leave the secret key readable... and one that would leave it
  // less than the owner's: the mode is 0600.
  const mode_t old = ::umask(0);
  QString error;
  const QString loose = dir_.filePath(QStringLiteral("loose.key"));
  // EXPECT rather than ASSERT, because an ASSERT would return at once and leave the umask at 0 for
  // the rest of the process.
  EXPECT_TRUE(production::makeSigningKeyPair(loose, error)) << error.toStdString();
  ::umask(old);
  EXPECT_EQ(modeOf(loose), 0600u);

  // Either half taken: refused, both left as they were.
  const QByteArray secret = contentOf(keyPath());
  // Both halves are read before the refused attempts, so that the comparison at the end shows a
  // rewrite even if the new content were a valid key too.
  const QByteArray pub = contentOf(keyPath() + QStringLiteral(".pub"));
  EXPECT_FALSE(production::makeSigningKeyPair(keyPath(), error));
  EXPECT_TRUE(error.contains(QLatin1String("exists already"))) << error.toStdString();
  const QString onlyPublic = dir_.filePath(QStringLiteral("other.key"));
  // Only the public name is taken here and the secret name is free. The refusal therefore has to
  // look at both names, and must not leave a new secret key behind.
  ASSERT_TRUE(QFile::copy(keyPath() + QStringLiteral(".pub"), onlyPublic + QStringLiteral(".pub")));
  EXPECT_FALSE(production::makeSigningKeyPair(onlyPublic, error));
  EXPECT_FALSE(QFile::exists(onlyPublic)) << "no secret key without its public half";
  EXPECT_EQ(contentOf(keyPath()), secret);
  EXPECT_EQ(contentOf(keyPath() + QStringLiteral(".pub")), pub);
}

TEST_F(Certificates, AKeyFileThatOthersMayReadOrThatIsMissingOrNoKeyIsRefused) {
  // Trimmed, because with a trailing newline the search in the error text below would miss a key
  // quoted without it.
  const QByteArray secret = contentOf(keyPath()).trimmed();
  const QString link = dir_.filePath(QStringLiteral("link.key"));
  // The link leads to a good key with mode 0600, so being a link is the only ground for refusing
  // it.
  ASSERT_TRUE(QFile::link(keyPath(), link));
  const QString junk = dir_.filePath(QStringLiteral("junk.key"));
  {
    QFile f(junk);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a key\n");
    // Owner-only, so that the refusal comes from the content and not from the mode.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  }
  struct Case {
    QString path;
    mode_t mode; // 0: as it is
    const char *says;
  };
  // 0640 and 0604 let the group or others read; 0620 only lets the group write and is refused in
  // the same words. The link, the folder and the missing file keep mode 0, which skips the chmod
  // in the loop.
  const std::vector<Case> cases{
      {keyPath(), 0640, "may be read by others (mode 0640)"},
      {keyPath(), 0604, "may be read by others (mode 0604)"},
      {keyPath(), 0620, "may be read by others (mode 0620)"},
      {dir_.filePath(QStringLiteral("missing.key")), 0, "cannot open the signing key"},
      {link, 0, "is a link"},
      {dir_.path(), 0, "is not a file"},
      {junk, 0, "holds no signing key"},
  };
  for (const Case &c : cases) {
    if (c.mode != 0) {
      ASSERT_EQ(::chmod(QFile::encodeName(c.path).constData(), c.mode), 0);
    }
    QString error;
    EXPECT_EQ(SigningKey::load(c.path, error), nullptr) << c.says;
    EXPECT_TRUE(error.contains(QLatin1String(c.says))) << error.toStdString();
    EXPECT_FALSE(error.contains(QString::fromLatin1(secret))) << "the key is never said";
    // The cases share one key file, so its mode is put back after each. Left at 0620, it could
    // have the link case refused for the mode of the key behind the link.
    ASSERT_EQ(::chmod(QFile::encodeName(keyPath()).constData(), 0600), 0);
  }
}

TEST_F(Certificates, SignedFactsVerifyAndEveryChangedFactIsNamed) {
  const CertificateFacts facts = production::certificateFacts(verifiedRecord());
  const QByteArray signedFacts = production::signedFacts(facts, *key_);
  const production::Verdict ok = production::verifyFacts(signedFacts, publicKey_);
  ASSERT_TRUE(ok.valid) << ok.problem.toStdString();
  EXPECT_EQ(ok.facts, facts);
  // Label and value are joined into one line each, so the comparison pins the wording, the values
  // and the order of the facts together.
  QStringList values;
  for (const auto &f : facts) {
    values << f.label + QStringLiteral(": ") + f.value;
  }
  EXPECT_EQ(values, (QStringList{
                        "Serial number: EN-2027-000100",
                        "Part: EN58-MT",
                        "Revision: 3",
                        "Device type: multiturn24",
                        QStringLiteral("Configuration found: multiturn24, binary code, full "
                                       "scale 16777216, 4096 turns, not programmed"),
                        QStringLiteral("Configuration written and read back: multiturn24, gray "
                                       "code, full scale 8192, 4096 turns"),
                        "Station: B",
                        "Operator: jo",
                        "Time (UTC): 2027-01-02T08:30:01.250Z",
                        "Tool version: 1.0.0",
                        "Parameter file SHA-256: ab12",
                        "Record: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/4",
                    }));

  // Changes only the "facts" object and leaves the signatures as they were, so the edited fact no
  // longer matches what was signed. toObject() gives a copy; without the insert the edit would be
  // lost and the text would still verify.
  const auto edited = [&signedFacts](const std::function<void(QJsonObject &)> &edit) {
    QJsonObject o = QJsonDocument::fromJson(signedFacts).object();
    QJsonObject f = o.value(QStringLiteral("facts")).toObject();
    edit(f);
    o.insert(QStringLiteral("facts"), f);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
  };
  struct Case {
    const char *what;
    std::function<void(QJsonObject &)> edit;
    QStringList changed;
  };
  // The names expected are the labels, in the order of the certificate and not of the edit: "two"
  // changes the time first, yet the configuration is named first. A removed fact still has its
  // label, while an added one is known only by its key, "approved".
  const std::vector<Case> cases{
      {"serial", [](QJsonObject &f) { f.insert("serial", "EN-2027-000101"); }, {"Serial number"}},
      {"revision", [](QJsonObject &f) { f.insert("revision", "4"); }, {"Revision"}},
      {"two",
       [](QJsonObject &f) {
         f.insert("time", "2027-01-03T08:30:01.250Z");
         f.insert("written", "multiturn24, binary code, full scale 8192, 4096 turns");
       },
       {"Configuration written and read back", "Time (UTC)"}},
      {"removed", [](QJsonObject &f) { f.remove("operator"); }, {"Operator"}},
      {"added", [](QJsonObject &f) { f.insert("approved", "yes"); }, {"approved"}},
  };
  for (const Case &c : cases) {
    const production::Verdict v = production::verifyFacts(edited(c.edit), publicKey_);
    EXPECT_FALSE(v.valid) << c.what;
    // The lists are compared whole, so naming a fact that was not touched fails as well as missing
    // one that was.
    EXPECT_EQ(v.changed, c.changed) << c.what << ": " << v.problem.toStdString();
  }

  // Another key's public half: nothing is named, the key is.
  QString error;
  const QString other = dir_.filePath(QStringLiteral("other.key"));
  ASSERT_TRUE(production::makeSigningKeyPair(other, error));
  // The public key is a good one, only not the signer's. The verdict has to tell this from changed
  // facts: otherwise every fact would be listed as changed.
  const production::Verdict foreign = production::verifyFacts(
      signedFacts, production::loadPublicKey(other + QStringLiteral(".pub"), error));
  EXPECT_FALSE(foreign.valid);
  EXPECT_TRUE(foreign.changed.isEmpty());
  EXPECT_EQ(foreign.problem, QStringLiteral("it was not signed with this public key"));

  // A fact with its own signature brought over from another certificate of the same key.
  Record second = verifiedRecord();
  // Signed with the same key, so the signatures taken from it are genuine.
  second.serial = QStringLiteral("EN-2027-000200");
  const QJsonObject theirs =
      QJsonDocument::fromJson(production::signedFacts(production::certificateFacts(second), *key_))
          .object();
  QJsonObject mixed = QJsonDocument::fromJson(signedFacts).object();
  QJsonObject f = mixed.value(QStringLiteral("facts")).toObject();
  QJsonObject s = mixed.value(QStringLiteral("fact_signatures")).toObject();
  // The value moves together with its own signature. With the value alone this would be the
  // changed serial number of the cases above; with both, the fault lies in how the facts were
  // combined, and the problem text has to say so.
  f.insert("serial", theirs["facts"].toObject()["serial"]);
  s.insert("serial", theirs["fact_signatures"].toObject()["serial"]);
  // f and s are copies, so both have to be put back into the document before it is checked.
  mixed.insert("facts", f);
  mixed.insert("fact_signatures", s);
  const production::Verdict put =
      production::verifyFacts(QJsonDocument(mixed).toJson(QJsonDocument::Compact), publicKey_);
  EXPECT_FALSE(put.valid);
  EXPECT_EQ(put.problem, QStringLiteral("its facts were put together from other certificates"));
}

TEST_F(Certificates, TheFactsAreFoundInThePdfOnceAndThePageMustShowThemAll) {
  const CertificateFacts facts = production::certificateFacts(verifiedRecord());
  const QByteArray signedFacts = production::signedFacts(facts, *key_);
  const QByteArray xmp = production::certificateXmp(signedFacts);
  QString error;
  // A header, the packet and an end mark, with no objects or cross-reference table: the facts have
  // to be found in the bytes themselves. They must come back byte for byte, since the signatures
  // are checked on what is found.
  const QByteArray pdf = "%PDF-1.4\n" + xmp + "\n%%EOF\n";
  EXPECT_EQ(production::embeddedFacts(pdf, error), signedFacts) << error.toStdString();
  // An editor that wrote its own packet beside the first.
  const QByteArray other = production::certificateXmp(
      production::signedFacts(production::certificateFacts(Record{}), *key_));
  // Both sets are signed with the same key, so a good signature cannot decide between them. The
  // answer is none, not the first one found.
  EXPECT_EQ(production::embeddedFacts(pdf + other, error), std::nullopt);
  EXPECT_TRUE(error.contains(QLatin1String("2 different sets of facts")));
  EXPECT_EQ(production::embeddedFacts("%PDF-1.4\n%%EOF\n", error), std::nullopt);
  EXPECT_TRUE(error.contains(QLatin1String("no signed facts")));

  // Text as it might be taken from the page: a heading, then a label and a value with a run of
  // spaces between them. The check must accept that spacing and still notice a changed value.
  QString page = QStringLiteral("Certificate of programming\n\n");
  for (const auto &f : facts) {
    page += f.label + QStringLiteral(":          ") + f.value + QLatin1Char('\n');
  }
  EXPECT_EQ(production::factsNotOnPage(facts, page), QStringList());
  page.replace(QStringLiteral("EN58-MT"), QStringLiteral("EN58-ST"));
  // The pattern repeats the spacing written by the loop above. If the two differed, nothing would
  // be replaced and "Station" would not be reported.
  page.replace(QStringLiteral("Station:          B"), QStringLiteral("Station:          C"));
  EXPECT_EQ(production::factsNotOnPage(facts, page), (QStringList{"Part", "Station"}));
}

TEST(CertificateFileNames, ASerialNumberNeverNamesAnotherFolder) {
  // Slashes, spaces and control characters become underscores, and so does a leading dot:
  // "../../etc/x" turns into ".._.._etc_x" and then "_._.._etc_x". An empty serial number gives
  // "encoder", and 150 characters are cut to 100. The start of the run and the attempt follow,
  // which keeps the names of different attempts apart.
  const std::vector<std::pair<QString, QString>> cases{
      {"EN-2027-000100", "EN-2027-000100_0f1e2d3c-4.pdf"},
      {"../../etc/x", "_._.._etc_x_0f1e2d3c-4.pdf"},
      {"..", "_._0f1e2d3c-4.pdf"},
      {"EN\x01\n/x y", "EN___x_y_0f1e2d3c-4.pdf"},
      {"", "encoder_0f1e2d3c-4.pdf"},
      {QString(150, QLatin1Char('A')), QString(100, QLatin1Char('A')) + "_0f1e2d3c-4.pdf"},
  };
  for (const auto &[serial, name] : cases) {
    Record r = verifiedRecord();
    r.serial = serial;
    EXPECT_EQ(production::certificateFileName(r), name) << serial.toStdString();
  }
}

// The writer, with the program as its PDF writer: a file of its own, never over a link, and none
// at all on a full disk.
TEST_F(Certificates, TheWriterWritesANewFileOnlyAndNothingOnAFullDisk) {
  const QString folder = dir_.filePath(QStringLiteral("certificates"));
  ASSERT_TRUE(QDir().mkpath(folder));
  QString error;
  // Declared before the writer that is given it, so it is still there when the writer is
  // destroyed.
  QtTimerFactory timers;
  production::CertificateWriter writer({folder, QStringLiteral(SSI_CLI_PATH)},
                                       SigningKey::load(keyPath(), error), timers);
  // The answer comes through a callback on the event loop, so the loop has to be turned here until
  // it arrives. After 30 seconds the reason reads "no answer", which is not empty and so cannot
  // pass for success.
  const auto write = [&writer](const Record &r) {
    std::optional<std::pair<QString, QString>> got;
    writer.write(r, [&got](const QString &path, const QString &why) { got.emplace(path, why); });
    QElapsedTimer waited;
    waited.start();
    while (!got && waited.elapsed() < 30000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return got.value_or(std::make_pair(QString(), QStringLiteral("no answer")));
  };

  Record r = verifiedRecord();
  const auto [path, why] = write(r);
  ASSERT_TRUE(why.isEmpty()) << why.toStdString();
  // The path reported is the final one, built from the folder and the name for this record.
  EXPECT_EQ(path, QDir(folder).filePath(production::certificateFileName(r)));
  EXPECT_TRUE(contentOf(path).startsWith("%PDF-"));
  const auto embedded = production::embeddedFacts(contentOf(path), error);
  ASSERT_TRUE(embedded) << error.toStdString();
  // The writer loaded the key file for itself; its facts must still verify with the public half
  // the fixture holds.
  EXPECT_TRUE(production::verifyFacts(*embedded, publicKey_).valid);

  // The same record again: the file there is left alone.
  const QByteArray first = contentOf(path);
  // The run and attempt are unchanged, so the name is the same and the second write meets the
  // first file.
  EXPECT_TRUE(write(r).second.contains(QLatin1String("exists already")));
  EXPECT_EQ(contentOf(path), first);

  // A link where the next one goes is not followed.
  r.attempt = 5;
  const QString outside = dir_.filePath(QStringLiteral("outside"));
  // Attempt 5 gives a name not used yet. The link's target does not exist, so an existence check
  // that follows links would call the name free, and opening it for writing would create the file
  // outside the folder.
  ASSERT_TRUE(QFile::link(outside, QDir(folder).filePath(production::certificateFileName(r))));
  EXPECT_TRUE(write(r).second.contains(QLatin1String("exists already")));
  EXPECT_FALSE(QFile::exists(outside));

  // A full disk: said, and nothing is left behind.
  r.attempt = 6;
  // Declared outside the block, so that the result can be checked once the limit object is gone.
  std::pair<QString, QString> full;
  {
    const FileSizeLimit limit(0);
    ASSERT_TRUE(limit.ok());
    full = write(r);
  }
  EXPECT_TRUE(full.first.isEmpty());
  // The message must name the certificate's final path, not that of some file used on the way
  // there.
  EXPECT_TRUE(full.second.startsWith(QStringLiteral("cannot write ") +
                                     QDir(folder).filePath(production::certificateFileName(r))))
      << full.second.toStdString();
  // QDir::System is needed to list a link whose target is missing, and QDir::Hidden would show a
  // leftover whose name begins with a dot. The two entries are the file of attempt 4 and the link
  // of attempt 5; attempt 6 has left none.
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden).size(), 2)
      << "the first certificate and the link only";
}

} // namespace
} // namespace ssi::test

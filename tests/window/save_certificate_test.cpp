// File > Save Certificate… through the real window on the encoder model: offered only while a
// whole read stands, a certificate that ssi-cli certificate verify takes, and what is refused.
#include "certify/certificate_menu.h"
#include "production/certificate.h"
#include "support/cli_run.h"
#include "support/encoder_far_end.h"
#include "support/file_size_limit.h"
#include "support/harness.h"

#include "config/parameter_file.h"
#include "platform/link_observer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using namespace ssi;
using namespace ssi::test;

namespace {

// Differs from the model's multiturn24 defaults in code, full scale and turns (binary, 8192 and 16
// against gray, 16777216 and 4096), so a certificate that mixed up what was found and what was
// written would show it.
const QString kPartFile = QStringLiteral(
    R"({"device": "multiturn24", "output_code": "binary", "full_scale": 8192, "turns": 16,
        "part": "EN58-MT/16", "revision": 3, "released": true})");

// A file that cannot be opened gives the same empty array as an empty one, so a comparison of
// contents means something only where the file is known to exist.
QByteArray contentOf(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Member order matters: the menu takes its hook from the observers, so they are built before it
// and destroyed after it. The form in the harness outlives both, which is why TearDown detaches
// the observers first.
class SaveCertificate : public ::testing::Test {
protected:
  // Sends user-scope settings to a temporary folder shared by the suite, so that the signing key
  // the menu remembers stays out of the settings of whoever runs the tests.
  static void SetUpTestSuite() {
    settingsDir = new QTemporaryDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir->path());
  }
  static void TearDownTestSuite() {
    delete settingsDir;
    settingsDir = nullptr;
  }

  void SetUp() override {
    // The settings outlive a single test. A key remembered by an earlier one would suppress the
    // key dialog, and the picks queued for save() would then go to the wrong dialogs.
    QSettings().remove(QLatin1String(CertificateMenu::kSigningKeySetting));
    h.form->setLinkObserver(&onlookers);
    h.form->onParameterFileOpened = [this](const ParseResult &file) {
      menu.parameterFileOpened(file);
    };
    QString error;
    // Writes the private key to keyPath() and the public one beside it with ".pub" added, the name
    // that verify() and factsOf() rely on.
    ASSERT_TRUE(production::makeSigningKeyPair(keyPath(), error)) << error.toStdString();
  }

  void TearDown() override { h.form->setLinkObserver(nullptr); }

  QString keyPath() const { return dir.filePath(QStringLiteral("bench.key")); }
  QString path(const char *name) const { return dir.filePath(QLatin1String(name)); }
  // Looked up by object name at each call; the result is null if the menu has made no such action,
  // and callers use it unchecked.
  QAction *item() const { return h.form->findChild<QAction *>(QStringLiteral("SaveCertificate")); }
  void trigger(const char *name) {
    QAction *a = h.form->findChild<QAction *>(QLatin1String(name));
    // A failed assertion here returns from this helper alone; the test that called it goes on.
    ASSERT_NE(a, nullptr) << name;
    a->trigger();
  }
  // The button toggles: clicked while connected, it disconnects. Call this only when the port is
  // closed. The second on the harness clock lets the configuration be read to its end.
  void connect() {
    h.form->Button_Open->click();
    h.advance(1000);
  }
  void read() {
    h.form->Button_Read->click();
    h.advance(1000);
  }
  QString file(const char *name, const QString &content) {
    QFile out(path(name));
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(content.toUtf8());
    return out.fileName();
  }
  // Saves with this serial number, picking the files in order for the dialogs that ask.
  void save(const QString &serial, const QStringList &picks) {
    // The answers are queued before the trigger because the dialogs open, and take them, while it
    // runs. assign() also drops picks left over from an earlier save.
    h.dialogs.typed = serial;
    h.files.answers.assign(picks.begin(), picks.end());
    item()->trigger();
  }
  // ssi-cli's verdict of a saved certificate.
  CliRun verify(const QString &pdf) const {
    return runProgram(QStringLiteral(SSI_CLI_PATH),
                      {QStringLiteral("certificate"), QStringLiteral("verify"), pdf,
                       QStringLiteral("--public-key"), keyPath() + QStringLiteral(".pub")});
  }
  // The facts a certificate holds, by key, once their signature has held.
  std::map<QString, QString> factsOf(const QString &pdf) const {
    QString error;
    // When nothing can be extracted, the empty array given to the check fails it, so the test
    // reports a problem instead of reading an empty optional.
    const auto embedded = production::embeddedFacts(contentOf(pdf), error);
    EXPECT_TRUE(embedded) << error.toStdString();
    QString keyError;
    const production::Verdict v = production::verifyFacts(
        embedded.value_or(QByteArray()),
        production::loadPublicKey(keyPath() + QStringLiteral(".pub"), keyError));
    EXPECT_TRUE(v.valid) << v.problem.toStdString();
    std::map<QString, QString> facts;
    for (const auto &f : v.facts) {
      facts[f.key] = f.value;
    }
    return facts;
  }
  // Gives one "text / caption" line per box shown since the last clear, and an empty string for
  // none. A box with no text starts with " / ".
  std::string boxes() const {
    QStringList lines;
    for (const auto &b : h.dialogs.shown) {
      lines << b.text + " / " + b.caption;
    }
    return lines.join('\n').toStdString();
  }

  static inline QTemporaryDir *settingsDir = nullptr;
  QTemporaryDir dir;
  Harness h;
  EncoderFarEnd encoder{h, sim::defaultConfig(DeviceMultiturn24)};
  LinkObservers onlookers;
  // Station, operator, tool version and clock are fixed, so the facts can be compared exactly:
  // QTime(5, 6, 7, 8) becomes 05:06:07.008Z.
  CertificateMenu menu{*h.form,
                       {QStringLiteral("bench-7"), QStringLiteral("jo"), QStringLiteral("1.0.0"),
                        [] { return QDateTime(QDate(2027, 3, 4), QTime(5, 6, 7, 8), Qt::UTC); }},
                       onlookers.hook()};
};

// Takes one window through each event that makes or ends a whole read: connect, a read in
// progress, a write, a failed read, disconnect and a lost cable. After most of them a new read
// must bring the item back.
TEST_F(SaveCertificate, IsOfferedOnlyWhileAWholeReadOfTheEncoderStands) {
  QStringList items;
  for (QAction *a : h.form->menuBar()->actions().first()->menu()->actions()) {
    items << (a->isSeparator() ? QStringLiteral("-") : a->text());
  }
  EXPECT_EQ(items.join('|'), "Open Configuration…|Save Configuration…|Save Certificate…|-|Quit");
  QFile manual(QStringLiteral(SSI_MANUAL));
  ASSERT_TRUE(manual.open(QIODevice::ReadOnly));
  EXPECT_TRUE(QString::fromUtf8(manual.readAll()).contains("<b>Save Certificate&hellip;</b>"));

  EXPECT_FALSE(item()->isEnabled()) << "before any read";
  connect(); // Connect reads the configuration
  EXPECT_TRUE(item()->isEnabled());

  // A read under way: from its first answer until its last.
  encoder.model.config().latencyMs = 10;
  h.form->Button_Read->click();
  // With 10 ms of latency the first answer arrives at 10 ms, and the next request follows it, so
  // its answer is not due before 20 ms. At 15 ms the read therefore stands between the two.
  h.advance(15);
  EXPECT_EQ(h.form->state.ChainAfterOutputMode, 1) << "the device type is in, the rest is not";
  EXPECT_FALSE(item()->isEnabled());
  h.advance(1000);
  EXPECT_TRUE(item()->isEnabled());
  encoder.model.config().latencyMs = 0;

  // Written: not until it is read back.
  h.form->Button_Write->click();
  h.advance(1000);
  // The boxes have not been cleared since the test began, so this also shows that the connect and
  // the reads before it opened none.
  ASSERT_EQ(boxes(), " / Encoder Programmed Succsesfully");
  EXPECT_FALSE(item()->isEnabled());
  read();
  EXPECT_TRUE(item()->isEnabled());

  // A read that stops half way leaves nothing to certify.
  encoder.model.config().faultId = ParamFullScale;
  // The item was enabled by the read before, so this checks that a failed read withdraws an
  // earlier good one. A faultId of -1 below matches no parameter and ends the fault.
  encoder.model.config().faultStatus = 3;
  read();
  EXPECT_FALSE(item()->isEnabled());
  encoder.model.config().faultId = -1;
  read();
  EXPECT_TRUE(item()->isEnabled());

  h.form->Button_Open->click(); // Disconnect
  EXPECT_FALSE(item()->isEnabled());
  connect();
  EXPECT_TRUE(item()->isEnabled());
  h.port.pullCable();
  h.advance(100);
  EXPECT_FALSE(item()->isEnabled());
}

// Opened, written and read back: the certificate tells what was found, what was written, and the
// file's part, and ssi-cli takes it.
TEST_F(SaveCertificate, AWrittenEncodersCertificateVerifiesWithTheCommandLine) {
  // The order is the point: Connect reads what the encoder held, the write changes it, and the
  // read back enables the item again.
  connect();
  const QString partFile = file("part.json", kPartFile);
  h.files.chosen = partFile;
  trigger("OpenConfiguration");
  h.form->Button_Write->click();
  h.advance(1000);
  read();
  // Removes the box that reported the write, so that the checks below see the boxes of the save
  // alone.
  h.dialogs.clear();

  const QString pdf = path("EN-2027-000042.pdf");
  // The space in front and the carriage return behind must be trimmed; the facts below hold the
  // bare number.
  save(QStringLiteral(" EN-2027-000042\r"), {keyPath(), pdf});
  ASSERT_EQ(boxes(), "");
  ASSERT_EQ(h.dialogs.asked.size(), 1u);
  EXPECT_EQ(h.dialogs.asked[0].caption, "Save Certificate");
  ASSERT_EQ(h.files.requests.size(), 3u); // the parameter file, the key, the certificate
  EXPECT_EQ(h.files.requests[1].caption, "Signing Key");
  EXPECT_FALSE(h.files.requests[1].save);
  EXPECT_EQ(h.files.requests[2].caption, "Save Certificate");
  EXPECT_TRUE(h.files.requests[2].save);

  const CliRun run = verify(pdf);
  EXPECT_EQ(run.code, 0) << show(run);
  EXPECT_TRUE(run.err.contains("is valid: the certificate of EN-2027-000042")) << show(run);

  const auto facts = factsOf(pdf);
  // The whole map is compared, so an additional fact fails the test just as a missing or changed
  // one does.
  const std::map<QString, QString> expected{
      {"serial", "EN-2027-000042"},
      {"part", "EN58-MT/16"},
      {"revision", "3"},
      {"device", "multiturn24"},
      {"before", "multiturn24, gray code, full scale 16777216, 4096 turns, programmed"},
      {"written", "multiturn24, binary code, full scale 8192, 16 turns"},
      {"station", "bench-7"},
      {"operator", "jo"},
      {"time", "2027-03-04T05:06:07.008Z"},
      {"tool_version", "1.0.0"},
      {"file_sha256",
       QString::fromLatin1(
           QCryptographicHash::hash(contentOf(partFile), QCryptographicHash::Sha256).toHex())},
      {"record", "not recorded"},
  };
  EXPECT_EQ(facts, expected);

  // The key that signed is kept: the next certificate asks for its file name alone.
  h.files.requests.clear();
  // One pick is enough now. Had the key been asked for again, its dialog would have taken this
  // path and a second request would have been counted.
  const QString again = path("again.pdf");
  save(QStringLiteral("EN-2027-000043"), {again});
  EXPECT_EQ(boxes(), "");
  ASSERT_EQ(h.files.requests.size(), 1u);
  EXPECT_TRUE(h.files.requests[0].save);
  EXPECT_EQ(verify(again).code, 0) << show(verify(again));
}

// Only read: found and nothing written; a file names the part only of an encoder that holds its
// configuration.
TEST_F(SaveCertificate, AnEncoderOnlyReadIsCertifiedAsFoundWithNothingWritten) {
  connect();
  h.files.chosen = file("part.json", kPartFile); // not what the encoder holds
  trigger("OpenConfiguration");
  save(QStringLiteral("EN-1"), {keyPath(), path("read.pdf")});
  ASSERT_EQ(boxes(), "");
  // Not const, because operator[] inserts missing keys. A fact that is absent therefore reads as
  // an empty string, like one that is present but empty.
  auto facts = factsOf(path("read.pdf"));
  EXPECT_EQ(facts["before"], "multiturn24, gray code, full scale 16777216, 4096 turns, programmed");
  EXPECT_EQ(facts["written"], "nothing written");
  EXPECT_EQ(facts["part"], "");
  EXPECT_EQ(facts["revision"], "");
  EXPECT_EQ(facts["file_sha256"], "");

  // The same values the encoder holds, so this file may name the part although nothing was
  // written.
  h.files.chosen = file("held.json", QStringLiteral(R"({"device": "multiturn24",
      "output_code": "gray", "full_scale": 16777216, "turns": 4096, "part": "EN58-MT"})"));
  trigger("OpenConfiguration");
  save(QStringLiteral("EN-2"), {path("held.pdf")});
  facts = factsOf(path("held.pdf"));
  EXPECT_EQ(facts["part"], "EN58-MT");
  EXPECT_EQ(facts["written"], "nothing written");
  // SHA-256 gives 32 bytes, which is 64 hexadecimal digits.
  EXPECT_EQ(facts["file_sha256"].size(), 64);

  // Another encoder in its place, read without a write: what is found is its own.
  encoder.model.config() = sim::defaultConfig(DeviceSingleturn);
  // Read over the same connection. The part named by held.json must not pass to the new encoder,
  // whose configuration differs from that file.
  read();
  save(QStringLiteral("EN-3"), {path("other.pdf")});
  facts = factsOf(path("other.pdf"));
  EXPECT_EQ(facts["device"], "singleturn");
  EXPECT_TRUE(facts["before"].startsWith("singleturn, ")) << facts["before"].toStdString();
  EXPECT_EQ(facts["part"], "");
  EXPECT_EQ(verify(path("other.pdf")).code, 0);
}

// A key file others may read is refused with the command line's own words, and asked for again
// next time; a refused serial number, a cancelled dialog and a full disk leave no certificate.
TEST_F(SaveCertificate, RefusalsLeaveNoCertificate) {
  connect();
  ASSERT_TRUE(QFile::setPermissions(keyPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ReadOther));
  const QString pdf = path("refused.pdf");
  save(QStringLiteral("EN-1"), {keyPath(), pdf});
  const QString parameters = file("p.json", kPartFile);
  QDir().mkdir(path("certs"));
  // The command line gets the same key file, so its wording can be compared with the box. It must
  // stop at the key, before the port matters.
  const CliRun cli = runProgram(
      QStringLiteral(SSI_CLI_PATH),
      {QStringLiteral("program"), parameters, QStringLiteral("--certificates"), path("certs"),
       QStringLiteral("--signing-key"), keyPath(), QStringLiteral("--serial-from"),
       QStringLiteral("EN-1"), QStringLiteral("--port"), QStringLiteral("/dev/null")});
  ASSERT_EQ(cli.code, 2) << show(cli);
  // Keeps what follows the option's name. The next assertion makes sure that the refusal was about
  // the permissions and not some other error with exit code 2.
  const QString said = cli.err.trimmed().section(QStringLiteral("--signing-key: "), 1);
  ASSERT_TRUE(said.contains("may be read by others")) << show(cli);
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].text, said);
  EXPECT_EQ(h.dialogs.shown[0].caption, "Error");
  EXPECT_FALSE(QFile::exists(pdf));
  ASSERT_TRUE(QFile::setPermissions(keyPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
  h.files.requests.clear();
  save(QStringLiteral("EN-1"), {keyPath(), pdf});
  ASSERT_EQ(h.files.requests.size(), 2u) << "the refused key is asked for again";
  EXPECT_EQ(h.files.requests[0].caption, "Signing Key");
  EXPECT_EQ(verify(pdf).code, 0);

  // No serial stands for a cancelled dialog. The box is the expected beginning of the text, since
  // the system's own reason may follow it; an empty one means that no box may open.
  struct Case {
    const char *what;
    std::optional<QString> serial;
    QStringList picks;
    std::string box;
  };
  const QString none = path("none.pdf");
  const std::vector<Case> cases{
      {"control characters",
       QStringLiteral("EN-\x1b[2J"),
       {none},
       "This serial number is refused: it holds control characters. / Message"},
      {"a blank serial number",
       QStringLiteral("  "),
       {none},
       "A certificate names the encoder's serial number: none was given. / Message"},
      {"the serial number's dialog cancelled", std::nullopt, {none}, ""},
      {"the file's dialog cancelled", QStringLiteral("EN-5"), {QString()}, ""},
      {"a folder that is not there",
       QStringLiteral("EN-5"),
       {path("no/such.pdf")},
       QStringLiteral("Cannot write \"%1\": ").arg(path("no/such.pdf")).toStdString()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    h.dialogs.clear();
    h.dialogs.typed = c.serial;
    // The file's path alone is queued, as the save that succeeded above has left its key
    // remembered.
    h.files.answers.assign(c.picks.begin(), c.picks.end());
    item()->trigger();
    EXPECT_EQ(boxes().substr(0, c.box.size()), c.box);
    // With an empty expectation the prefix comparison above holds for any text, so it is this
    // count that catches an unexpected box.
    EXPECT_EQ(h.dialogs.shown.size(), c.box.empty() ? 0u : 1u);
    EXPECT_FALSE(QFile::exists(none));
  }

  // A full disk: the certificate saved before stays whole.
  const QByteArray kept = contentOf(pdf);
  h.dialogs.clear();
  {
    // The block limits how long no file may grow, so that only the save meets the full disk.
    const FileSizeLimit full(0);
    ASSERT_TRUE(full.ok());
    save(QStringLiteral("EN-6"), {pdf});
  }
  ASSERT_EQ(h.dialogs.shown.size(), 1u) << boxes();
  EXPECT_TRUE(h.dialogs.shown[0].text.startsWith("Cannot write \"" + pdf + "\"")) << boxes();
  // The kept content is that of the certificate verified above, so equality here cannot come from
  // two failed reads.
  EXPECT_EQ(contentOf(pdf), kept);
}

} // namespace

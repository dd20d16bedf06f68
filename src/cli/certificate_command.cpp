// ssi-cli certificate: a new signing key pair, or a certificate checked against its signature and
// its page.
#include "cli/command.h"
#include "production/certificate.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace ssi::cli {

namespace {

// Bounds what verify() loads into memory: 64 * 1024 * 1024 = 67,108,864 bytes. QFile::read() stops
// there without an error, so what lies beyond it in a longer file never reaches embeddedFacts().
constexpr qint64 kMaxPdfBytes = 64LL * 1024 * 1024;

// Derives from CommandBase directly, not from Command, so no port is looked for or opened. Both
// actions run to their end inside run(), without timers or callbacks.
class CertificateCommand final : public CommandBase {
public:
  std::optional<QString> parse(const Arguments &args) override {
    action_ = args.operands.value(0);
    file_ = args.operands.value(1);
    // An absent option and one with an empty value both become an empty string, so the verify test
    // below refuses either. The key test asks has() instead, which tells "given" from "not given".
    publicKey_ = args.value("--public-key").value_or(QString());
    // The match is exact, so "Verify" is refused. run() relies on this test: it takes whatever is
    // not "key" to be verify.
    if (action_ != QLatin1String("key") && action_ != QLatin1String("verify")) {
      return QStringLiteral("certificate %1: give key FILE or verify FILE.pdf (see ssi-cli "
                            "--help)")
          .arg(action_);
    }
    if (action_ == QLatin1String("verify") && publicKey_.isEmpty()) {
      return QStringLiteral("certificate verify needs --public-key FILE.pub");
    }
    if (action_ == QLatin1String("key") && args.has("--public-key")) {
      return QStringLiteral("certificate key makes FILE.pub itself: --public-key is for verify");
    }
    return std::nullopt;
  }

  void run(Session &s) override {
    if (action_ == QLatin1String("key")) {
      QString error;
      // A failure here ends as PortProblem although no port is involved: the command's help puts
      // files that cannot be read or written under exit status 3.
      if (!production::makeSigningKeyPair(file_, error)) {
        s.out.message(error);
        s.finish(Outcome::PortProblem);
        return;
      }
      s.out.message(QStringLiteral("the secret key is in %1 (its owner's alone: keep it so), the "
                                   "public one in %1.pub")
                        .arg(file_));
      s.finish(Outcome::Done);
      return;
    }
    s.finish(verify(s.out));
  }

private:
  // Checks in order the key, the file, the signed facts and the page, and stops at the first that
  // fails. Differs is kept for a certificate that failed a check; a missing tool or unreadable
  // file gives PortProblem, because it says nothing about the certificate.
  Outcome verify(Output &out) const {
    QString error;
    const QByteArray key = production::loadPublicKey(publicKey_, error);
    if (key.isEmpty()) {
      out.message(error);
      return Outcome::BadInput;
    }
    QFile file(file_);
    if (!file.open(QIODevice::ReadOnly)) {
      out.message(QStringLiteral("cannot read %1: %2").arg(file_, file.errorString()));
      return Outcome::PortProblem;
    }
    const QByteArray pdf = file.read(kMaxPdfBytes);
    const auto embedded = production::embeddedFacts(pdf, error);
    if (!embedded) {
      out.message(QStringLiteral("%1 is not valid: %2").arg(file_, error));
      return Outcome::Differs;
    }
    const production::Verdict verdict = production::verifyFacts(*embedded, key);
    if (!verdict.valid) {
      // Facts known to have changed are named; with none to name, the verdict's general problem is
      // given instead.
      out.message(verdict.changed.isEmpty()
                      ? QStringLiteral("%1 is not valid: %2").arg(file_, verdict.problem)
                      : QStringLiteral("%1 is not valid: changed since it was signed: %2")
                            .arg(file_, verdict.changed.join(QStringLiteral(", "))));
      return Outcome::Differs;
    }
    // The signed facts hold; what a reader sees is the page, which must say the same.
    const QString pdftotext = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
    if (pdftotext.isEmpty()) {
      out.message(QStringLiteral("cannot compare the page of %1 with its signed facts: "
                                 "pdftotext (Debian's poppler-utils) is not installed")
                      .arg(file_));
      return Outcome::PortProblem;
    }
    QProcess text;
    // The arguments go as a list without a shell, so a file name with spaces stays one argument.
    // The final "-" sends the text to standard output, and the UTF-8 asked for here is what
    // fromUtf8() below expects.
    text.start(pdftotext, {QStringLiteral("-layout"), QStringLiteral("-enc"),
                           QStringLiteral("UTF-8"), file_, QStringLiteral("-")});
    // Blocks for at most 60 seconds. It is also false when pdftotext could not be started, and the
    // exit status and code are looked at only once the process has finished.
    if (!text.waitForFinished(60000) || text.exitStatus() != QProcess::NormalExit ||
        text.exitCode() != 0) {
      out.message(QStringLiteral("%1 is not valid: its page cannot be read (pdftotext: %2)")
                      .arg(file_, QString::fromLocal8Bit(text.readAllStandardError()).trimmed()));
      return Outcome::Differs;
    }
    const QStringList missing =
        production::factsNotOnPage(verdict.facts, QString::fromUtf8(text.readAllStandardOutput()));
    if (!missing.isEmpty()) {
      out.message(QStringLiteral("%1 is not valid: its page does not show as signed: %2")
                      .arg(file_, missing.join(QStringLiteral(", "))));
      return Outcome::Differs;
    }
    QString serial;
    // Without a "serial" fact the message names an empty serial; with several, the last one
    // counts.
    for (const auto &f : verdict.facts) {
      if (f.key == QLatin1String("serial")) {
        serial = f.value;
      }
    }
    out.message(QStringLiteral("%1 is valid: the certificate of %2, its page as signed")
                    .arg(file_, serial));
    return Outcome::Done;
  }

  // Set by parse() and only read afterwards, so parse() has to come before run().
  QString action_;
  QString file_;
  QString publicKey_;
};

} // namespace

std::unique_ptr<CommandBase> makeCertificateCommand() {
  return std::make_unique<CertificateCommand>();
}

} // namespace ssi::cli

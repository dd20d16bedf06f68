// The certificate of a verified encoder: one page of PDF naming the unit and what was done to it,
// its facts also embedded as canonical JSON with Ed25519 signatures (libsodium), so that a
// certificate edited afterwards is told apart from the one the line wrote.
#pragma once

#include "platform/timer.h"
#include "production/record.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

namespace ssi::production {

// One fact: its key in the JSON, what the page calls it, its value.
struct CertificateFact {
  QString key;
  QString label;
  QString value;
  bool operator==(const CertificateFact &) const = default;
};
using CertificateFacts = QList<CertificateFact>;

// What the configuration written is on a certificate: the record's read-back, or nothing (the
// window's certificate of an encoder it read and did not write).
enum class Written : std::uint8_t { ReadBack, Nothing };
// The facts of a record, in the page's order. A record without a run (a certificate saved from the
// window) says "not recorded".
[[nodiscard]] CertificateFacts certificateFacts(const Record &record,
                                                Written written = Written::ReadBack);
// The facts as one JSON object, keys sorted, no spaces, UTF-8: the bytes that are signed.
[[nodiscard]] QByteArray canonicalFacts(const CertificateFacts &facts);

// An Ed25519 secret key, held in memory libsodium guards and wipes.
class SigningKey {
public:
  ~SigningKey();
  SigningKey(const SigningKey &) = delete;
  SigningKey &operator=(const SigningKey &) = delete;

  // Reads FILE, refused when it is not a regular file of its own (a link is not followed), when
  // group or others may read it, or when it holds no secret key. The reason in error never
  // quotes the file's content.
  [[nodiscard]] static std::unique_ptr<SigningKey> load(const QString &path, QString &error);
  // A 64-byte signature of message.
  [[nodiscard]] QByteArray sign(const QByteArray &message) const;

private:
  SigningKey();
  unsigned char *secret_ = nullptr;
};

// Makes a new pair: the secret key in path (0600, never over an existing file), the public one
// in path.pub. False with the reason in error; nothing is left behind then.
[[nodiscard]] bool makeSigningKeyPair(const QString &path, QString &error);
// A public key from its file; empty with the reason in error.
[[nodiscard]] QByteArray loadPublicKey(const QString &path, QString &error);

// The facts with their signatures, as they are embedded in the PDF.
[[nodiscard]] QByteArray signedFacts(const CertificateFacts &facts, const SigningKey &key);
// The embedded form wrapped for the PDF's metadata stream, and found again in a PDF's bytes.
[[nodiscard]] QByteArray certificateXmp(const QByteArray &signedFacts);
[[nodiscard]] std::optional<QByteArray> embeddedFacts(const QByteArray &pdf, QString &error);

// What verify found.
struct Verdict {
  bool valid = false;
  CertificateFacts facts; // as embedded
  QStringList changed;    // the page's names of the facts no longer as signed
  QString problem;        // otherwise why it is not valid
};
[[nodiscard]] Verdict verifyFacts(const QByteArray &signedFacts, const QByteArray &publicKey);
// The facts the page's text (as pdftotext gives it) does not show as they are embedded.
[[nodiscard]] QStringList factsNotOnPage(const CertificateFacts &facts, const QString &pageText);

// The page as the PDF module (and drawCertificatePdf) takes it; creator names the program in the
// PDF's properties.
[[nodiscard]] QByteArray certificatePage(const CertificateFacts &facts, const QByteArray &xmp,
                                         QString &error,
                                         const QString &creator = QStringLiteral("ssi-cli"));
// The certificate's file name: the serial number and the record, with anything but letters,
// digits, '-', '_' and '.' as '_', so no serial number can name another folder.
[[nodiscard]] QString certificateFileName(const Record &record);
// Writes bytes to a new file path (never over one, never through a link); false with the reason
// in error, and no partial file is left.
[[nodiscard]] bool writeNewFile(const QString &path, const QByteArray &bytes, QString &error);

// Writes the certificates of a run without ever waiting: the page is drawn by the program run
// again as the PDF writer (see certificate_pdf.h); done runs later on the caller's thread with
// the file written, or the reason none was.
class CertificateWriter {
public:
  struct Settings {
    QString folder;
    QString program; // the program that turns into the PDF writer
    int timeoutMs = 30000;
  };
  CertificateWriter(Settings settings, std::unique_ptr<SigningKey> key, TimerFactory &timers);
  ~CertificateWriter();
  CertificateWriter(const CertificateWriter &) = delete;
  CertificateWriter &operator=(const CertificateWriter &) = delete;

  void write(const Record &record,
             std::function<void(const QString &path, const QString &error)> done);
  [[nodiscard]] const QString &folder() const { return settings_.folder; }

private:
  struct Job;
  Settings settings_;
  std::unique_ptr<SigningKey> key_;
  TimerFactory &timers_;
  std::list<std::unique_ptr<Job>> jobs_;
};

} // namespace ssi::production

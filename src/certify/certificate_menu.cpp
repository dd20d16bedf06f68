/*
 * Feeds link openings, closings and frames to a CableEncoder and after each one sets the menu item
 * from certifiable(), so the item is enabled only while a whole read still stands. Triggering it
 * runs one sequence: serial number, signing key, output path, then a check that the encoder's
 * state has not moved during the dialogs. What was read then goes into a production::Record, from
 * which the signed facts, the page and the PDF are derived in turn. A cancelled or failed step
 * returns early, and the chosen path is written only by the last one.
 */
#include "certify/certificate_menu.h"

#include "production/certificate.h"
#include "production/certificate_drawing.h"
#include "production/production_run.h"
#include "production/record.h"
#include "protocol/device_types.h"

#include <QAction>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QMainWindow>
#include <QSaveFile>
#include <QSettings>
#include <QSysInfo>

namespace ssi {
namespace {

const QString kCaption = QStringLiteral("Save Certificate");

} // namespace

CertificateSettings thisMachine() {
  // The application version is taken at this call, so it must be set beforehand; the clock is
  // passed as a function and asked anew for each read.
  return {QSysInfo::machineHostName(), production::loginName(),
          QCoreApplication::applicationVersion(), [] { return QDateTime::currentDateTimeUtc(); }};
}

CertificateMenu::CertificateMenu(WindowHost &host, CertificateSettings settings, Attach attach)
    : host_(host), settings_(std::move(settings)), attach_(std::move(attach)),
      item_(new QAction(QStringLiteral("Save Certificate…"), &host.mainWindow())) {
  item_->setObjectName(QStringLiteral("SaveCertificate"));
  item_->setEnabled(false); // until the encoder's configuration has been read
  connect(item_, &QAction::triggered, this, &CertificateMenu::saveCertificate);
  host_.insertItem(WindowHost::ItemPlace::FileSave, item_);
  // Attached last: a link event calls update(), which needs item_ to exist.
  attach_(this);
}

CertificateMenu::~CertificateMenu() {
  // Detached before the item goes, so no link event reaches update() with the action deleted.
  attach_(nullptr);
  // The QPointer is null if the window has already deleted its action, and deleting null does
  // nothing.
  delete item_.data();
}

void CertificateMenu::parameterFileOpened(const ParseResult &file) { file_ = file; }

void CertificateMenu::linkOpened() {
  encoder_.linkOpened();
  update();
}

void CertificateMenu::linkClosed() {
  encoder_.linkClosed();
  update();
}

// A set or an alignment disables the item as soon as it is sent, without waiting for the answer.
void CertificateMenu::frameSent(const std::uint8_t *frame, std::size_t length, bool /*cyclic*/) {
  encoder_.frameSent(frame, length);
  update();
}

void CertificateMenu::frameReceived(const std::uint8_t *frame, std::size_t length,
                                    bool /*cyclic*/) {
  // Only the step from not certifiable to certifiable stamps the time. A repeated read makes that
  // step too, because its device type answer sets reading_ until the read is whole.
  const bool before = encoder_.certifiable();
  encoder_.frameReceived(frame, length);
  if (!before && encoder_.certifiable()) {
    readAt_ = settings_.utcNow();
  }
  update();
}

void CertificateMenu::update() { item_->setEnabled(encoder_.certifiable()); }

// Typed or scanned, and vetted as the command line vets a scanned one.
std::optional<QString> CertificateMenu::askSerial() {
  const auto typed =
      host_.dialogs().askText(QStringLiteral("Serial number of the encoder:"), kCaption);
  // Cancelled by the user, so nothing is shown.
  if (!typed) {
    return std::nullopt;
  }
  const production::SerialLine line = production::serialFromLine(typed->toUtf8());
  // Tested before the empty case, so that a refused serial number is reported with its own reason.
  if (!line.refused.isEmpty()) {
    host_.dialogs().messageBox(
        QStringLiteral("This serial number is refused: %1.").arg(line.refused),
        QStringLiteral("Message"));
    return std::nullopt;
  }
  if (line.serial.isEmpty()) {
    host_.dialogs().messageBox(
        QStringLiteral("A certificate names the encoder's serial number: none was given."),
        QStringLiteral("Message"));
    return std::nullopt;
  }
  return line.serial;
}

// The key that signed last, else one the user picks.
std::optional<QString> CertificateMenu::signingKeyPath() {
  // The kept path is returned without looking at the file; saveCertificate() drops the setting if
  // the key does not load.
  const QString kept = QSettings().value(QLatin1String(kSigningKeySetting)).toString();
  if (!kept.isEmpty()) {
    return kept;
  }
  const QString picked = host_.fileDialogs().openFileName(
      QStringLiteral("Signing Key"), QStringLiteral("Signing keys (*.key);;All files (*)"));
  if (picked.isEmpty()) {
    return std::nullopt;
  }
  return picked;
}

void CertificateMenu::saveCertificate() {
  if (!encoder_.certifiable()) {
    return;
  }
  // Taken before the first dialog. certifiable() alone would miss a reread that finished
  // meanwhile: from generation 7, its device type answer makes 8 and the whole read 9, and
  // certifiable() is true again.
  const std::uint64_t generation = encoder_.generation();
  const auto serial = askSerial();
  if (!serial) {
    return;
  }
  const auto keyPath = signingKeyPath();
  if (!keyPath) {
    return;
  }
  QString error;
  const auto key = production::SigningKey::load(*keyPath, error);
  if (!key) {
    // Asked for again next time: the file may have moved, or another be meant.
    QSettings().remove(QLatin1String(kSigningKeySetting));
    host_.dialogs().messageBox(error, QStringLiteral("Error"));
    return;
  }
  // Kept only after the file has loaded as a key, so a wrong pick is not offered next time.
  QSettings().setValue(QLatin1String(kSigningKeySetting), *keyPath);
  const QString path = host_.fileDialogs().saveFileName(
      kCaption, QStringLiteral("Certificates (*.pdf);;All files (*)"), QStringLiteral("pdf"));
  if (path.isEmpty()) {
    return;
  }
  // The dialogs let the window's events run: what was read must still be what is on the cable.
  if (encoder_.generation() != generation || !encoder_.certifiable()) {
    host_.dialogs().messageBox(QStringLiteral("The encoder on the cable was read, written or "
                                              "disconnected meanwhile: read it again, then save "
                                              "its certificate."),
                               QStringLiteral("Message"));
    return;
  }

  // Dereferenced without a test: certifiable() implies latest_ has a value, and readWhole() sets
  // found_ before latest_.
  const client::Reading &latest = *encoder_.latest();
  production::Record r;
  r.time = readAt_;
  r.serial = *serial;
  r.station = settings_.station;
  r.host = settings_.station;
  r.operatorName = settings_.operatorName;
  r.toolVersion = settings_.toolVersion;
  // The first read of this encoder stands as the state before, the latest as the state read back.
  // If nothing was sent that may change the encoder, both hold the same values.
  r.before = production::readingRecordJson(*encoder_.found(),
                                          isMultiturn(encoder_.found()->configuration.deviceType));
  production::recordReadBack(r, latest);
  // A file names the part only of an encoder that holds its configuration.
  if (file_ && file_->configuration == latest.configuration) {
    r.part = file_->part.value_or(QString());
    r.revision = file_->revision;
    r.fileSha256 = file_->sha256;
  }
  // ReadBack means that a set or an alignment went out after the first read and a whole read
  // followed, even if the values came back unchanged.
  const production::CertificateFacts facts =
      production::certificateFacts(r, encoder_.writtenAndReadBack() ? production::Written::ReadBack
                                                                    : production::Written::Nothing);
  const QByteArray page = production::certificatePage(
      facts, production::certificateXmp(production::signedFacts(facts, *key)), error,
      QStringLiteral("ssi-programmer"));
  // An empty page is carried on as an empty PDF, so both failures end in the one message below;
  // error then tells which it was.
  const QByteArray pdf =
      page.isEmpty() ? QByteArray()
                     : production::drawCertificatePdf(QJsonDocument::fromJson(page).object());
  if (pdf.isEmpty()) {
    host_.dialogs().messageBox(
        QStringLiteral("The certificate could not be drawn: %1")
            .arg(error.isEmpty() ? QStringLiteral("the PDF writer failed") : error),
        QStringLiteral("Error"));
    return;
  }
  // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failure
  // leaves an existing certificate as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size() || !file.commit()) {
    host_.dialogs().messageBox(
        QStringLiteral("Cannot write \"%1\": %2").arg(path, file.errorString()),
        QStringLiteral("Error"));
  }
}

} // namespace ssi
